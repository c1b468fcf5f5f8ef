#pragma once

#include <QString>

namespace cdl {

// User texts of the remote-access settings, in one place so the language can be chosen later.
enum class RemoteText {
  UnknownField,
  MalformedRemote,
  InvalidOwner,
  ChooseProxy,
  LanNeedsHttps,
  InvalidEndpoint,
  UuidOnlyInCredential,
  InvalidRoute,
};

QString remoteText(RemoteText id, const QString& language = {});

}  // namespace cdl
