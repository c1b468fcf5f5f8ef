/*
 * Plays back a fixed list of byte chunks through the coroutine stream interface, and collects such
 * a stream into one array.
 */
#include "tests/support/chunk_stream.h"

#include "tests/support/test_support.h"

namespace cdl::test {

ChunkStream::ChunkStream(QList<QByteArray> chunks, std::function<void(int)> beforeChunk)
    : beforeChunk(std::move(beforeChunk)), chunks_(std::move(chunks)) {}

ChunkStream::ChunkStream(const QByteArray& bytes, qint64 chunkSize,
                         std::function<void(int)> beforeChunk)
    : beforeChunk(std::move(beforeChunk)) {
  // Ten bytes with a chunkSize of 4 give 4, 4 and 2. chunkSize must be positive, or the loop does
  // not advance.
  for (qsizetype at = 0; at < bytes.size(); at += qsizetype(chunkSize))
    chunks_ << bytes.mid(at, qsizetype(chunkSize));
}

QCoro::Task<std::optional<QByteArray>> ChunkStream::next() {
  if (at_ >= chunks_.size()) co_return std::nullopt;
  if (beforeChunk) beforeChunk(at_);
  co_return chunks_.at(at_++);
}

QByteArray drain(const std::shared_ptr<SourceByteStream>& stream, qint64 max) {
  QByteArray out;
  while (auto chunk = run(stream->next())) {
    out += *chunk;
    // The chunk that reaches max is kept whole, so the result can be longer than max.
    if (max >= 0 && out.size() >= max) {
      stream->cancel();
      break;
    }
  }
  return out;
}

}  // namespace cdl::test
