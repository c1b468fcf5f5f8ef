#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QtGlobal>
#include <deque>
#include <memory>

namespace cdl::sources {

// How many bytes one open file has read sequentially; it sizes the next read: small right after a
// seek so the first bytes come quickly, larger while the player keeps reading on.
struct ReadRamp {
  static constexpr qint64 kMaxCount = 327'680;
  static constexpr qint64 kSmallRead = 65'536;
  static constexpr qint64 kMediumRead = 262'144;
  static constexpr qint64 kLargeRead = 1'048'576;

  qint64 count = 0;

  qint64 suggestion() const;
  // After a read of n bytes.
  void add(qint64 n);
  void reset() { count = 0; }
};

// A file of a source opened for random access. Reads give up to maxBytes, fewer only at the end
// of the file, nothing at the end. The file keeps the ramp it was opened with up to date: each
// read adds its length, moving after a read starts the ramp again.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  virtual QCoro::Task<void> setPosition(qint64 position) = 0;
  virtual QCoro::Task<QByteArray> read(qint64 maxBytes) = 0;
  // Never throws.
  virtual QCoro::Task<void> close() = 0;
};

// Where one sequential reader of a stream stands.
struct ProgressiveReadCursor {
  qint64 position = 0;
  std::shared_ptr<ReadRamp> ramp = std::make_shared<ReadRamp>();
};

// The sequential readers of one served stream (a player often reads audio and video at two
// places): a request that continues where an earlier one stopped inherits its grown ramp.
class ProgressiveReadSession {
 public:
  static constexpr int kMaxCursors = 4;

  // The cursor for a read starting at offset; throws std::out_of_range ("offset") when negative.
  std::shared_ptr<ProgressiveReadCursor> begin(qint64 offset);

  // Oldest first.
  const std::deque<std::shared_ptr<ProgressiveReadCursor>>& cursors() const { return cursors_; }

 private:
  std::deque<std::shared_ptr<ProgressiveReadCursor>> cursors_;
};

// Size of the next read for a ramp: 64 KiB until 64 KiB were read sequentially, then 256 KiB.
qint64 progressiveChunkSize(const ReadRamp& ramp);

}  // namespace cdl::sources
