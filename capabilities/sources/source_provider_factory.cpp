/*
 * Turns a stored source configuration and its secret into the live source object for that kind.
 * Cloud kinds work through a token session, either lent by the caller or built here from the
 * secret, and the other kinds ignore both session arguments. A kind without a case ends in an
 * exception, so a caller never receives a null object.
 */
#include "capabilities/sources/source_provider_factory.h"

#include "capabilities/sources/source_manager_texts.h"
#include "core/capabilities/plugin_exception.h"
#include "data/sources/cloud/cloud_drives.h"
#include "data/sources/dlna/dlna_plugin.h"
#include "data/sources/ftp/ftp_plugin.h"
#include "data/sources/local/local_folder_plugin.h"
#include "data/sources/media/jellyfin_plugin.h"
#include "data/sources/media/plex_plugin.h"
#include "data/sources/s3/s3_plugin.h"
#include "data/sources/sftp/sftp_plugin.h"
#include "data/sources/smb/smb_plugin.h"
#include "data/sources/webdav/webdav_plugin.h"

namespace cdl {

SourceObject createSourceProvider(const SourceConfig& config, const QString& secret,
                                  std::shared_ptr<CloudTokenSession> session,
                                  bool ownsCloudSession) {
  const bool cloud = config.kind == SourceKind::onedrive || config.kind == SourceKind::dropbox ||
                     config.kind == SourceKind::baidu;
  // A lent session takes precedence: the secret is then not read at all, so callers may pass an
  // empty one.
  if (cloud && !session) {
    // Without a lent session the object holds its own, whose refreshed tokens persist nowhere.
    session = std::make_shared<CloudTokenSession>(config.kind, CloudTokens::decode(secret));
    // Overrides the caller's flag, because nobody else holds this new session and only the source
    // object can close it. A call with a null session and false therefore still ends up owned.
    ownsCloudSession = true;
  }
  switch (config.kind) {
    case SourceKind::onedrive:
      return std::make_shared<sources::OneDriveSource>(config, session, ownsCloudSession);
    case SourceKind::dropbox:
      return std::make_shared<sources::DropboxSource>(config, session, ownsCloudSession);
    case SourceKind::baidu:
      return std::make_shared<sources::BaiduSource>(config, session, ownsCloudSession);
    case SourceKind::local:
      return std::make_shared<sources::LocalFolderPlugin>(config, true);
    case SourceKind::smb:
      return std::make_shared<sources::SmbPlugin>(config, secret, true);
    case SourceKind::ftp:
      return std::make_shared<sources::FtpPlugin>(config, secret);
    case SourceKind::webdav:
      return std::make_shared<sources::WebDavPlugin>(config, secret);
    case SourceKind::sftp:
      return std::make_shared<sources::SftpPlugin>(config, secret);
    case SourceKind::s3:
      return std::make_shared<sources::S3Plugin>(config, secret);
    case SourceKind::plex:
      return std::make_shared<sources::PlexPlugin>(
          config, std::make_shared<sources::SourceHttp>(config, secret));
    // Both kinds share one class, which can still tell them apart by the kind in the config.
    case SourceKind::jellyfin:
    case SourceKind::emby:
      return std::make_shared<sources::JellyfinPlugin>(
          config, std::make_shared<sources::SourceHttp>(config, secret));
    case SourceKind::dlna:
      return std::make_shared<sources::DlnaPlugin>(config);
    default:
      break;
  }
  // No language is passed, so the message uses the process's current text language.
  throw PluginException(ErrorCode::unsupported, managerText(ManagerText::KindUnsupported), false);
}

}  // namespace cdl
