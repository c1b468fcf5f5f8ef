#pragma once

#include <QCoroTask>
#include <functional>

namespace cdl::player {

// The page's adjustment wrapper: awaits one engine call (already started) and answers whether it
// succeeded; on failure it has logged the error and shown "Adjustment failed. Try again.".
using Adjust = std::function<QCoro::Task<bool>(QCoro::Task<void>)>;

// An Adjust that only answers (tests, and hosts without a page).
Adjust quietAdjust();

}  // namespace cdl::player
