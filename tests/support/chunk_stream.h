#pragma once

#include <QByteArray>
#include <QList>
#include <functional>
#include <memory>
#include <optional>

#include "core/capabilities/contract_types.h"

namespace cdl::test {

// A readable byte stream that hands out the chunks it was given, in order, as a source or an
// upload would. `beforeChunk`, when set, runs with a chunk's index just before that chunk goes out
// (to cancel or change something mid-stream); `cancelled` tells whether the consumer stopped it.
class ChunkStream : public SourceByteStream {
 public:
  explicit ChunkStream(QList<QByteArray> chunks, std::function<void(int)> beforeChunk = {});
  // The bytes in pieces of chunkSize, the last one shorter; no chunk at all for no bytes.
  ChunkStream(const QByteArray& bytes, qint64 chunkSize, std::function<void(int)> beforeChunk = {});

  QCoro::Task<std::optional<QByteArray>> next() override;
  void cancel() override { cancelled = true; }

  std::function<void(int)> beforeChunk;
  bool cancelled = false;

 private:
  QList<QByteArray> chunks_;
  int at_ = 0;
};

// Reads a stream to its end on this thread's event loop. With max >= 0 it cancels the stream and
// stops once at least max bytes are in.
QByteArray drain(const std::shared_ptr<SourceByteStream>& stream, qint64 max = -1);

}  // namespace cdl::test
