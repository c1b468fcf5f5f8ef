/*
 * Builds the web playback settings rows from the service's current state and sends the user's
 * clicks back to it as asynchronous actions. A service change, or the start or end of an action,
 * calls scheduleUpdate(), which runs showState() on a later turn of the event loop. That compares
 * a list of strings describing the needed rows with the one stored at the last build, then either
 * rebuilds the content or refreshes the controls in place. Actions pass through run(), which
 * admits one at a time through busy_ and turns an exception into the alert text in error_.
 */
#include "features/settings/web_playback_settings_page.h"

#include <QClipboard>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMap>
#include <QTimer>
#include <QVBoxLayout>

#include "capabilities/web_playback/web_playback_service.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "l10n/web_playback_texts.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_switch.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/components/follow_language.h"
#include "ui/components/settings_section.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

namespace {

using WT = WebPlaybackText;

// The outline icon font's "refresh" mark.
constexpr char32_t kWebRefreshIcon = 57669;

// Folder and device names reach these rows as outside text. Qt labels detect rich text by default,
// so without PlainText a device named "<b>TV</b>" would show as bold instead of with its tags. The
// description view can be null, hence the check.
SettingsRow* webPlainRow(const QString& label, SettingsRow::Options options, const QString& name) {
  auto* row = new SettingsRow(label, std::move(options));
  row->labelView()->setTextFormat(Qt::PlainText);
  if (row->descriptionView()) row->descriptionView()->setTextFormat(Qt::PlainText);
  row->setObjectName(name);
  return row;
}

AppSwitch* webSwitch(bool on, bool enabled, const QString& name, const QString& label) {
  auto* toggle = new AppSwitch(on);
  toggle->setObjectName(name);
  toggle->setAccessibleName(label);
  toggle->setEnabled(enabled);
  return toggle;
}

}  // namespace

WebPlaybackSettingsPage::WebPlaybackSettingsPage(WebPlaybackService* service, Options options,
                                                 QWidget* parent)
    : AppPage([](const QWidget* w) { return webPlaybackText(w, WT::Title); }, new SettingsListView,
              PageContextData{QStringLiteral("web_playback_settings")}, {}, true, parent),
      service_(service),
      options_(std::move(options)) {
  setObjectName(QStringLiteral("WebPlaybackSettingsPage"));
  // The defaults must be in place before loadInterfaces() calls listInterfaces, and the interfaces
  // must be loaded before rebuild() decides between the retry button and the address list.
  if (!options_.listInterfaces)
    options_.listInterfaces = [] { return WebPlaybackService::interfaces(); };
  if (!options_.openUrl)
    options_.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  // The service may be null: the page then shows the off state, no folders and no sessions, and a
  // click on the switch does nothing.
  if (service_) connect(service_, &WebPlaybackService::changed, this, [this] { scheduleUpdate(); });
  loadInterfaces();
  rebuild();
  followLanguage(this, [this] {
    // error_ holds finished text and not a text id, so a failure on show is looked up again in the
    // new language before the rows are built.
    if (error_) error_ = webPlaybackText(this, WT::Failure);
    rebuild();
  });
}

QString WebPlaybackSettingsPage::clock(qint64 ms) {
  // Negative times count as zero and the remainder below a second is dropped: 5400999 ms becomes
  // 5400 s, giving 1 hour, 30 minutes, 0 seconds, "01:30:00". The width of 2 is a minimum, so 100
  // hours print with three digits.
  const qint64 total = std::max<qint64>(0, ms) / 1000;
  return QStringLiteral("%1:%2:%3")
      .arg(total / 3600, 2, 10, QLatin1Char('0'))
      .arg((total / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(total % 60, 2, 10, QLatin1Char('0'));
}

void WebPlaybackSettingsPage::loadInterfaces() {
  try {
    interfaces_ = options_.listInterfaces();
    // A successful load selects the first address again, or nothing when the list is empty, which
    // keeps the switch disabled while the service is off. If listing throws, the earlier list and
    // selection stay.
    selected_ = interfaces_.isEmpty() ? std::nullopt : std::optional<QString>(interfaces_.front());
  } catch (const std::exception& e) {
    CDL_WARN("web") << "The network interfaces could not be listed:" << e.what();
    error_ = webPlaybackText(this, WT::Failure);
  }
}

void WebPlaybackSettingsPage::scheduleUpdate() {
  // After the change's own handlers have run: the control that started it may be on the stack.
  if (updatePending_) return;
  // Several requests before the timer fires share one update.
  updatePending_ = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before showState() runs, so a change arriving during the update can schedule another
    // one. The timer has the page as its context and is dropped if the page is destroyed first.
    updatePending_ = false;
    showState();
  });
}

void WebPlaybackSettingsPage::runDetached(std::function<QCoro::Task<void>()> action) {
  // A QCoro task starts running when it is called, so busy_ is already set when the click handler
  // returns; a second click meanwhile ends at the check in run().
  detach(run(std::move(action)), QStringLiteral("web playback settings"));
}

QCoro::Task<void> WebPlaybackSettingsPage::run(std::function<QCoro::Task<void>()> action) {
  if (busy_) co_return;
  busy_ = true;
  error_.reset();
  scheduleUpdate();
  // The page can be destroyed while the action is awaited. The coroutine then resumes with a
  // dangling this, so self is checked before a member is touched.
  QPointer<WebPlaybackSettingsPage> self(this);
  std::optional<QString> failure;
  // The action stays alive in this coroutine's frame until the end, so whatever its lambda
  // captured outlives the task it returned.
  QCoro::Task<void> acting = action();
  try {
    // copyAddress() and openAddress() are coroutines, so what they throw is kept in the task and
    // comes out here, inside the try.
    co_await std::move(acting);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!self) co_return;
  if (failure) {
    CDL_WARN("web") << "A web playback action failed:" << *failure;
    // The failure's own text is English and for the log; the alert says it in the user's words.
    error_ = webPlaybackText(this, WT::Failure);
  }
  // Set before the update is scheduled, so the refresh that follows enables the controls again.
  busy_ = false;
  scheduleUpdate();
}

QCoro::Task<void> WebPlaybackSettingsPage::copyAddress() {
  const QString address = service_ ? service_->address().value_or(QString()) : QString();
  // Covers a missing service as well as one without an address. run() catches this, logs the text
  // and shows the translated alert.
  if (address.isEmpty()) throw std::runtime_error("the service is not running");
  QGuiApplication::clipboard()->setText(address);
  showAppToast(this, webPlaybackText(this, WT::AddressCopied), FeedbackKind::Success);
  co_return;
}

QCoro::Task<void> WebPlaybackSettingsPage::openAddress() {
  const QString address = service_ ? service_->address().value_or(QString()) : QString();
  // The empty check comes first, so openUrl is not called with an empty address; a false result
  // from it counts as a failure too.
  if (address.isEmpty() || !options_.openUrl(QUrl(address)))
    throw std::runtime_error("no browser opened the address");
  co_return;
}

QCoro::Task<void> WebPlaybackSettingsPage::toggleFolder(QString id, bool on) {
  if (!service_) co_return;
  // The service takes the complete set, so one id is changed in a fresh copy of the current one.
  // With {fs1, fs2} stored, turning fs1 off saves {fs2}; ids the page does not list are kept.
  QSet<QString> shared = service_->sharedScopes();
  if (on) {
    shared.insert(id);
  } else {
    shared.remove(id);
  }
  QCoro::Task<void> saving = service_->setSharedScopes(shared);
  co_await std::move(saving);
}

// The controls whose texts and states follow the service between rebuilds.
struct WebPlaybackSettingsPage::Controls {
  // A pointer is null when the present rows have no such control, for example address while the
  // service is off, and becomes null when its widget is deleted. Users of this struct therefore
  // check before each access.
  QPointer<SettingsRow> enableRow;
  QPointer<AppSwitch> toggle;
  QPointer<AppButton> retry;
  QPointer<QComboBox> interfaces;
  QPointer<AppText> address;
  QPointer<AppButton> copy;
  QPointer<AppButton> open;
  QPointer<AppText> code;
  QMap<QString, QPointer<AppSwitch>> folders;
  // sessionRows and endButtons are filled together, so the same index means the same session in
  // both.
  QList<QPointer<SettingsRow>> sessionRows;
  QList<QPointer<AppButton>> endButtons;
};

// Defined here because unique_ptr needs the complete Controls type to delete it, and the header
// only declares that type.
WebPlaybackSettingsPage::~WebPlaybackSettingsPage() = default;

QList<WebShareScope> WebPlaybackSettingsPage::readScopes() const {
  if (!service_) return {};
  try {
    return service_->catalog().scopes();
  } catch (const std::exception& e) {
    // A failed read is logged and gives an empty list, so the page shows the "no folders" text and
    // the other sections still work.
    CDL_WARN("web") << "The shareable folders could not be read:" << e.what();
  }
  return {};
}

QStringList WebPlaybackSettingsPage::shape(const QList<WebShareScope>& scopes) const {
  WebPlaybackService* service = service_.data();
  const bool running = service && service->running();
  // Holds whether a pairing code exists, not its value, and leaves out positions and durations. A
  // new code or a progress report thus yields an equal list and leads to refresh(), while an
  // expired code changes the list and leads to rebuild().
  QStringList out{running ? QStringLiteral("on") : QStringLiteral("off"), interfaces_.join(','),
                  error_.value_or(QString()),
                  running && service->pairingCode() ? QStringLiteral("code") : QString()};
  for (const WebShareScope& scope : scopes) out << scope.id << scope.name;
  if (service) {
    for (const auto& session : service->sessions())
      out << session->id << session->deviceName << session->media.title;
  }
  return out;
}

void WebPlaybackSettingsPage::showState() {
  // Read once and handed on, so the comparison and the rebuild work on the same folders.
  const QList<WebShareScope> scopes = readScopes();
  if (!content_ || shape(scopes) != shape_) {
    rebuild(scopes);
  } else {
    refresh();
  }
}

void WebPlaybackSettingsPage::refresh() {
  WebPlaybackService* service = service_.data();
  const bool running = service && service->running();
  auto t = [this](WT id) { return webPlaybackText(this, id); };
  // Requires an earlier rebuild() with the same shape: this writes to controls that exist and adds
  // or removes none.
  Controls& c = *controls_;
  if (c.toggle) {
    // Takes the service's state, not the click's, so the switch returns to off after a failed
    // start. setChecked() does not emit clicked, so the handlers connected in rebuild() do not
    // run.
    c.toggle->setChecked(running);
    // A running service can be turned off without a selected address; starting needs one.
    c.toggle->setEnabled(!busy_ && (running || selected_.has_value()));
  }
  if (c.enableRow) c.enableRow->setDescription(running ? t(WT::ServiceOn) : t(WT::ServiceOff));
  // The casts give the three button types one common type for the list.
  for (QAbstractButton* button :
       {static_cast<QAbstractButton*>(c.retry.data()), static_cast<QAbstractButton*>(c.copy.data()),
        static_cast<QAbstractButton*>(c.open.data())}) {
    if (button) button->setEnabled(!busy_);
  }
  if (c.interfaces) c.interfaces->setEnabled(!busy_);
  if (c.address && running) {
    const QString address = service->address().value_or(QString());
    c.address->setText(address);
    c.address->setAccessibleName(address);
  }
  if (c.code && running) {
    const auto code = service->pairingCode();
    // Split after three characters for reading: "123456" is shown as "123 456". Without a code the
    // expiry text takes its place.
    const QString shown =
        code ? code->left(3) + QLatin1Char(' ') + code->mid(3) : t(WT::CodeExpired);
    c.code->setText(shown);
    c.code->setAccessibleName(shown);
  }
  for (auto it = c.folders.begin(); it != c.folders.end(); ++it) {
    if (!*it) continue;
    (*it)->setChecked(service && service->sharedScopes().contains(it.key()));
    (*it)->setEnabled(!busy_);
  }
  const auto sessions =
      service ? service->sessions() : QList<std::shared_ptr<const WebPlaybackSession>>{};
  // Sessions are matched to rows by position. An equal shape guarantees the same ids in the same
  // order, and the second bound keeps the index inside the rows that were built.
  for (int i = 0; i < sessions.size() && i < c.sessionRows.size(); ++i) {
    const auto& session = sessions[i];
    if (c.sessionRows[i]) {
      c.sessionRows[i]->setDescription(
          session->media.title + QLatin1Char('\n') + t(WT::DirectPlay) + QStringLiteral(" · ") +
          clock(session->positionMs) + QStringLiteral(" / ") + clock(session->durationMs));
    }
    if (c.endButtons[i]) c.endButtons[i]->setEnabled(!busy_);
  }
}

void WebPlaybackSettingsPage::rebuild() { rebuild(readScopes()); }

void WebPlaybackSettingsPage::rebuild(const QList<WebShareScope>& scopes) {
  auto* list = static_cast<SettingsListView*>(body());
  QWidget* old = content_;
  // The control holding the focus keeps it in the new rows; retiring the old ones would
  // otherwise hand it to the next control of the window (the header's Ask button).
  QWidget* focused = QApplication::focusWidget();
  // Stays empty when the focus is outside the old rows, and the rebuild then leaves it where it
  // is.
  const QString focusName =
      old && focused && old->isAncestorOf(focused) ? focused->objectName() : QString();
  content_ = new QWidget;
  controls_ = std::make_unique<Controls>();
  Controls& c = *controls_;
  // Recorded with the content it describes; showState() compares the next shape with this one.
  shape_ = shape(scopes);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  WebPlaybackService* service = service_.data();
  const bool running = service && service->running();
  auto t = [this](WT id) { return webPlaybackText(this, id); };

  // The service.
  QList<QWidget*> serviceRows;
  {
    // Starts disabled, like the folder switches below, because refresh() at the end of the build
    // sets the real state in one place.
    c.toggle = webSwitch(running, false, QStringLiteral("web-playback-toggle"), t(WT::Enable));
    connect(c.toggle, &QAbstractButton::clicked, this, [this] {
      WebPlaybackService* s = service_.data();
      if (!s) return;
      // Asks the service at the time of the click, because the state captured when the row was
      // built may be outdated.
      if (s->running()) {
        runDetached([s] { return s->stop(); });
      } else if (selected_) {
        const QString address = *selected_;
        runDetached([s, address] { return s->start(address); });
      }
    });
    SettingsRow::Options o;
    o.description = running ? t(WT::ServiceOn) : t(WT::ServiceOff);
    o.trailing = c.toggle;
    c.enableRow = webPlainRow(t(WT::Enable), o, QStringLiteral("web-playback-enable"));
    serviceRows << c.enableRow;
  }
  if (!running) {
    SettingsRow::Options o;
    if (interfaces_.isEmpty()) {
      o.description = t(WT::NoInterface);
      c.retry = new AppButton(t(WT::Retry), AppButtonVariant::Link);
      c.retry->setObjectName(QStringLiteral("web-playback-retry"));
      c.retry->setAccessibleName(t(WT::Retry));
      connect(c.retry, &QAbstractButton::clicked, this, [this] {
        loadInterfaces();
        scheduleUpdate();
      });
      o.trailing = c.retry;
    } else {
      c.interfaces = new QComboBox;
      c.interfaces->setObjectName(QStringLiteral("web-playback-interface"));
      c.interfaces->setAccessibleName(t(WT::NetworkInterface));
      // Filled and set to the stored choice before the signal is connected. With the connection in
      // place first, adding the items would report the first address and overwrite selected_.
      c.interfaces->addItems(interfaces_);
      if (selected_) c.interfaces->setCurrentText(*selected_);
      connect(c.interfaces, &QComboBox::currentTextChanged, this,
              [this](const QString& text) { selected_ = text; });
      o.trailing = c.interfaces;
      o.stacked = true;
    }
    serviceRows << webPlainRow(t(WT::NetworkInterface), o,
                               QStringLiteral("web-playback-interfaces"));
  } else {
    auto* box = new QWidget;
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    // Created without text, as is the pairing code below: refresh() fills both in.
    c.address = AppText::plain(QString(), AppTextRole::P, QStringLiteral("web-playback-address"));
    c.address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    c.address->setWordWrap(false);
    line->addWidget(c.address, 1);
    c.copy = new AppButton(t(WT::Copy), AppButtonVariant::Secondary);
    c.copy->setObjectName(QStringLiteral("web-playback-copy"));
    c.copy->setAccessibleName(t(WT::Copy));
    connect(c.copy, &QAbstractButton::clicked, this,
            [this] { runDetached([this] { return copyAddress(); }); });
    c.open = new AppButton(t(WT::OpenBrowser), AppButtonVariant::Primary);
    c.open->setObjectName(QStringLiteral("web-playback-open"));
    c.open->setAccessibleName(t(WT::OpenBrowser));
    connect(c.open, &QAbstractButton::clicked, this,
            [this] { runDetached([this] { return openAddress(); }); });
    line->addWidget(c.copy);
    line->addWidget(c.open);
    SettingsRow::Options o;
    o.trailing = box;
    o.stacked = true;
    serviceRows << webPlainRow(t(WT::BrowserAddress), o, QStringLiteral("web-playback-browser"));
  }
  auto* serviceSection = new SettingsSection(t(WT::Title), serviceRows, t(WT::SectionDescription));
  serviceSection->setObjectName(QStringLiteral("web-playback-service"));
  column->addWidget(serviceSection);

  if (error_) {
    auto* alert = new AppAlert(*error_, QString());
    alert->setObjectName(QStringLiteral("web-playback-error"));
    alert->setAccessibleName(*error_);
    column->addWidget(alert);
  }

  // Pairing.
  if (running) {
    SettingsRow::Options o;
    const bool code = service->pairingCode().has_value();
    // A code gets the large style and its own layout, the expiry sentence the muted, stacked one.
    // This can be fixed at build time because gaining or losing the code changes the shape.
    c.code = AppText::plain(QString(), code ? AppTextRole::H3 : AppTextRole::Muted,
                            QStringLiteral("web-playback-code"));
    if (code) {
      c.code->setTextInteractionFlags(Qt::TextSelectableByMouse);
      c.code->setWordWrap(false);
    }
    o.trailing = c.code;
    o.stacked = !code;
    auto* codeRow = webPlainRow(t(WT::PairingCode), o, QStringLiteral("web-playback-pairing"));
    // This local hides the method refresh() inside this block; the call that fills the controls
    // comes after it has gone out of scope.
    SettingsRow::Options refresh;
    refresh.icon = kWebRefreshIcon;
    QPointer<WebPlaybackService> target(service);
    refresh.onTap = [target] {
      if (target) target->refreshPairingCode();
    };
    auto* refreshRow =
        webPlainRow(t(WT::NewPairingCode), refresh, QStringLiteral("web-playback-new-code"));
    auto* pairing =
        new SettingsSection(t(WT::ConnectDevice), {codeRow, refreshRow}, t(WT::ConnectDescription));
    pairing->setObjectName(QStringLiteral("web-playback-connect"));
    column->addWidget(pairing);
  }

  // Shared folders.
  QList<QWidget*> folderRows;
  if (scopes.isEmpty()) {
    folderRows << AppText::plain(t(WT::NoFolders), AppTextRole::Muted,
                                 QStringLiteral("web-playback-no-folders"));
  }
  for (const WebShareScope& scope : scopes) {
    // The object name carries the folder's id, so the focus can be given back to the same folder
    // after a rebuild.
    auto* toggle =
        webSwitch(false, false, QStringLiteral("web-playback-folder-") + scope.id, scope.name);
    c.folders.insert(scope.id, toggle);
    const QString id = scope.id;
    connect(toggle, &QAbstractButton::clicked, this, [this, id] {
      // The wanted state is the opposite of what the service has stored; the widget is not asked,
      // as the click itself may have flipped it.
      const bool on = service_ && service_->sharedScopes().contains(id);
      runDetached([this, id, on] { return toggleFolder(id, !on); });
    });
    SettingsRow::Options o;
    o.trailing = toggle;
    folderRows << webPlainRow(scope.name, o, QStringLiteral("web-playback-folder-row-") + scope.id);
  }
  auto* folders = new SettingsSection(t(WT::SharedFolders), folderRows, t(WT::SharedDescription));
  folders->setObjectName(QStringLiteral("web-playback-folders"));
  column->addWidget(folders);

  // Sessions.
  QList<QWidget*> sessionRows;
  const auto sessions =
      service ? service->sessions() : QList<std::shared_ptr<const WebPlaybackSession>>{};
  if (sessions.isEmpty()) {
    sessionRows << AppText::plain(t(WT::NobodyWatching), AppTextRole::Muted,
                                  QStringLiteral("web-playback-nobody"));
  }
  int index = 0;
  for (const auto& session : sessions) {
    auto* end = new AppButton(t(WT::EndSession), AppButtonVariant::Outline);
    // Numbered by position, so after a rebuild the same name can belong to another session. The id
    // captured below decides which session is ended.
    end->setObjectName(QStringLiteral("web-playback-end-%1").arg(index));
    end->setAccessibleName(t(WT::EndSession) + QStringLiteral(" · ") + session->deviceName);
    const QString id = session->id;
    QPointer<WebPlaybackService> target(service);
    connect(end, &QAbstractButton::clicked, this, [this, target, id] {
      runDetached([target, id]() -> QCoro::Task<void> {
        // If the service is gone by now, an already finished empty coroutine is returned, so that
        // run() has a task to await.
        return target ? target->endSession(id) : []() -> QCoro::Task<void> { co_return; }();
      });
    });
    SettingsRow::Options o;
    // A description from the start: refresh() writes its text.
    o.description = session->media.title;
    o.trailing = end;
    auto* row =
        webPlainRow(session->deviceName, o, QStringLiteral("web-playback-session-%1").arg(index));
    c.sessionRows << row;
    c.endButtons << end;
    sessionRows << row;
    ++index;
  }
  auto* watching = new SettingsSection(t(WT::NowWatching), sessionRows, t(WT::WatchingDescription));
  watching->setObjectName(QStringLiteral("web-playback-sessions"));
  column->addWidget(watching);
  column->addStretch(1);

  // Fills in texts, checked and enabled states before the focus code below asks whether a control
  // is enabled.
  refresh();
  list->addChild(content_);
  broadcastTheme(content_);
  if (!focusName.isEmpty()) {
    // The control of the same name takes the focus. If it no longer exists, as the copy button
    // after a stop, or is disabled, the enable switch is used instead.
    QWidget* again = content_->findChild<QWidget*>(focusName);
    if (!again || !again->isEnabled()) again = c.toggle;
    if (again && again->isVisible()) again->setFocus(Qt::OtherFocusReason);
  }
  // Retired last, after the focus has moved to the new rows.
  if (old) retireWidget(old);
}

}  // namespace cdl
