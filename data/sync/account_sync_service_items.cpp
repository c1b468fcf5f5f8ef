// Item ids of library items relative to a source binding's root.
#include "data/remote_access/api_contract.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_store.h"

namespace cdl {

namespace {

// A non-object, a missing key and a non-string value all give a null string, so callers need no
// checks of their own.
QString itemText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? fromStd(found->get<std::string>())
                                                     : QString();
}

bool itemPathProtocol(const QString& protocol) {
  static const QStringList kPathProtocols = {QStringLiteral("smb"), QStringLiteral("webdav"),
                                             QStringLiteral("ftp"), QStringLiteral("sftp"),
                                             QStringLiteral("local")};
  return kPathProtocols.contains(protocol);
}

}  // namespace

QString AccountSyncService::canonicalItem(const OrderedJson& binding, QString item,
                                          std::optional<bool> pathProtocol) {
  // Without the caller's answer, the protocol comes from the stored source record that the binding
  // names; with no account or no such record, the id is treated as opaque.
  if (!pathProtocol) {
    bool protocol = false;
    if (const auto account = accountId()) {
      const QString uid = itemText(binding, "source_uid");
      if (const auto source = store_->get(*account, QStringLiteral("source"), uid))
        protocol = itemPathProtocol(itemText(*source, "protocol"));
    }
    pathProtocol = protocol;
  }
  return canonicalItemOf(binding, std::move(item), *pathProtocol);
}

QString AccountSyncService::canonicalItemOf(const OrderedJson& binding, QString item,
                                            bool pathProtocol) {
  QString path = std::move(item);
  QString root = itemText(binding, "root");
  // Both sides are converted before comparing, so root "\Movies" still matches item
  // "/Movies/a.mkv".
  if (pathProtocol) {
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    root.replace(QLatin1Char('\\'), QLatin1Char('/'));
  }
  if (!root.isEmpty()) {
    // The closing slash ends the match at a folder boundary: root "Movies" turns "Movies/a.mkv"
    // into "a.mkv" but rejects "Movies2/a.mkv".
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    // Must precede the prefix test, which a root without a closing slash would fail against
    // itself.
    if (path == root) return QString();
    if (!path.startsWith(prefix)) throw RelayStateError(QStringLiteral("root_mapping_mismatch"));
    path = path.mid(prefix.size());
  }
  if (pathProtocol) {
    // Leading slashes go only after the root is removed, because a root such as "/media" needs
    // them to match.
    qsizetype start = 0;
    while (start < path.size() && path[start] == QLatin1Char('/')) ++start;
    path = path.mid(start);
  }
  return path;
}

}  // namespace cdl
