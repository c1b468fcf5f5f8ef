#pragma once

#include <QString>

namespace cdl::platform {

// The frames a window process and its owner exchange, by their "t" member.
inline const QString kFrameType = QStringLiteral("t");
inline const QString kHelloFrame = QStringLiteral("hello");
inline const QString kWelcomeFrame = QStringLiteral("welcome");
inline const QString kRefusedFrame = QStringLiteral("refused");
inline const QString kCallFrame = QStringLiteral("call");
inline const QString kReplyFrame = QStringLiteral("reply");
inline const QString kCloseFrame = QStringLiteral("close");
inline const QString kShowFrame = QStringLiteral("show");
inline const QString kReadyFrame = QStringLiteral("ready");
// From a window to its owner: it is on screen now.
inline const QString kShownFrame = QStringLiteral("shown");
inline const QString kStartedFrame = QStringLiteral("started");
// In a welcome: the nice value a window started at a low priority goes back to.
inline const QString kPriorityMember = QStringLiteral("priority");

#ifdef __linux__
// ioprio_set(2) has no libc wrapper.
inline constexpr int kIoprioWhoProcess = 1;
inline constexpr int kIoprioClassShift = 13;
inline constexpr int kIoprioClassNone = 0;
inline constexpr int kIoprioClassIdle = 3;
#endif

}  // namespace cdl::platform
