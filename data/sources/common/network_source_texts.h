#pragma once

#include <QString>

#include "core/capabilities/plugin_exception.h"

namespace cdl::sources {

// User texts of the network file sources (WebDAV, FTP) and of the connection-address form, in
// the current language (English, Simplified or Traditional Chinese).
enum class NetText {
  EnterServerAddress,
  InvalidServerAddress,
  PortRange,
  SmbPort445,
  DotSegments,
  // WebDAV / S3 failures; the denied/failed texts are prefix + status + suffix
  DeniedPrefix,
  DeniedSuffix,
  RequestFailedPrefix,
  RequestFailedSuffix,
  OutsideEndpoint,
  // FTP
  FtpRefused,
  FtpSignInFailed,
  FtpNoBinary,
  FtpBadCharacters,
  FtpNoPassive,
  FtpFolderMissing,
  FtpCannotList,
  FtpNoResume,
  FtpCannotRead,
  FtpNoSize,
  FtpListingIncomplete,
};

QString netText(NetText text);

// The PluginException of a failed WebDAV or S3 answer: 401/403 authRequired, 404 notFound, any
// other networkUnavailable (retryable from 500 on). `service` is "WebDAV" or "S3".
PluginException httpFailure(int status, const QString& service);

}  // namespace cdl::sources
