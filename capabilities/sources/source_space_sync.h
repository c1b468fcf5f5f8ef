#pragma once

#include <QCoroTask>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

#include "core/util/json.h"
#include "data/sources/config/source_config.h"

namespace cdl {

class AccountSyncService;
class SourceManager;
struct SpaceKey;

// Keeps the network file sources of one source manager in step with the account's sync space:
// each is registered once as a shared source and bound to it; its connection, its secret
// (sealed with the space key, compared only through keyed digests) and its scan visibility are
// merged both ways with the shared source's configuration document; shared sources that other
// devices added are adopted here. The engine runs it inside its cycle (see install). Main thread.
class SourceSpaceSync {
 public:
  SourceSpaceSync(AccountSyncService& engine, SourceManager& manager);

  // Makes one over the engine and the manager and installs its run as the engine's source hook,
  // unless the engine has a hook already.
  static void install(AccountSyncService& engine, SourceManager& manager);

  // One pass for the account: true when bindings were added or removed or a shared source was
  // adopted. Errors (a platform call, a save, a store write) end the pass and reach the caller;
  // what was done before stays.
  QCoro::Task<bool> run(QString account);

  // {"kind", "address" (trimmed), "username", "domain", "browse_mode" (the effective one)}.
  static OrderedJson connectionOf(const SourceConfig& config);
  // A network file kind (smb, webdav, ftp, sftp) without a remote route and without a preset.
  static bool eligible(const SourceConfig& config);
  // kind|address (trimmed, lower case, no trailing "/")|user: the same server account.
  static QString identity(const OrderedJson& connection);
  // The JSON text with the top-level keys sorted.
  static QString canonical(const OrderedJson& value);

 private:
  struct Shared {
    QString uid;
    OrderedJson record;
  };
  static QCoro::Task<bool> runShared(std::shared_ptr<SourceSpaceSync> self, QString account);
  OrderedJson valuesOf(const QString& uid);
  std::optional<QString> openSecret(const QString& account, const QString& uid,
                                    const OrderedJson& sealed, const SpaceKey* key);
  QCoro::Task<void> reconcile(QString account, SourceConfig config, QString uid,
                              std::shared_ptr<const SpaceKey> key);
  QCoro::Task<bool> adopt(QString account, Shared shared, std::shared_ptr<const SpaceKey> key,
                          QSet<QString> localIds);
  QCoro::Task<void> visibility(QString account, SourceConfig config, OrderedJson binding);
  QCoro::Task<void> sendPatch(QString sourceId, QString uid, OrderedJson patch);
  // A file source root relative to the binding, "/" separated, no trailing "/"; none outside it.
  std::optional<QString> folderOf(const OrderedJson& binding, const std::optional<QString>& root);
  // Throws "account_changed" when the engine or the manager went away.
  void checkAlive() const;

  QPointer<AccountSyncService> engine_;
  QPointer<SourceManager> manager_;
};

}  // namespace cdl
