/*
 * Builds the sharing and sync settings pages: one class shows whichever section it is given, and
 * rows push further sections as routes over the same SpaceModel. Changes of the model, of the
 * running action and of the language end in rebuild(), which replaces the whole content widget;
 * scheduleRebuild() gathers several changes into one queued pass. At start-up _load() brings in
 * sources, device, overview and resource count in turn. Actions given to runLater() go through
 * _run(), which admits one at a time and turns a failure into the code shown on the page. Both
 * coroutines check after each await that the page still exists.
 */
#include "features/settings/account_sync_page.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "capabilities/sources/source_manager.h"
#include "capabilities/space/space_model.h"
#include "core/async/detach.h"
#include "core/async/signal_wait.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"
#include "data/sync/account_sync_service.h"
#include "features/settings/account_sync_page_views.h"
#include "features/settings/connector_connection_details.h"
#include "l10n/account_sync_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/follow_language.h"
#include "ui/components/settings_section.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

namespace {

using AST = AccountSyncText;

// Lucide code points of the home list's icons.
constexpr char32_t kSpaceIconPeople = 57764, kSpaceIconDevices = 58274, kSpaceIconMedia = 58011,
                   kSpaceIconNetwork = 57637, kSpaceIconSync = 57669, kSpaceIconAccount = 58178;

// The short code of a failed source load: a capability error's own code.
QString sourceLoadFailureCode(std::exception_ptr error) {
  try {
    // Rethrown only to sort it by type: a capability error returns its own code, while other
    // standard exceptions drop out of the try and get the model's general code below.
    std::rethrow_exception(error);
  } catch (const PluginException& e) {
    return e.code();
  } catch (const std::exception&) {
  }
  return SpaceModel::failureCode(error);
}

// A row's summary: one line while it fits in the row's share, else wrapped to at most two.
class SpaceSummaryText : public AppText {
 public:
  using AppText::AppText;
  // The width asked for is that of the whole text on one line plus 2 px, so a text 100 px wide
  // asks for 102. A wrapping label left to itself may ask for less and break its text although the
  // row has room.
  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 2, AppText::sizeHint().height()};
  }
};

}  // namespace

// The names become part of route and page names, such as space_devices, so changing one changes
// those too. The switch has no default, which lets a compiler warn when a new section is not
// handled; the return after it serves values outside the enum.
QString spaceSectionName(SpaceSettingsSection section) {
  switch (section) {
    case SpaceSettingsSection::overview:
      return QStringLiteral("overview");
    case SpaceSettingsSection::groups:
      return QStringLiteral("groups");
    case SpaceSettingsSection::devices:
      return QStringLiteral("devices");
    case SpaceSettingsSection::device:
      return QStringLiteral("device");
    case SpaceSettingsSection::media:
      return QStringLiteral("media");
    case SpaceSettingsSection::sources:
      return QStringLiteral("sources");
    case SpaceSettingsSection::resources:
      return QStringLiteral("resources");
    case SpaceSettingsSection::connections:
      return QStringLiteral("connections");
    case SpaceSettingsSection::services:
      return QStringLiteral("services");
    case SpaceSettingsSection::diagnostics:
      return QStringLiteral("diagnostics");
    case SpaceSettingsSection::sync:
      return QStringLiteral("sync");
    case SpaceSettingsSection::account:
      return QStringLiteral("account");
  }
  return {};
}

AccountSyncPage::AccountSyncPage(SpaceSettingsSection section, std::shared_ptr<SpaceModel> space,
                                 SourceManager* sources, Play onPlay, std::optional<QString> group,
                                 std::optional<QString> device, QWidget* parent)
    : AppPage(QString(), new SettingsListView,
              PageContextData{QStringLiteral("space_") + spaceSectionName(section)}, {}, true,
              parent),
      section_(section),
      space_(space ? std::move(space) : SpaceModel::off()),
      sources_(sources),
      onPlay_(std::move(onPlay)),
      group_(std::move(group)),
      device_(std::move(device)) {
  setObjectName(QStringLiteral("AccountSyncPage"));
  // A null model was replaced by SpaceModel::off() in the initialisers, so space_ can be used from
  // here on without a check.
  connect(space_.get(), &SpaceModel::changed, this, &AccountSyncPage::_changed);
  // Started first: the busy state its first step sets is in the first build, not a second one.
  detach(_load(), QStringLiteral("sharing and sync page load"));
  // The load may have finished without suspending and built the page already. Otherwise this call
  // makes the first build and clears the pending flag, so that a rebuild queued by _run() finds
  // nothing left to do.
  if (!content_) rebuild();
  followLanguage(this, [this] { rebuild(); });
}

AccountSyncPage::~AccountSyncPage() {
  // Cleared first, so that rebuild() returns at once if anything still reaches it. The model is
  // shared with other pages and can outlive this one; QObject's own destructor would disconnect it
  // only after this class's members are gone.
  mounted_ = false;
  if (space_) disconnect(space_.get(), nullptr, this, nullptr);
}

AccountSyncPage* AccountSyncPage::overview(LibraryService* library, SourceManager* sources,
                                           Play onPlay) {
  // The model chosen here is the one _open() hands on to the section pages, so they all work on
  // the same state.
  std::shared_ptr<SpaceModel> space =
      library && library->sync() ? SpaceModel::over(*library->sync()) : SpaceModel::off();
  return new AccountSyncPage(SpaceSettingsSection::overview, std::move(space), sources,
                             std::move(onPlay));
}

// ---- the runner ------------------------------------------------------------------------------

QCoro::Task<void> AccountSyncPage::_run(std::function<QCoro::Task<void>()> action) {
  // An action that arrives while another runs is dropped, not queued.
  if (_busy) co_return;
  // Turns null when the page is deleted during the await; it is checked before a member is touched
  // again.
  QPointer self(this);
  _busy = true;
  _error.reset();
  scheduleRebuild();
  std::exception_ptr failure;
  std::optional<QCoro::Task<void>> acting;
  try {
    // Calling the action can throw before there is a task to await, for instance when it is a
    // plain function that returns one. This failure and one from inside the task end up in the
    // same variable and are reported the same way.
    acting.emplace(action());
  } catch (...) {
    failure = std::current_exception();
  }
  if (acting) {
    try {
      co_await std::move(*acting);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!self || !mounted_) co_return;
  if (failure) {
    // Stored as a code, not as text: rebuild() turns it into words in the language then in use. It
    // stays until the next action starts and resets it.
    _error = SpaceModel::failureCode(failure);
    CDL_WARN("space") << "A sharing and sync action failed:" << *_error;
  }
  _busy = false;
  scheduleRebuild();
}

void AccountSyncPage::runLater(std::function<QCoro::Task<void>()> action) {
  // For handlers that cannot await. The action's first step still runs within this call, as a
  // QCoro task starts at once; only what follows its first suspension comes later. Its failures
  // are already caught in _run().
  detach(_run(std::move(action)), QStringLiteral("sharing and sync action"));
}

// ---- start-up --------------------------------------------------------------------------------

QCoro::Task<void> AccountSyncPage::_load() {
  QPointer self(this);
  std::optional<QString> sourceFailure;
  if (QPointer<SourceManager> sources = sources_) {
    QCoro::Task<void> loading = sources->load();
    std::exception_ptr failure;
    try {
      co_await std::move(loading);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self || !mounted_) co_return;
    if (failure) {
      // The sources only name the shared sources: the space itself still loads.
      sourceFailure = sourceLoadFailureCode(failure);
      CDL_WARN("space") << "The sources did not load for the sharing page:" << *sourceFailure;
    }
  }
  // Read once, after the sources have loaded: the steps below go by this account even if another
  // one signs in between them.
  const std::optional<QString> account = sync().accountId();
  if (account && sync().usesSpaceSession()) {
    SpaceModel* model = space_.get();
    const QString id = *account;
    std::function<QCoro::Task<void>()> preparing = [model, id] { return model->prepareDevice(id); };
    // Preparing the device goes through the runner and is awaited before the overview starts, as
    // _run() would drop a second action that overlapped the first.
    QCoro::Task<void> prepared = _run(std::move(preparing));
    co_await std::move(prepared);  // g++ 12: see docs/ARCHITECTURE.md
    if (!self || !mounted_) co_return;
  }
  if (account) {
    SpaceModel* model = space_.get();
    std::function<QCoro::Task<void>()> overview = [model] { return model->loadSpaceOverview(); };
    QCoro::Task<void> loaded = _run(std::move(overview));
    co_await std::move(loaded);  // g++ 12: see docs/ARCHITECTURE.md
    if (!self || !mounted_) co_return;
  }
  if (account) {
    // Counted aside: the page is built meanwhile, and shows the count once loaded.
    QCoro::Task<void> counting = space_->countResources();
    // Not sent through _run(), so the count neither shows the busy bar nor keeps actions from
    // starting. Its failure is only logged, as the page can do without the number.
    try {
      co_await std::move(counting);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception& error) {
      CDL_WARN("space") << "The shared resources were not counted:" << error.what();
    }
    if (!self || !mounted_) co_return;
  }
  // Held back until now because each _run() resets _error when it starts and would have wiped it.
  // An error from the space's own steps takes precedence.
  if (sourceFailure && !_error) _error = sourceFailure;
  loaded_ = true;
  // Built directly rather than queued, so that whoever listens to loadFinished finds the loaded
  // page in place.
  rebuild();
  emit loadFinished();
}

// ---- state and rules -------------------------------------------------------------------------

void AccountSyncPage::_changed() { scheduleRebuild(); }

// Asked by rebuild() before _content(), so the builders of a refused section do not run. The page
// of one device is also open without admin rights when that device is the local one; with no
// device given, only an admin gets through.
bool AccountSyncPage::_sectionAllowed() const {
  switch (section_) {
    case SpaceSettingsSection::sources:
    case SpaceSettingsSection::connections:
    case SpaceSettingsSection::services:
    case SpaceSettingsSection::diagnostics:
      return sync().spaceAdmin();
    case SpaceSettingsSection::device:
      return sync().spaceAdmin() || (device_ && *device_ == sync().localDeviceId());
    default:
      return true;
  }
}

std::shared_ptr<const std::vector<OrderedJson>> AccountSyncPage::_resources() const {
  // Without an account the callers get an empty list rather than a null pointer, and no records
  // from the sync state.
  if (!sync().accountId()) return std::make_shared<const std::vector<OrderedJson>>();
  return sync().resources();
}

qint64 AccountSyncPage::_resourceCount() const {
  return sync().accountId() ? sync().resourceCount() : 0;
}

bool AccountSyncPage::ownerChanged() {
  const std::optional<QString> current = sync().accountId();
  // The outer optional tells whether the owner has been noted yet, the inner one whether there was
  // an account, so opening the page signed out is remembered as well. The first call, made by the
  // first build, fixes the value.
  if (!_initialOwner) _initialOwner = current;
  if (section_ == SpaceSettingsSection::overview) return false;
  const std::optional<QString>& initial = *_initialOwner;
  if (initial == current) return false;
  // A different account id alone does not shut the page: if it was opened under a and the current
  // account is b, it stays usable while the space profile still names a as its account.
  return spaceRecordText(sync().spaceProfile(), "accountId") != initial;
}

QString AccountSyncPage::_title() const {
  auto t = [this](AST id) { return accountSyncText(this, id); };
  switch (section_) {
    case SpaceSettingsSection::overview:
      return t(AST::SharingSync);
    case SpaceSettingsSection::groups:
      return t(AST::ViewingGroups);
    case SpaceSettingsSection::devices:
      return _devicesTitle();
    case SpaceSettingsSection::device:
      // A device page that may not be shown gets the general title, so the heading does not give
      // away the device's name.
      return _sectionAllowed() && device_ ? sync().deviceName(*device_) : t(AST::DevicesPairing);
    case SpaceSettingsSection::media:
      return t(AST::SharedMedia);
    case SpaceSettingsSection::sources:
      return t(AST::SharedSources);
    case SpaceSettingsSection::resources:
      return t(AST::ResourcesHistory);
    case SpaceSettingsSection::connections:
      return t(AST::ConnectorsRemote);
    case SpaceSettingsSection::services:
      return t(AST::MediaServices);
    case SpaceSettingsSection::diagnostics:
      return t(AST::ConnectionDiagnostics);
    case SpaceSettingsSection::sync:
      return t(AST::SyncPreferences);
    case SpaceSettingsSection::account:
      return t(AST::AccountRecovery);
  }
  return {};
}

// ---- navigation ------------------------------------------------------------------------------

SettingsRow* AccountSyncPage::_entry(const QString& key, const QString& title,
                                     SpaceSettingsSection section, EntryOptions options) {
  SettingsRow::Options o;
  o.description = options.description;
  o.icon = options.icon;
  o.chevron = true;
  if (options.summary) {
    auto* summary = new SpaceSummaryText(*options.summary, AppTextRole::Muted);
    // Summaries can carry names such as a viewing group's; as plain text, any markup characters in
    // them are shown as they are.
    summary->setTextFormat(Qt::PlainText);
    summary->setObjectName(key + QStringLiteral("-summary"));
    summary->setAccessibleName(*options.summary);
    summary->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    summary->setWordWrap(true);
    // Limits the wrapped text to two lines: with a line spacing of 16 px the label may grow to 34
    // px.
    summary->setMaximumHeight(summary->fontMetrics().lineSpacing() * 2 + 2);
    o.trailing = summary;
  }
  // Navigation stays active while an action runs.
  o.onTap = [this, section] { detach(_open(section), QStringLiteral("sharing page route")); };
  auto* row = new SettingsRow(title, o);
  row->labelView()->setTextFormat(Qt::PlainText);
  if (row->descriptionView()) row->descriptionView()->setTextFormat(Qt::PlainText);
  row->setObjectName(key);
  return row;
}

QCoro::Task<void> AccountSyncPage::_open(SpaceSettingsSection section,
                                         std::optional<QString> device,
                                         std::optional<QString> group) {
  AppNavigator* navigator = AppNavigator::of(this);
  if (!navigator) co_return;
  // The new page gets this page's model rather than one of its own, so a change made on either
  // reaches both through the changed signal.
  auto* page = new AccountSyncPage(section, space_, sources_.data(), onPlay_, std::move(group),
                                   std::move(device));
  navigator->push(page, QStringLiteral("space_") + spaceSectionName(section));
  broadcastTheme(page);
  // Awaiting the page's own signal: false when it is destroyed, which is the close.
  QCoro::Task<bool> closing = waitForSignal(page, &QObject::destroyed);
  co_await std::move(closing);  // g++ 12: see docs/ARCHITECTURE.md
}

// ---- build -----------------------------------------------------------------------------------

void AccountSyncPage::scheduleRebuild() {
  // After the change's own handlers: the control that started it may be on the stack.
  if (rebuildPending_) return;
  // Set by the first change and cleared by rebuild(), so several changes in one turn of the event
  // loop cost a single build. The timer has the page as its context and does not fire once the
  // page is deleted.
  rebuildPending_ = true;
  QTimer::singleShot(0, this, [this] {
    // A rebuild that ran meanwhile already shows this change.
    if (!rebuildPending_) return;
    rebuild();
  });
}

QList<QWidget*> AccountSyncPage::_content() {
  // Hands back freshly built widgets, which rebuild() puts into its column in this order and
  // thereby takes over. A null entry is skipped there.
  switch (section_) {
    case SpaceSettingsSection::overview:
      return _home();
    case SpaceSettingsSection::groups:
      return _groupsSection();
    case SpaceSettingsSection::devices:
      return _devicesSection();
    case SpaceSettingsSection::device:
      return _deviceSection();
    case SpaceSettingsSection::media:
      return mediaEntries();
    case SpaceSettingsSection::sources:
      return _sourcesSection();
    case SpaceSettingsSection::resources:
      return _resourceList();
    case SpaceSettingsSection::connections:
      return connectionEntries();
    case SpaceSettingsSection::services: {
      // Only the last widget of the overview belongs to this section. The others have been built
      // but will not enter a layout, so they are deleted here. The overview must keep its services
      // last for this to pick the right one.
      QList<QWidget*> overview = _overview(_resourceCount());
      QWidget* services = overview.takeLast();
      qDeleteAll(overview);
      return {services};
    }
    case SpaceSettingsSection::diagnostics:
      return {diagnosticsSection()};
    case SpaceSettingsSection::sync: {
      QList<QWidget*> out{_syncControls()};
      if (sync().accountId()) out << _uploadSection();
      return out;
    }
    case SpaceSettingsSection::account:
      return _account();
  }
  return {};
}

void AccountSyncPage::rebuild() {
  if (!mounted_) return;
  // Cleared before the build, so that a change raised during it queues another rebuild instead of
  // being lost.
  rebuildPending_ = false;
  // Unchecked: it holds because the constructor gives AppPage a SettingsListView as its body.
  auto* list = static_cast<SettingsListView*>(body());
  // The focused control (a search field being typed in) takes the focus again in the new list.
  QString focusName;
  // Stays at -1 unless the focused control is a line edit. The control is remembered by object
  // name, so one without a name does not get the focus back.
  int cursor = -1;
  if (QWidget* focused = QApplication::focusWidget();
      focused && content_ && content_->isAncestorOf(focused)) {
    focusName = focused->objectName();
    if (auto* edit = qobject_cast<QLineEdit*>(focused)) cursor = edit->cursorPosition();
  }
  // Kept until the new content is in the list, because a section may move a widget it keeps, such
  // as the diagnostics view, from the old content into the new.
  QWidget* old = content_;
  content_ = new QWidget;
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto t = [this](AST id) { return accountSyncText(this, id); };
  setTitle(_title());

  // Replaces everything below, including progress, failures and the section itself, so that
  // records of another owner do not appear on a page opened for the first one.
  if (ownerChanged()) {
    column->addWidget(
        AppText::plain(t(AST::NoRecords), AppTextRole::Muted, QStringLiteral("space-no-records")));
  } else {
    AccountSyncService* engine = sync().sync();
    // Catalogue upload progress, else the busy bar.
    const auto progress =
        engine ? engine->catalogProgress() : std::optional<QPair<qint64, qint64>>();
    // A total of zero would make the division below meaningless; such a state falls through to the
    // busy bar.
    if (progress && progress->second > 0) {
      auto* box = new QWidget;
      box->setObjectName(QStringLiteral("sync-catalog-progress"));
      auto* inner = new QVBoxLayout(box);
      inner->setContentsMargins(0, 0, 0, 0);
      inner->setSpacing(4);
      auto* bar = new QProgressBar;
      bar->setObjectName(QStringLiteral("sync-catalog-bar"));
      bar->setRange(0, 1000);
      // The 64-bit counts are mapped onto 1000 steps, as the bar takes only int values: 30 of 120
      // gives 0.25 and a value of 250. The clamp keeps the bar full when more is reported done
      // than the total, such as 130 of 120.
      const double share = std::clamp(double(progress->first) / double(progress->second), 0.0, 1.0);
      bar->setValue(int(share * 1000));
      bar->setTextVisible(false);
      const QString label = t(AST::UploadingCatalog) + QString::number(progress->first) +
                            QStringLiteral(" / ") + QString::number(progress->second);
      bar->setAccessibleName(label);
      inner->addWidget(bar);
      inner->addWidget(
          AppText::plain(label, AppTextRole::Small, QStringLiteral("sync-catalog-progress-text")));
      column->addWidget(box);
    } else if (_busy) {
      auto* bar = new QProgressBar;
      bar->setObjectName(QStringLiteral("sync-busy"));
      bar->setAccessibleName(t(AST::SharingSync));
      // An empty range makes Qt show a bar that moves without a percentage, as an action reports
      // no progress.
      bar->setRange(0, 0);
      bar->setTextVisible(false);
      column->addWidget(bar);
    }
    // The failure line: the page's own code wins over the last cycle's.
    const std::optional<QString> lastFailure =
        engine ? engine->lastFailure() : std::optional<QString>();
    const std::optional<QString> code = _error ? _error : lastFailure;
    if (code) {
      const QString text =
          *code == QLatin1String("account_has_space") || *code == QLatin1String("space_has_account")
              ? t(AST::AlreadyLinked)
              : t(AST::SyncFailedPrefix) + *code + t(AST::SyncFailedSuffix);
      auto* alert = new AppAlert(text, {}, nullptr, FeedbackKind::Error);
      alert->titleView()->setTextFormat(Qt::PlainText);
      alert->setObjectName(QStringLiteral("sync-failure"));
      alert->setAccessibleName(text);
      column->addWidget(alert);
    }
    if (_sectionAllowed()) {
      for (QWidget* element : _content())
        if (element) column->addWidget(element);
    } else {
      column->addWidget(AppText::plain(t(AST::NoRecords), AppTextRole::Muted,
                                       QStringLiteral("space-no-records")));
    }
    // Goes by the engine's failure, not by the code shown above: a page error may cover the
    // revoked message, but the way to sign in again must stay.
    if (lastFailure == QStringLiteral("sync_device_revoked")) {
      auto* restore = new AppButton(t(AST::SignInAgain), AppButtonVariant::Outline);
      restore->setObjectName(QStringLiteral("sync-restore-device"));
      restore->setAccessibleName(t(AST::SignInAgain));
      restore->setEnabled(!_busy);
      connect(restore, &QAbstractButton::clicked, this,
              [this] { runLater([this] { return restoreDevice(); }); });
      column->addWidget(restore, 0, Qt::AlignLeft);
    }
  }
  column->addStretch(1);
  list->addChild(content_);
  broadcastTheme(content_);
  // Retired only after the new content is in place. A kept widget has left the old content by then
  // and does not go with it.
  if (old) retireWidget(old);
  if (!focusName.isEmpty()) {
    // A control that the new content no longer has leaves the focus as it is. For a line edit the
    // cursor returns to its saved place, so that typing goes on where it was interrupted.
    if (auto* again = content_->findChild<QWidget*>(focusName)) {
      again->setFocus(Qt::OtherFocusReason);
      if (auto* edit = qobject_cast<QLineEdit*>(again); edit && cursor >= 0)
        edit->setCursorPosition(cursor);
    }
  }
  emit rebuilt();
}

// ---- the home list and the navigation sections -----------------------------------------------

QList<QWidget*> AccountSyncPage::_home() {
  auto t = [this](AST id) { return accountSyncText(this, id); };
  // Signed out, the home page has no navigation rows, only the invitation and the sync controls.
  if (!sync().accountId()) {
    auto* invitation =
        AppText::plain(t(AST::Invitation), AppTextRole::P, QStringLiteral("space-invitation"));
    auto* gap = new QWidget;
    gap->setFixedHeight(4);
    return {invitation, gap, _syncControls()};
  }
  QList<QWidget*> out;
  {
    SettingsRow::Options o;
    const QString role = _roleLabel(sync().deviceRole());
    auto* value =
        AppText::plain(role, AppTextRole::Muted, QStringLiteral("sync-current-device-role-value"));
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    o.trailing = value;
    auto* row = new SettingsRow(t(AST::DeviceRole), o);
    row->setObjectName(QStringLiteral("sync-current-device-role"));
    row->setAccessibleDescription(role);
    auto* section = new SettingsSection({}, {row});
    section->setObjectName(QStringLiteral("space-home-role"));
    out << section;
  }
  const QString count = QStringLiteral("%1");
  {
    qint64 visible = 0;
    for (const OrderedJson& device : _visibleDevices()) {
      // Only a revoked field that is present, boolean and true leaves a device out. One without
      // the field, or with a value of another type, is still counted: three devices of which one
      // has revoked set to true give 2.
      auto it = device.find("revoked");
      if (!(it != device.end() && it->is_boolean() && it->get<bool>())) ++visible;
    }
    auto* section = new SettingsSection(
        t(AST::FamilyWatching),
        {_entry(QStringLiteral("space-nav-groups"), t(AST::ViewingGroups),
                SpaceSettingsSection::groups,
                {{},
                 kSpaceIconPeople,
                 _groupName(sync().sync() ? sync().sync()->watchGroupId()
                                          : QStringLiteral("default"))}),
         _entry(QStringLiteral("space-nav-devices"), t(AST::DevicesPairing),
                SpaceSettingsSection::devices, {{}, kSpaceIconDevices, count.arg(visible)})});
    section->setObjectName(QStringLiteral("space-home-family"));
    out << section;
  }
  {
    // The count is read aside (a whole pass over the bindings); until it is known, no counts.
    const std::optional<int> resources =
        sync().accountId() ? sync().knownResourceCount() : std::optional<int>(0);
    // This build goes on with an empty description, and a later one that finds the number known
    // fills it in. Each build asks again while the number is unknown.
    if (!resources) detach(space_->countResources(), QStringLiteral("shared resources count"));
    const QString counts =
        resources ? t(AST::SharedCounts).arg(sync().sourceBindings().size()).arg(*resources)
                  : QString();
    QList<QWidget*> rows{_entry(QStringLiteral("space-nav-media"), t(AST::SharedMedia),
                                SpaceSettingsSection::media, {counts, kSpaceIconMedia, std::nullopt})};
    // The same condition as in _sectionAllowed(), so that the row is not offered to someone who
    // would find only the no-records note behind it.
    if (sync().spaceAdmin())
      rows << _entry(QStringLiteral("space-nav-connections"), t(AST::ConnectorsRemote),
                     SpaceSettingsSection::connections,
                     {{}, kSpaceIconNetwork, count.arg(sync().spaceConnectors().size())});
    auto* section = new SettingsSection(t(AST::MediaConnections), rows);
    section->setObjectName(QStringLiteral("space-home-media"));
    out << section;
  }
  {
    auto* section = new SettingsSection(
        t(AST::SpaceSettings),
        {_entry(QStringLiteral("space-nav-sync"), t(AST::SyncPreferences),
                SpaceSettingsSection::sync,
                {{}, kSpaceIconSync, sync().enabled() ? t(AST::SyncEnabled) : t(AST::SyncPaused)}),
         _entry(QStringLiteral("space-nav-account"), t(AST::AccountRecovery),
                SpaceSettingsSection::account, {{}, kSpaceIconAccount, std::nullopt})});
    section->setObjectName(QStringLiteral("space-home-settings"));
    out << section;
  }
  return out;
}

QList<QWidget*> AccountSyncPage::mediaEntries() {
  auto t = [this](AST id) { return accountSyncText(this, id); };
  QList<QWidget*> rows;
  // Shared sources are for admins only, as _sectionAllowed() has it; resources and history are
  // listed for everyone.
  if (sync().spaceAdmin())
    rows << _entry(QStringLiteral("space-nav-sources"), t(AST::SharedSources),
                   SpaceSettingsSection::sources,
                   {{}, std::nullopt, QString::number(sync().sourceBindings().size())});
  rows << _entry(QStringLiteral("space-nav-resources"), t(AST::ResourcesHistory),
                 SpaceSettingsSection::resources,
                 {{}, std::nullopt, QString::number(_resourceCount())});
  auto* section = new SettingsSection({}, rows);
  section->setObjectName(QStringLiteral("space-media"));
  return {section};
}

QList<QWidget*> AccountSyncPage::connectionEntries() {
  auto t = [this](AST id) { return accountSyncText(this, id); };
  QList<QWidget*> out;
  // Binding a connector takes both a space session and admin rights; without either, the page
  // starts with the overview's section.
  if (sync().usesSpaceSession() && sync().spaceAdmin()) {
    SettingsRow::Options o;
    o.chevron = true;
    // Detached directly instead of through runLater(), so the tap is not dropped here when another
    // action is running.
    o.onTap = [this] { detach(bindConnector(), QStringLiteral("Connector binding")); };
    auto* bind = new SettingsRow(t(AST::BindConnector), o);
    bind->setObjectName(QStringLiteral("space-bind-connector"));
    out << bind;
  }
  QList<QWidget*> overview = _overview(_resourceCount());
  // Relies on the order in which _overview() returns its widgets: the second one is wanted here,
  // as the last one is for the services section. A change of that order has to be followed in both
  // places. The remaining widgets are unused and deleted.
  out << overview.takeAt(1);
  qDeleteAll(overview);
  auto* section = new SettingsSection(
      {}, {_entry(QStringLiteral("space-nav-services"), t(AST::MediaServices),
                  SpaceSettingsSection::services,
                  {{}, std::nullopt, QString::number(sync().spaceServices().size())}),
           _entry(QStringLiteral("space-nav-diagnostics"), t(AST::ConnectionDiagnostics),
                  SpaceSettingsSection::diagnostics)});
  section->setObjectName(QStringLiteral("space-connections-nav"));
  out << section;
  return out;
}

QWidget* AccountSyncPage::diagnosticsSection() {
  // Keyed by the account: another account gets a view of its own, the same one keeps its view.
  const std::optional<QString> account = sync().accountId();
  if (!diagnostics_ || diagnosticsAccount_ != account) {
    // Deleted from the event loop rather than on the spot, as the old view can still sit in the
    // content that rebuild() is replacing.
    if (diagnostics_) diagnostics_->deleteLater();
    diagnostics_ = new ConnectorConnectionDetails(sources_.data());
    diagnosticsAccount_ = account;
  }
  // Out of the list that is about to be retired.
  diagnostics_->setParent(nullptr);
  // The new section takes the view in, so the view keeps its state while the list around it is
  // rebuilt.
  auto* section = new SettingsSection({}, {diagnostics_.data()});
  section->setObjectName(QStringLiteral("space-diagnostics"));
  return section;
}

}  // namespace cdl
