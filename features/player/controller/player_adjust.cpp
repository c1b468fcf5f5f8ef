/*
 * Provides the adjustment wrapper for use without a page: it awaits one engine call, logs a
 * std::exception and answers false instead of throwing.
 */
#include "features/player/controller/player_adjust.h"

#include "core/util/logging.h"

namespace cdl::player {

namespace {
QCoro::Task<bool> runQuietly(QCoro::Task<void> call) {
  try {
    co_await std::move(call);
  } catch (const std::exception&) {
    CDL_WARN("playback") << "Player adjustment failed:" << currentExceptionText();
    co_return false;
  }
  co_return true;
}
}  // namespace

Adjust quietAdjust() { return runQuietly; }

}  // namespace cdl::player
