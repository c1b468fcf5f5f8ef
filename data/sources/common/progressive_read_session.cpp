/*
 * Sizes the next read of a stream by how far its reader has gone in sequence, and lets a request
 * that starts where an earlier cursor stands take over that cursor's ramp.
 */
#include "data/sources/common/progressive_read_session.h"

#include <algorithm>
#include <stdexcept>

namespace cdl::sources {

qint64 ReadRamp::suggestion() const {
  if (count < kSmallRead) return kSmallRead;
  if (count < kMaxCount) return kMediumRead;
  return kLargeRead;
}

void ReadRamp::add(qint64 n) {
  count = std::clamp<qint64>(count + std::max<qint64>(n, 0), 0, kMaxCount);
}

qint64 progressiveChunkSize(const ReadRamp& ramp) {
  return ramp.count < ReadRamp::kSmallRead ? ReadRamp::kSmallRead
                                           : std::min(ramp.suggestion(), ReadRamp::kMediumRead);
}

std::shared_ptr<ProgressiveReadCursor> ProgressiveReadSession::begin(qint64 offset) {
  if (offset < 0) throw std::out_of_range("offset must not be negative");
  auto cursor = std::make_shared<ProgressiveReadCursor>();
  cursor->position = offset;
  // Newest first, so of two cursors at one offset the later one hands over its count;
  // `next(it).base()` is the forward iterator to the element `it` names.
  for (auto it = cursors_.rbegin(); it != cursors_.rend(); ++it) {
    if ((*it)->position != offset) continue;
    cursor->ramp->count = std::min((*it)->ramp->count, ReadRamp::kMaxCount);
    cursors_.erase(std::next(it).base());
    break;
  }
  cursors_.push_back(cursor);
  while (int(cursors_.size()) > kMaxCursors) cursors_.pop_front();
  return cursor;
}

}  // namespace cdl::sources
