#include "capabilities/sources/source_provider_factory.h"

#include "capabilities/sources/source_manager_texts.h"
#include "core/capabilities/plugin_exception.h"
#include "data/sources/local_folder_plugin.h"
#include "data/sources/smb_plugin.h"

namespace cdl {

SourceObject createSourceProvider(const SourceConfig& config, const QString& secret,
                                  std::shared_ptr<CloudTokenSession> session, bool /*ownsCloudSession*/) {
  switch (config.kind) {
    case SourceKind::onedrive:
    case SourceKind::dropbox:
    case SourceKind::baidu:
      // Without a lent session the object holds its own, whose refreshed tokens persist nowhere.
      if (!session) session = std::make_shared<CloudTokenSession>(config.kind, CloudTokens::decode(secret));
      break;
    case SourceKind::local:
      return std::make_shared<sources::LocalFolderPlugin>(config, true);
    case SourceKind::smb:
      return std::make_shared<sources::SmbPlugin>(config, secret, true);
    default:
      break;
  }
  throw PluginException(QStringLiteral("unsupported"), managerText(ManagerText::KindUnsupported), false);
}

}  // namespace cdl
