// The space overview, account and sync control sections of the sharing and sync page.
#include <QHBoxLayout>
#include <QPointer>

#include "capabilities/space/space_model.h"
#include "core/async/detach.h"
#include "data/remote_access/relay_subscription.h"
#include "data/sync/account_sync_service.h"
#include "features/settings/account_sync_page.h"
#include "features/settings/account_sync_page_views.h"
#include "l10n/account_sync_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/settings_section.h"

namespace cdl {

namespace {

using AST = AccountSyncText;

constexpr char32_t kOverviewRefreshIcon = 57669;  // refresh-cw

// A text, or an integer id written as its decimal form.
std::optional<QString> overviewId(const Json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  // Both forms end up as text, so an id sent as 7 and one sent as "7" compare equal when a service
  // is matched to its connector. A null, boolean or fraction gives nullopt, just like a missing
  // key.
  if (it->is_string()) return fromStd(it->get<std::string>());
  if (it->is_number_integer()) return QString::number(it->get<qint64>());
  return std::nullopt;
}

// A missing flag, or one that is no boolean such as the text "true", counts as not revoked. The
// type is tested before get<bool>(), which would throw on another type.
bool overviewRevoked(const Json& device) {
  auto it = device.find("revoked");
  return it != device.end() && it->is_boolean() && it->get<bool>();
}

// Names of devices, Connectors and services come from the platform: never markup.
SettingsRow* overviewRow(const QString& title, SettingsRow::Options options, const QString& name) {
  auto* row = new SettingsRow(title, std::move(options));
  row->labelView()->setTextFormat(Qt::PlainText);
  // Descriptions can hold a connector's name or a raw id, so they need the plain format as much as
  // the label does.
  if (row->descriptionView()) row->descriptionView()->setTextFormat(Qt::PlainText);
  row->setObjectName(name);
  return row;
}

AppText* overviewTrailing(const QString& text, const QString& name) {
  AppText* label = AppText::plain(text, AppTextRole::Muted, name);
  label->setWordWrap(false);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return label;
}

// The enabled state is fixed when the button is built. Callers pass !_busy, so a change of _busy
// reaches the button only when its section is built again.
AppButton* overviewButton(const QString& label, AppButtonVariant variant, const QString& name,
                          bool enabled) {
  auto* button = new AppButton(label, variant);
  button->setObjectName(name);
  button->setAccessibleName(label);
  button->setEnabled(enabled);
  return button;
}

}  // namespace

// An empty optional equals neither text, so a role that is not known yet and a role with an
// unfamiliar name both end at RoleUnknown.
QString AccountSyncPage::_roleLabel(const std::optional<QString>& role) const {
  if (role == QStringLiteral("admin")) return accountSyncText(this, AST::Administrator);
  if (role == QStringLiteral("member")) return accountSyncText(this, AST::FamilyMember);
  return accountSyncText(this, AST::RoleUnknown);
}

// Two statuses are translated; another one is shown as the platform sent it, for example
// "offline". No status gives an empty text, which leaves the trailing label blank.
QString AccountSyncPage::_statusLabel(const std::optional<QString>& status) const {
  if (!status) return {};
  if (*status == QLatin1String("enabled")) return accountSyncText(this, AST::StatusEnabled);
  if (*status == QLatin1String("disabled")) return accountSyncText(this, AST::StatusDisabled);
  return *status;
}

// Returns three sections in a fixed order: space details, Connectors, media services. _account()
// relies on the details being first. The sections are created without a parent, so the caller has
// to place each one or delete it.
QList<QWidget*> AccountSyncPage::_overview(qint64 resourceCount) {
  auto t = [this](AST id) { return accountSyncText(this, id); };
  const Json profile = sync().spaceProfile();
  AccountSyncService* engine = sync().sync();

  // Space details.
  QList<QWidget*> details;
  // The space id of the engine's account goes before the one in the loaded profile. With neither,
  // the whole row is left out, and the refresh button with it.
  std::optional<QString> spaceId = engine ? engine->account().syncSpaceId() : std::nullopt;
  if (!spaceId) spaceId = spaceRecordText(profile, "spaceId");
  if (spaceId) {
    auto* refresh = new AppButton(AppIcon(kOverviewRefreshIcon), t(AST::Refresh));
    refresh->setObjectName(QStringLiteral("sync-space-refresh"));
    refresh->setAccessibleName(t(AST::Refresh));
    refresh->setToolTip(t(AST::Refresh));
    refresh->setEnabled(!_busy);
    SpaceModel* model = space_.get();
    // With the page as context object, the connection ends when the page does. The lambda holds a
    // plain pointer to the model, which the page keeps alive through space_. A load that fails
    // leaves its code as the page's error.
    connect(refresh, &QAbstractButton::clicked, this,
            [this, model] { runLater([model] { return model->loadSpaceOverview(); }); });
    SettingsRow::Options o;
    o.description = *spaceId;
    o.trailing = refresh;
    details << overviewRow(t(AST::SpaceId), o, QStringLiteral("sync-space-id"));
  }
  {
    SettingsRow::Options o;
    o.description = sync().linkedEmail().value_or(t(AST::NotLinked));
    details << overviewRow(t(AST::LinkedEmail), o, QStringLiteral("sync-space-linked-email"));
  }
  {
    qint64 admins = 0, members = 0;
    // A device counts as a member unless its role is exactly "admin", so a missing role is a
    // member too. With one admin, one member and one revoked admin the row reads 1 and 1.
    for (const OrderedJson& device : sync().devices()) {
      if (overviewRevoked(device)) continue;
      if (spaceRecordText(device, "role") == QStringLiteral("admin")) {
        ++admins;
      } else {
        ++members;
      }
    }
    SettingsRow::Options o;
    o.description = t(AST::RoleCounts).arg(admins).arg(members);
    o.trailing =
        overviewTrailing(_roleLabel(sync().deviceRole()), QStringLiteral("sync-space-roles-value"));
    details << overviewRow(t(AST::Roles), o, QStringLiteral("sync-space-roles"));
  }
  // An absent or empty profile says nothing about the key, so the key rows are left out instead of
  // claiming that no key is set up.
  if (profile.is_object() && !profile.empty()) {
    // Looks a value up under two spellings; the first one present wins, whatever its value. The
    // returned pointer goes into profile, so it is valid only as long as that local.
    auto flag = [&profile](const char* a, const char* b) -> const Json* {
      if (auto it = profile.find(a); it != profile.end()) return &*it;
      if (auto it = profile.find(b); it != profile.end()) return &*it;
      return nullptr;
    };
    const Json* keyId = flag("key_id", "keyId");
    const Json* backup = flag("has_key_backup", "hasKeyBackup");
    SettingsRow::Options o;
    // The key is tested before the backup, so a backup flag without a key id still shows as not
    // set up. Only a true boolean counts as recoverable: a profile with just keyId "k1" gives
    // KeyEstablished.
    if (!keyId || keyId->is_null()) {
      o.description = t(AST::KeyNotSetUp);
    } else if (backup && backup->is_boolean() && backup->get<bool>()) {
      o.description = t(AST::KeyRecoverable);
    } else {
      o.description = t(AST::KeyEstablished);
    }
    details << overviewRow(t(AST::EndToEndKey), o, QStringLiteral("sync-space-key"));
    auto version = profile.find("recoveryVersion");
    // Version 2 gets a row; 0, a negative number or the text "3" gets none.
    if (version != profile.end() && version->is_number_integer() && version->get<qint64>() > 0) {
      const QString number = QString::number(version->get<qint64>());
      SettingsRow::Options v;
      v.trailing = overviewTrailing(number, QStringLiteral("sync-space-recovery-version-value"));
      details << overviewRow(t(AST::RecoveryKeyVersion), v,
                             QStringLiteral("sync-space-recovery-version"));
    }
  }
  {
    SettingsRow::Options o;
    o.description = t(AST::SharedCounts).arg(sync().sourceBindings().size()).arg(resourceCount);
    details << overviewRow(t(AST::Resources), o, QStringLiteral("sync-space-resources"));
  }
  auto* detailsSection = new SettingsSection(t(AST::SpaceDetails), details);
  detailsSection->setObjectName(QStringLiteral("sync-space-overview"));

  // Bound Connectors.
  const std::vector<OrderedJson> connectors = sync().spaceConnectors();
  const std::vector<OrderedJson> services = sync().spaceServices();
  QList<QWidget*> connectorRows;
  if (connectors.empty())
    connectorRows << overviewRow(t(AST::NoConnector), {}, QStringLiteral("sync-no-connector"));
  for (const OrderedJson& connector : connectors) {
    const QString id = overviewId(connector, "connectorId").value_or(QString());
    qint64 count = 0;
    // A service without a connectorId yields nullopt, which differs from an optional holding an
    // empty text. It is therefore not counted even for a connector whose own id is missing and
    // became an empty string.
    for (const OrderedJson& service : services)
      if (overviewId(service, "connectorId") == std::optional<QString>(id)) ++count;
    SettingsRow::Options o;
    o.description = accountSyncServiceCount(this, count);
    o.trailing = overviewTrailing(_statusLabel(spaceRecordText(connector, "status")),
                                  QStringLiteral("sync-connector-status-") + id);
    connectorRows << overviewRow(spaceRecordText(connector, "name").value_or(id), o,
                                 QStringLiteral("sync-connector-") + id);
  }
  auto* connectorSection = new SettingsSection(t(AST::BoundConnectors), connectorRows);
  connectorSection->setObjectName(QStringLiteral("sync-space-connectors"));

  // Media services.
  auto connectorName = [&connectors](const std::optional<QString>& id) -> QString {
    // Turns a connector id into something readable: c1 becomes "Home" if its record has that name.
    // An id with no matching record, or whose record has no name, is shown as it is; no id gives
    // an empty text.
    if (!id) return {};
    for (const OrderedJson& connector : connectors) {
      if (overviewId(connector, "connectorId") != id) continue;
      const std::optional<QString> name = spaceRecordText(connector, "name");
      if (name && !name->isEmpty()) return *name;
      break;
    }
    return *id;
  };
  QList<QWidget*> serviceRows;
  if (services.empty())
    serviceRows << overviewRow(t(AST::NoServices), {}, QStringLiteral("sync-no-services"));
  for (const OrderedJson& service : services) {
    const QString id = overviewId(service, "serviceId").value_or(QString());
    QStringList parts;
    // A missing part is skipped together with its separator: type and connector give "jellyfin ·
    // Home", a connector by itself "c9", a type by itself "plex".
    if (const std::optional<QString> type = overviewId(service, "type")) parts << *type;
    const QString name = connectorName(overviewId(service, "connectorId"));
    if (!name.isEmpty()) parts << name;
    SettingsRow::Options o;
    o.description = parts.join(QStringLiteral(" · "));
    o.trailing = overviewTrailing(_statusLabel(spaceRecordText(service, "status")),
                                  QStringLiteral("sync-service-status-") + id);
    serviceRows << overviewRow(spaceRecordText(service, "name").value_or(id), o,
                               QStringLiteral("sync-service-") + id);
  }
  auto* serviceSection = new SettingsSection(t(AST::MediaServices), serviceRows);
  serviceSection->setObjectName(QStringLiteral("sync-space-services"));
  return {detailsSection, connectorSection, serviceSection};
}

// Builds the list from the kind of session. An admin gets the space details, an email account gets
// sign-out, and a space session gets a section of its own with disconnect. If none of these holds,
// the list stays empty.
QList<QWidget*> AccountSyncPage::_account() {
  auto t = [this](AST id) { return accountSyncText(this, id); };
  QList<QWidget*> out;
  const bool admin = sync().spaceAdmin();
  if (admin) {
    QList<QWidget*> overview = _overview(_resourceCount());
    // takeFirst() removes the details from the list, so the qDeleteAll() after it frees just the
    // Connector and service sections. Those were built along with it, are not shown here and have
    // no parent to delete them.
    out << overview.takeFirst();
    qDeleteAll(overview);
  }
  SpaceModel* model = space_.get();
  const bool spaceSession = sync().usesSpaceSession();
  if (sync().accountId() && !spaceSession) {
    auto* signOut = overviewButton(t(AST::SignOut), AppButtonVariant::Link,
                                   QStringLiteral("space-email-logout"), !_busy);
    connect(signOut, &QAbstractButton::clicked, this,
            [this, model] { runLater([model] { return model->logoutEmail(); }); });
    SettingsRow::Options o;
    o.trailing = signOut;
    auto* section =
        new SettingsSection({}, {overviewRow(sync().email().value_or(t(AST::AccountEmail)), o,
                                             QStringLiteral("space-email-account"))});
    section->setObjectName(QStringLiteral("space-email-section"));
    out << section;
  }
  if (!spaceSession) return out;

  QList<QWidget*> rows;
  if (admin) {
    const bool linked = sync().hasLinkedAccount();
    const std::optional<QString> email = sync().linkedEmail();
    SettingsRow::Options o;
    o.description = linked && email ? *email : t(AST::LinkEmailHint);
    if (!linked) {
      auto* link = overviewButton(t(AST::LinkEmail), AppButtonVariant::Outline,
                                  QStringLiteral("space-link-email"), !_busy);
      // Detached instead of passed to runLater(): linkEmail() calls _run() itself once the sign-in
      // has succeeded, so the page is not busy while the sign-in page is open.
      connect(link, &QAbstractButton::clicked, this,
              [this] { detach(linkEmail(), QStringLiteral("link an email account")); });
      o.trailing = link;
    }
    rows << overviewRow(linked ? t(AST::EmailLinked) : t(AST::LinkEmail), o,
                        QStringLiteral("space-link-email-row"));
    auto* key = overviewButton(t(AST::RecoveryKey), AppButtonVariant::Outline,
                               QStringLiteral("space-recovery-key"), !_busy);
    // The recovery dialog runs inside the runner, so the page is busy while it is open, and a
    // button built in that time, such as disconnect, is disabled.
    connect(key, &QAbstractButton::clicked, this,
            [this] { runLater([this] { return openRecoveryKey(); }); });
    SettingsRow::Options k;
    k.trailing = key;
    rows << overviewRow(t(AST::RecoveryKey), k, QStringLiteral("space-recovery-key-row"));
  }
  // Outside the admin block, because a member may leave the space as well.
  auto* leave = overviewButton(t(AST::Disconnect), AppButtonVariant::Link,
                               QStringLiteral("space-disconnect"), !_busy);
  connect(leave, &QAbstractButton::clicked, this,
          [this] { runLater([this] { return disconnectSpace(); }); });
  SettingsRow::Options d;
  d.trailing = leave;
  rows << overviewRow(t(AST::Disconnect), d, QStringLiteral("space-disconnect-row"));
  auto* section = new SettingsSection(t(AST::SyncSpace), rows);
  section->setObjectName(QStringLiteral("space-account-space"));
  out << section;
  return out;
}

QCoro::Task<void> AccountSyncPage::linkEmail() {
  // Outside the runner: the sign-in page is a flow of its own.
  QPointer self(this);
  if (!mounted_) co_return;
  QCoro::Task<bool> signingIn = _loginWithEmail();
  const bool signedIn = co_await std::move(signingIn);  // g++ 12: see docs/ARCHITECTURE.md
  // The page may have been closed or deleted during the sign-in. self is tested before mounted_,
  // since mounted_ is a member and may not be read once the page is gone.
  if (!signedIn || !self || !mounted_) co_return;
  SpaceModel* model = space_.get();
  std::function<QCoro::Task<void>()> linking = [model] { return model->linkEmailAccount(); };
  QCoro::Task<void> linked = _run(std::move(linking));
  co_await std::move(linked);  // g++ 12: see docs/ARCHITECTURE.md
}

// Asks, leaves the space, then closes the page if it is the one on top. The button starts it
// through runLater(), so the page counts as busy from the question on.
QCoro::Task<void> AccountSyncPage::disconnectSpace() {
  QPointer self(this);
  auto t = [this](AST id) { return accountSyncText(this, id); };
  QCoro::Task<bool> asking =
      showSettingsConfirm(this, t(AST::Cancel), t(AST::Disconnect), t(AST::DisconnectMessage),
                          t(AST::Disconnect), false);
  const bool confirmed = co_await std::move(asking);  // g++ 12: see docs/ARCHITECTURE.md
  // Cancelling ends here, before the space is left. self has to be tested before sync(), which is
  // called on the page.
  if (!confirmed || !self) co_return;
  QCoro::Task<void> leaving = sync().leaveSpace();
  co_await std::move(leaving);  // g++ 12: see docs/ARCHITECTURE.md
  if (!self || !mounted_) co_return;
  AppNavigator* navigator = AppNavigator::of(this);
  // maybePop() acts on whatever is on top, so it is called only if that is this page and the page
  // can be popped. Otherwise it stays open.
  if (navigator && navigator->canPopPage(this) && navigator->top() &&
      navigator->top()->page == this)
    navigator->maybePop();
}

// The state row, the buttons and the key row all follow the one enabled value read at the start,
// so they agree with each other.
QWidget* AccountSyncPage::_syncControls() {
  auto t = [this](AST id) { return accountSyncText(this, id); };
  const bool enabled = sync().enabled();
  QList<QWidget*> rows;
  {
    SettingsRow::Options o;
    // Without a space the invitation stands above these rows: it is not said twice.
    if (const auto id = sync().spaceId() ? sync().spaceId() : sync().accountId()) o.description = *id;
    rows << overviewRow(enabled ? t(AST::SyncEnabled) : t(AST::SyncPaused), o,
                        QStringLiteral("sync-space-state"));
  }
  AccountSyncService* engine = sync().sync();
  // A missing engine counts as nothing pending, and the row appears only above zero, unlike the
  // counts in _uploadSection(), which show zeros too.
  if (const int pending = engine ? engine->pendingCount() : 0; pending > 0) {
    SettingsRow::Options o;
    o.trailing =
        overviewTrailing(QString::number(pending), QStringLiteral("space-data-pending-value"));
    rows << overviewRow(t(AST::WaitingUpload), o, QStringLiteral("space-data-pending"));
  }
  {
    auto* buttons = new QWidget;
    buttons->setObjectName(QStringLiteral("sync-controls-buttons"));
    auto* line = new QHBoxLayout(buttons);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    SpaceModel* model = space_.get();
    if (enabled) {
      auto* now = overviewButton(t(AST::SyncNow), AppButtonVariant::Primary,
                                 QStringLiteral("sync-now"), !_busy);
      connect(now, &QAbstractButton::clicked, this,
              [this, model] { runLater([model] { return model->refresh(); }); });
      line->addWidget(now);
      auto* pause = overviewButton(t(AST::PauseSync), AppButtonVariant::Outline,
                                   QStringLiteral("sync-pause"), !_busy);
      // disable() is called directly and not through runLater(), so the busy test is made here, at
      // the click: the button's enabled state dates from when it was built.
      connect(pause, &QAbstractButton::clicked, this, [this, model] {
        if (!_busy) model->disable();
      });
      line->addWidget(pause);
    } else {
      auto* enable = overviewButton(t(AST::EnableSync), AppButtonVariant::Primary,
                                    QStringLiteral("sync-enable"), !_busy);
      connect(enable, &QAbstractButton::clicked, this,
              [this] { detach(_enable(), QStringLiteral("enable space sync")); });
      line->addWidget(enable);
    }
    line->addStretch(1);
    rows << buttons;
  }
  // Getting the key is offered only while sync is enabled and the engine reports it missing; a
  // paused space shows no such row.
  if (enabled && engine && engine->spaceKeyMissing()) {
    auto* get = overviewButton(t(AST::GetFromDevice), AppButtonVariant::Outline,
                               QStringLiteral("sync-space-key-get"), !_busy);
    connect(get, &QAbstractButton::clicked, this, [this] {
      if (!_busy) openKeyOnlyJoin();
    });
    SettingsRow::Options o;
    o.description = t(AST::KeyMissingHint);
    o.trailing = get;
    rows << overviewRow(t(AST::KeyMissing), o, QStringLiteral("sync-space-key-missing"));
  }
  auto* section = new SettingsSection(t(AST::SyncSpace), rows, t(AST::SyncDescription));
  section->setObjectName(QStringLiteral("sync-space-controls"));
  return section;
}

// Both counts are shown at zero as well, so the section keeps the same two rows whatever is
// waiting.
QWidget* AccountSyncPage::_uploadSection() {
  auto t = [this](AST id) { return accountSyncText(this, id); };
  SettingsRow::Options queued;
  queued.description = t(AST::ProgressQueuedHint);
  queued.trailing = overviewTrailing(QString::number(sync().pendingProgressUploads()),
                                     QStringLiteral("sync-progress-queued-value"));
  SettingsRow::Options unmapped;
  unmapped.description = t(AST::WaitingRegistrationHint);
  unmapped.trailing = overviewTrailing(QString::number(sync().pendingProgressUnmapped()),
                                       QStringLiteral("sync-progress-unmapped-value"));
  auto* section = new SettingsSection(
      t(AST::ProgressUploads),
      {overviewRow(t(AST::WaitingUpload), queued, QStringLiteral("sync-progress-queued")),
       overviewRow(t(AST::WaitingRegistration), unmapped,
                   QStringLiteral("sync-progress-unmapped"))},
      t(AST::ProgressUploadsHint));
  section->setObjectName(QStringLiteral("sync-progress-uploads"));
  return section;
}

QCoro::Task<void> AccountSyncPage::_enable() {
  QPointer self(this);
  auto t = [this](AST id) { return accountSyncText(this, id); };
  if (_busy) co_return;
  QCoro::Task<bool> asking = showSettingsConfirm(this, t(AST::Cancel), t(AST::EnableSync),
                                                 t(AST::SyncDescription), t(AST::EnableSync));
  const bool confirmed = co_await std::move(asking);  // g++ 12: see docs/ARCHITECTURE.md
  // The question is awaited outside _run(), so the page is not busy while the dialog is open. A
  // cancel or a closed page ends it here with sync unchanged.
  if (!confirmed || !self || !mounted_) co_return;
  if (!sync().accountId()) {
    QCoro::Task<bool> settingUp = openSetup();
    const bool set = co_await std::move(settingUp);  // g++ 12: see docs/ARCHITECTURE.md
    // The set-up must both report success and leave an account behind; the account is read again
    // because it was missing before the wait.
    if (!set || !self || !mounted_ || !sync().accountId()) co_return;
  }
  SpaceModel* model = space_.get();
  std::function<QCoro::Task<void>()> enabling = [model] { return model->enable(); };
  QCoro::Task<void> enabled = _run(std::move(enabling));
  co_await std::move(enabled);  // g++ 12: see docs/ARCHITECTURE.md
}

}  // namespace cdl
