#pragma once

#include <QString>

namespace cdl {

// User texts of the remote-access settings.
enum class RemoteText {
  UnknownField,
  MalformedRemote,
  InvalidOwner,
  ChooseProxy,
  LanNeedsHttps,
  InvalidEndpoint,
  UuidOnlyInCredential,
  InvalidRoute,
  // %1: the platform's or the client's error code.
  PlatformRequestFailed,
  InvalidProxyHost,
  InvalidTlsServerName,
  PairingNeedsVerifiedTls,
  CaHoldsPrivateKey,
  RealityPublicOnly,
  TransportAuthHeaders,
  UnsupportedTlsField,
  IncompatibleNetwork,
  OutboundWithoutCredential,
  InvalidCredential,
  InvalidProxies,
  UnsupportedPolicy,
};

// The text in the given language ("en", "zh-Hans", "zh-Hant"); empty means the current one.
QString remoteText(RemoteText id, const QString& language = {});

}  // namespace cdl
