#pragma once

#include <QString>

namespace cdl {

// User texts of the remote tunnel library's binding.
enum class RemoteNativeText {
  CoreUnavailable,
  ConfigurationTooLarge,
  CoreStartFailed,
};

// The text in the given language ("en", "zh-Hans", "zh-Hant"); empty means the current one.
QString remoteNativeText(RemoteNativeText id, const QString& language = {});

}  // namespace cdl
