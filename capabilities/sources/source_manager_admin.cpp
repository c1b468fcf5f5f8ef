// Administration of source instances: removal, application state, credentials, impact and
// connection tests of unsaved configurations.

#include "capabilities/sources/source_manager.h"

#include "capabilities/sources/source_manager_call.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_texts.h"
#include "data/sources/common/source_connection.h"
#include "data/sources/config/source_schemas.h"

#include <QElapsedTimer>

namespace cdl {

using manager_detail::fail;
using manager_detail::isCloud;

// Checks come first and deletion last: the list is reloaded, the caller's revision compared, and
// only then are the runtime, row, secret, state and list entry dropped in turn. An unknown id
// already throws in configFor. After each wait self is tested, since the manager may have been
// destroyed meanwhile.
QCoro::Task<void> SourceManager::remove(QString instanceId, qint64 revision) {
  QPointer self(this);
  co_await load();
  if (!self) co_return;
  // load() has just read what other windows wrote, so the check is against the caller's revision,
  // not the one loaded now; a stale remove leaves the runtime running too.
  const SourceConfig config = configFor(instanceId);
  if (config.revision != revision)
    throw PluginException(ErrorCode::conflict, configurationText(ConfigurationText::RemoveConflict),
                          false);
  // Read while the row still exists, because the row holds the reference that discard() needs
  // after the deletion.
  const std::optional<QString> reference = configuration_->readSecret(instanceId);
  retire(instanceId);
  // The row goes first: a remove that races another window's edit fails here with "conflict"
  // and leaves the row, its secret and its state as they were.
  configuration_->remove(instanceId, revision);
  co_await credentials_->discard(reference, instanceId);
  if (!self) co_return;
  const QString id = instanceId;
  // recordState logs a failing write instead of throwing, so a full library file can't stop a
  // removal whose row is already gone.
  recordState([&id](SourceStateStore& state) { state.remove(id); });
  configList_.removeIf([&](const SourceConfig& c) { return c.id == instanceId; });
  // configList_ already matches this manager's own write, so the version is read again here to go
  // with it.
  dataVersion_ = freshConfigurationVersion();
  // Announced last, so a listener that asks for configs() no longer finds the instance.
  announce({SourceChange::Type::removed, instanceId});
}

// The order of the checks is the precedence: a remote source without authorisation is failed even
// when disabled, and a disabled one hides its stored row. The row's revision isn't compared here,
// so a "failed" row of an older revision still shows as failed. Throws for an unknown id.
SourceApplicationStatus SourceManager::applicationStatus(const QString& instanceId) {
  const SourceConfig& config = configFor(instanceId);
  if (remote_ && config.remote && config.remote->accountId &&
      !remote_->sourceAuthorized(*config.remote))
    return SourceApplicationStatus::failed;
  if (!config.enabled) return SourceApplicationStatus::disabled;
  const std::optional<SourceStateRow> row = stateRow(instanceId);
  if (!row) return SourceApplicationStatus::saved;
  if (row->status == QLatin1String("ready")) return SourceApplicationStatus::ready;
  if (row->status == QLatin1String("failed")) return SourceApplicationStatus::failed;
  if (row->status == QLatin1String("initialized")) return SourceApplicationStatus::initialized;
  // Other stored texts, such as the "pending" a save leaves behind, count as saved but not yet
  // applied.
  return SourceApplicationStatus::saved;
}

QString SourceManager::applicationLabel(const QString& instanceId) {
  switch (applicationStatus(instanceId)) {
    case SourceApplicationStatus::disabled:
      return managerText(ManagerText::StatusDisabled);
    case SourceApplicationStatus::ready:
      return managerText(ManagerText::StatusReady);
    case SourceApplicationStatus::failed:
      return managerText(ManagerText::StatusFailed);
    case SourceApplicationStatus::initialized:
      return managerText(ManagerText::StatusInitialized);
    case SourceApplicationStatus::saved:
      break;
  }
  return managerText(ManagerText::StatusSaved);
}

std::optional<SourceStateRow> SourceManager::application(const QString& instanceId) {
  return stateRow(instanceId);
}

// The stored row only counts when it was written for the configuration's present revision. With
// the configuration at revision 5, a row for revision 4 makes both flags false, so an old
// rejection doesn't stick to edited credentials.
SourceCredentialStatus SourceManager::credentialStatus(const QString& instanceId) {
  const SourceConfig config = configFor(instanceId);
  const std::optional<SourceStateRow> row = stateRow(instanceId);
  const bool current = row && row->desiredRevision == config.revision;
  const bool verified = current && row->status == QLatin1String("ready");
  // The stored code is text of an earlier run: parsed, so an unknown one is never a rejection.
  const bool rejected =
      current && row->errorCode && errorCodeFromString(*row->errorCode) == ErrorCode::authRequired;
  return credentials_->status(config, rejected, verified);
}

QList<SourceConfig> SourceManager::configsOwnedBy(const QString& owner) const {
  QList<SourceConfig> out;
  if (!configuration_) return out;
  for (const SourceConfig& config : configList_) {
    const auto it = configuration_->owners().find(config.id);
    if (it != configuration_->owners().end() && *it == owner) out.append(config);
  }
  return out;
}

// ---- connection tests ---------------------------------------------------------------------------

namespace {

using DraftState = manager_detail::CallState<BrowseResult>;

// Lists the draft's root once; the throw-away object is disposed when the listing ends, however
// late that is.
QCoro::Task<void> listDraft(SourceObject object, QString instanceId,
                            std::shared_ptr<DraftState> state,
                            std::shared_ptr<int> pendingDisposals) {
  try {
    auto listing = object->browse(BrowseRequest{std::nullopt, std::nullopt, 0, 1},
                                  CallContext::forInstance(instanceId));
    state->result = co_await std::move(listing);
  } catch (...) {
    state->error = std::current_exception();
  }
  // Set after the result or error is stored and before finish() wakes the waiter, which reads
  // both. After a time-out nobody waits any more, and the shared state simply ends with this
  // coroutine.
  state->done = true;
  state->finish();
  // Counted until the disposal has ended, also when it throws a std::exception. The counter is
  // shared because this coroutine can outlive the manager.
  ++*pendingDisposals;
  try {
    auto disposing = object->dispose();
    co_await std::move(disposing);
  } catch (const std::exception& e) {
    CDL_WARN("sources") << "disposing a test source failed:" << e.what();
  }
  --*pendingDisposals;
}

QCoro::Task<void> disposeNow(SourceObject object) {
  try {
    auto disposing = object->dispose();
    co_await std::move(disposing);
  } catch (const std::exception& e) {
    CDL_WARN("sources") << "disposing a test source failed:" << e.what();
  }
}

}  // namespace

QCoro::Task<void> SourceManager::runDraftTest(SourceConfig draft, QString secret) {
  QPointer self(this);
  SourceSchemas::validate(draft);
  co_await load();
  // Throws where remove() returns quietly: a plain return would tell the caller that the
  // connection test had passed.
  if (!self) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  std::optional<SourceConfig> existing;
  // Only configurations the account may see are matched. Without a match the draft counts as new:
  // no revision check, no stored password and no shared session.
  for (const SourceConfig& config : configs())
    if (config.id == draft.id) {
      existing = config;
      break;
    }
  if (existing && existing->revision != draft.revision)
    fail(ErrorCode::conflict, ManagerText::DraftConflict);
  Json json = draft.toJson();
  json["bookmark"] = nullptr;
  const SourceConfig tested = withRemoteRoute(SourceConfig::fromJson(json));
  QString useSecret = secret;
  // The stored password only goes to the server and user it was saved for.
  if (useSecret.isEmpty() && existing && sameCredentialTarget(*existing, draft)) {
    const std::optional<QString> stored = co_await credentials_->readForHost(*existing);
    if (!self) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
    useSecret = stored.value_or(QString());
  }
  // Comes after the stored secret was looked up, so an unchanged draft with an empty token field
  // passes as long as its token is still stored.
  if (source_kind::requiresSecret(draft.kind) && useSecret.isEmpty())
    fail(ErrorCode::authRequired, ManagerText::EnterToken);
  std::shared_ptr<CloudTokenSession> session;
  // A typed secret has to be tested itself, so the saved instance's session is lent only when the
  // field was left empty.
  if (isCloud(draft.kind) && existing && secret.isEmpty()) {
    session = co_await cloudTokenSession(*existing);
    if (!self) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  }
  SourceObject object = options_.factory(tested, useSecret, session, session == nullptr);
  auto state = std::make_shared<DraftState>();
  // Started but not awaited: the task runs on by itself, so the wait below can give up while the
  // listing is still going on.
  listDraft(object, draft.id, state, runtimes_->pendingDisposals());
  const bool timedOut =
      co_await manager_detail::waitWithin(state, draft.requestTimeoutSeconds * 1000);
  if (timedOut) {
    // A cloud draft's object is disposed at once, without waiting for its listing. For other kinds
    // listDraft does it when the listing finally ends.
    if (isCloud(draft.kind)) disposeNow(object);
    fail(ErrorCode::timeout, ManagerText::TestTimedOut);
  }
  if (state->error) throw manager_detail::mapFailure(state->error, ManagerText::TestFailed, false);
}

// Wraps the test so that one event is captured for success and failure alike. The exception is
// kept, the event sent, then the exception rethrown. The duration covers loading and credential
// reads too, and a destroyed manager skips only the event.
QCoro::Task<void> SourceManager::testDraft(SourceConfig draft, QString secret) {
  QPointer self(this);
  QElapsedTimer stopwatch;
  stopwatch.start();
  std::exception_ptr error;
  try {
    auto testing = runDraftTest(draft, secret);
    co_await std::move(testing);
  } catch (...) {
    error = std::current_exception();
  }
  OrderedJson properties = OrderedJson::object();
  properties["source_type"] = source_kind::name(draft.kind).toStdString();
  properties["duration_ms"] = stopwatch.elapsed();
  properties["success"] = !error;
  if (self)
    self->captureEvent(QStringLiteral("source_connection_completed"), std::move(properties));
  if (error) std::rethrow_exception(error);
}

}  // namespace cdl
