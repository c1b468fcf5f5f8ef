#pragma once

#include <QString>

#include "core/capabilities/plugin_exception.h"

namespace cdl::sources {

// User texts of the cloud drives and their sign-in, in the current language.
enum class CloudText {
  SignInUnavailable,
  AuthExpired,
  CannotReach,
  TimedOut,
  RateLimited,
  SettingsChanged,
  InvalidPaging,
  OutsideRoot,
  ChooseFolder,
  ChooseFile,
  PageLimit,
  BadDownloadAddress,
  DoesNotExist,
  OneDrivePersonalOnly,
  BaiduDenied,
  SignInMismatch,
};

QString cloudText(CloudText text);
[[noreturn]] void cloudFail(ErrorCode code, CloudText text, bool retryable = false);

}  // namespace cdl::sources
