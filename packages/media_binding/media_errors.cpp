/*
 * Turns media error codes into names, retry flags and exception text, and turns names and native
 * result numbers back into codes. One table, indexed by the enum value, answers every question
 * about a known code and is scanned to find a code by name. Native numbers go through their own
 * switch.
 */
#include "packages/media_binding/media_errors.h"

#include <array>

namespace cdl {
namespace {

struct MediaErrorEntry {
  const char* name;
  bool retryable;
};

// Rows must stand in the order of MediaErrorCode, because the code's value is the index: noSpace
// is 5 and reads the sixth row.
constexpr std::array<MediaErrorEntry, 12> kMediaErrorTable{{
    {"invalidArgument", false},
    {"inputUnavailable", true},
    {"inputUnsupported", false},
    {"encoderUnavailable", false},
    {"presetIncompatible", false},
    {"noSpace", true},
    {"nativeFailure", true},
    {"timeout", true},
    {"cancelled", true},
    {"accessDenied", false},
    {"interrupted", true},
    {"unavailable", false},
}};

std::string mediaExceptionText(MediaErrorCode code, const std::optional<QString>& reason) {
  QString text = QStringLiteral("MediaException(") + mediaErrorName(code);
  if (reason) text += QStringLiteral(", ") + *reason;
  return (text + QStringLiteral(")")).toStdString();
}

}  // namespace

QString mediaErrorName(MediaErrorCode code) {
  return QString::fromLatin1(kMediaErrorTable[static_cast<size_t>(code)].name);
}

bool mediaErrorRetryable(MediaErrorCode code) {
  return kMediaErrorTable[static_cast<size_t>(code)].retryable;
}

std::optional<MediaErrorCode> mediaErrorFromName(const QString& name) {
  for (size_t i = 0; i < kMediaErrorTable.size(); ++i) {
    if (name == QLatin1String(kMediaErrorTable[i].name)) return static_cast<MediaErrorCode>(i);
  }
  return std::nullopt;
}

// Numbers 1 to 10 are the enum value plus one, so 8 gives timeout, value 7. Number 7 has no case
// and reaches nativeFailure through the default, as 0 and negative numbers do.
MediaErrorCode mediaErrorFromNative(int nativeCode) {
  switch (nativeCode) {
    case 1: return MediaErrorCode::invalidArgument;
    case 2: return MediaErrorCode::inputUnavailable;
    case 3: return MediaErrorCode::inputUnsupported;
    case 4: return MediaErrorCode::encoderUnavailable;
    case 5: return MediaErrorCode::presetIncompatible;
    case 6: return MediaErrorCode::noSpace;
    case 8: return MediaErrorCode::timeout;
    case 9: return MediaErrorCode::cancelled;
    case 10: return MediaErrorCode::accessDenied;
    default: return MediaErrorCode::nativeFailure;
  }
}

// The base is built first and reads reason, so the move into reason_ must come after it.
MediaException::MediaException(MediaErrorCode code, std::optional<QString> reason)
    : std::runtime_error(mediaExceptionText(code, reason)), code_(code), reason_(std::move(reason)) {}

}  // namespace cdl
