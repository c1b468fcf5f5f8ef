#pragma once

#include <QString>

namespace cdl::sources {

// User texts of the SFTP and S3 sources, in the current language.
enum class SftpS3Text {
  SftpSignInFailed,
  SftpNotEnabled,
  SftpNoPermission,
  SftpRequestFailed,
  SftpConnectionFailed,
  SftpCannotPlay,
  SftpHostKeyChanged,
  S3ListingIncomplete,
};

QString sftpS3Text(SftpS3Text text);

}  // namespace cdl::sources
