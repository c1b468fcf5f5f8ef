#include "capabilities/sources/source_provider_factory.h"

#include "capabilities/sources/source_manager_texts.h"
#include "core/capabilities/plugin_exception.h"
#include "data/sources/local_folder_plugin.h"
#include "data/sources/smb_plugin.h"

namespace cdl {

sources::FileSourceConfig fileSourceConfig(const SourceConfig& config) {
  sources::FileSourceConfig out;
  out.id = config.id;
  out.kind = config.kind == SourceKind::local ? sources::FileSourceConfig::Kind::Local
             : config.kind == SourceKind::smb ? sources::FileSourceConfig::Kind::Smb
                                              : sources::FileSourceConfig::Kind::Other;
  out.address = config.address;
  out.username = config.username;
  out.domain = config.domain;
  out.allowedPaths = config.allowedPaths;
  out.requestTimeoutSeconds = static_cast<int>(config.requestTimeoutSeconds);
  out.hasRemoteRoute = config.remoteAccess.has_value();
  out.rootPath = config.rootPath();
  return out;
}

SourceObject createSourceProvider(const SourceConfig& config, const QString& secret,
                                  std::shared_ptr<CloudTokenSession> /*session*/, bool /*ownsCloudSession*/) {
  switch (config.kind) {
    case SourceKind::local:
      return std::make_shared<sources::LocalFolderPlugin>(fileSourceConfig(config), true);
    case SourceKind::smb:
      return std::make_shared<sources::SmbPlugin>(fileSourceConfig(config), secret, true);
    default:
      break;
  }
  throw PluginException(QStringLiteral("unsupported"), managerText(ManagerText::KindUnsupported), false);
}

}  // namespace cdl
