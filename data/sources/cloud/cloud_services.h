#pragma once

#include <QString>
#include <QStringList>

#include "data/sources/config/source_kind.h"

namespace cdl::sources {

// The OAuth application of one drive kind; empty unless the build or the settings supply it.
struct CloudOAuthSettings {
  QString clientId;
  QString authorizationEndpoint;
};

// Where the drive services live. Hosts are bare host names (the services are reached on 443).
struct CloudServices {
  QString oneDriveApiHost = QStringLiteral("graph.microsoft.com");
  QString microsoftIdentityHost = QStringLiteral("login.microsoftonline.com");
  QString dropboxApiHost = QStringLiteral("api.dropboxapi.com");
  QString baiduApiHost = QStringLiteral("pan.baidu.com");
  QStringList baiduDownloadDomains = {QStringLiteral("baidupcs.com"), QStringLiteral("bcebos.com")};
  QString baiduUserAgentHost = QStringLiteral("pan.baidu.com");
  CloudOAuthSettings oneDrive;
  CloudOAuthSettings dropbox;
  CloudOAuthSettings baidu;

  const CloudOAuthSettings& oauth(SourceKind kind) const;
  // The API host of a drive kind (empty for other kinds).
  QString apiHost(SourceKind kind) const;
};

// The process-wide settings, starting from the build's values. Main thread.
const CloudServices& cloudServices();
void setCloudServices(CloudServices services);

}  // namespace cdl::sources
