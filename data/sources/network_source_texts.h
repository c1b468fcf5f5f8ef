#pragma once

#include <QString>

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
  TooManySameName,
  TransferCancelled,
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

}  // namespace cdl::sources
