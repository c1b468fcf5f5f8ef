/*
 * Holds the one CloudServices object of the process, made from the build's macros on first use and
 * replaced as a whole by setCloudServices().
 */
#include "data/sources/cloud/cloud_services.h"

#ifndef CDL_ONEDRIVE_CLIENT_ID
// Only the OneDrive id is tested, so a build that defines it has to define the other five too, or
// buildDefaults() does not compile.
#define CDL_ONEDRIVE_CLIENT_ID ""
#define CDL_ONEDRIVE_AUTHORIZE ""
#define CDL_DROPBOX_CLIENT_ID ""
#define CDL_DROPBOX_AUTHORIZE ""
#define CDL_BAIDU_CLIENT_ID ""
#define CDL_BAIDU_AUTHORIZE ""
#endif

namespace cdl::sources {
namespace {

CloudServices buildDefaults() {
  CloudServices services;
  services.oneDrive = {QStringLiteral(CDL_ONEDRIVE_CLIENT_ID),
                       QStringLiteral(CDL_ONEDRIVE_AUTHORIZE)};
  services.dropbox = {QStringLiteral(CDL_DROPBOX_CLIENT_ID), QStringLiteral(CDL_DROPBOX_AUTHORIZE)};
  services.baidu = {QStringLiteral(CDL_BAIDU_CLIENT_ID), QStringLiteral(CDL_BAIDU_AUTHORIZE)};
  return services;
}

CloudServices& current() {
  static CloudServices services = buildDefaults();
  return services;
}

}  // namespace

// Every kind but OneDrive and Dropbox gets the Baidu settings, so callers must pass drive kinds
// only; apiHost() returns an empty string instead.
const CloudOAuthSettings& CloudServices::oauth(SourceKind kind) const {
  switch (kind) {
    case SourceKind::onedrive:
      return oneDrive;
    case SourceKind::dropbox:
      return dropbox;
    default:
      return baidu;
  }
}

QString CloudServices::apiHost(SourceKind kind) const {
  switch (kind) {
    case SourceKind::onedrive:
      return oneDriveApiHost;
    case SourceKind::dropbox:
      return dropboxApiHost;
    case SourceKind::baidu:
      return baiduApiHost;
    default:
      return {};
  }
}

const CloudServices& cloudServices() { return current(); }
// References obtained from cloudServices() stay valid and show the new values.
void setCloudServices(CloudServices services) { current() = std::move(services); }

}  // namespace cdl::sources
