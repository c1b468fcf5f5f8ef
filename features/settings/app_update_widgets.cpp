/*
 * Shows the state of the update service in two places, a settings row and a home banner, and opens
 * a release's download page. Neither widget keeps a copy of the release: each throws its content
 * away and rebuilds it from the service whenever changed() fires. Clicks start detached coroutines
 * or call the service directly, and what they change comes back through another rebuild, or as a
 * toast when the page could not be opened. A widget can be destroyed while such a coroutine is
 * suspended, so the coroutines hold it through a QPointer and test that before touching it again.
 */
#include "features/settings/app_update_widgets.h"

#include <QCoroProcess>
#include <QHBoxLayout>
#include <QProcess>
#include <QTimer>
#include <QVBoxLayout>

#include "core/async/detach.h"
#include "l10n/ui_texts.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_switch.h"
#include "ui/components/app_toast.h"
#include "ui/components/follow_language.h"
#include "ui/components/settings_section.h"

namespace cdl {

// Takes the address by value because the coroutine can outlive the caller's expression. On Windows
// and macOS the answer is that of QDesktopServices; elsewhere it comes from the exit of xdg-open.
QCoro::Task<bool> openWithSystem(QUrl url) {
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
  co_return QDesktopServices::openUrl(url);
#else
  // xdg-open answers whether a handler took the address.
  QProcess process;
  process.setProgram(QStringLiteral("xdg-open"));
  // The address goes over as one percent-encoded argument with no shell in between, so characters
  // such as & or spaces need no quoting.
  process.setArguments({url.toString(QUrl::FullyEncoded)});
  process.start();
  // A missing program fails at once; a found one starts within moments.
  if (!process.waitForStarted(2000)) co_return false;
  auto running = qCoro(process);
  // Suspends without blocking the interface. If xdg-open is still running after 30 seconds, the
  // wait yields false and the page counts as not opened.
  const bool finished = co_await running.waitForFinished(30000);
  // The exit code means something only after a normal exit, so a crash is ruled out before the
  // code is compared with 0.
  co_return finished&& process.exitStatus() == QProcess::NormalExit&& process.exitCode() == 0;
#endif
}

namespace {

// A function-local static is set up at its first use, and returning a reference lets setUrlOpener
// assign to the same object that openRelease calls.
UrlOpener& urlOpener() {
  static UrlOpener opener = openWithSystem;
  return opener;
}

}  // namespace

// An empty function brings back the system's opener, so openRelease does not end up calling an
// empty std::function.
void setUrlOpener(UrlOpener opener) { urlOpener() = opener ? std::move(opener) : openWithSystem; }

QCoro::Task<void> openRelease(QWidget* context, AppRelease release) {
  // Opening can take many seconds. If the widget is gone by then, the guard is null and the toast
  // is dropped.
  QPointer<QWidget> guard(context);
  QCoro::Task<bool> opening = urlOpener()(release.downloadPage);
  bool opened = false;
  try {
    opened = co_await std::move(opening);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    // An opener that throws while it is awaited is treated like one that answered false, so the
    // user gets the same toast.
    opened = false;
  }
  if (!opened && guard)
    showAppToast(guard, uiText(guard, UiText::UpdateOpenFailed), FeedbackKind::Error);
}

// --- settings ----------------------------------------------------------------------------------

AppUpdateSettings::AppUpdateSettings(AppUpdateService* service, QWidget* parent)
    : QWidget(parent), service_(service) {
  setObjectName(QStringLiteral("app-update-settings"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (service_) connect(service_, &AppUpdateService::changed, this, &AppUpdateSettings::rebuild);
  rebuild();
  // The texts are fixed when the child widgets are made, so a change of language needs a full
  // rebuild.
  followLanguage(this, [this] { rebuild(); });
}

void AppUpdateSettings::rebuild() {
  if (content_) {
    retireWidget(content_);
  }
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  const bool checking = service_ && service_->checking();
  const std::optional<AppRelease> release =
      service_ ? service_->available() : std::optional<AppRelease>();
  // The order matters: a running check hides the last outcome, and that outcome hides a known
  // release. After v1.2.0 was found and a later check failed, this text reports the failure while
  // the release row below still offers v1.2.0. An outcome of available matches none of the result
  // branches and reaches the last one.
  QString description;
  if (checking)
    description = uiText(this, UiText::Checking);
  else if (result_ == UpdateCheckResult::failed)
    description = uiText(this, UiText::UpdateCheckFailed);
  else if (result_ == UpdateCheckResult::unconfigured)
    description = uiText(this, UiText::UpdateNotConfigured);
  else if (result_ == UpdateCheckResult::current)
    description = uiText(this, UiText::UpdateLatest);
  else if (release)
    description = uiText(this, UiText::UpdateAvailable).arg(release->tag);
  // Every rebuild makes a new button and new rows, so a pointer taken from checkButton() or
  // checkRow() earlier must not be kept across a change of the service.
  checkButton_ = new AppButton(uiText(this, checking ? UiText::Checking : UiText::CheckForUpdates),
                               AppButtonVariant::Outline);
  checkButton_->setObjectName(QStringLiteral("check-app-update"));
  checkButton_->setButtonHeight(36);
  // Disabled during a check so that a second click cannot start another, and disabled for good
  // when there is no service.
  checkButton_->setEnabled(!checking && service_);
  connect(checkButton_, &QAbstractButton::clicked, this,
          [this] { detach(check(), QStringLiteral("update check")); });
  SettingsRow::Options o;
  o.description = description;
  o.trailing = checkButton_;
  checkRow_ = new SettingsRow(uiText(this, UiText::CheckForUpdates), o);
  checkRow_->setObjectName(QStringLiteral("app-update-check-row"));
  column->addWidget(checkRow_);
  // The old row went away with the retired content. Without the reset, releaseRow() would still
  // hand it out when no release is known.
  releaseRow_ = nullptr;
  if (release) {
    auto* view = new AppButton(uiText(this, UiText::ViewUpdate), AppButtonVariant::Primary);
    view->setObjectName(QStringLiteral("view-app-update"));
    view->setButtonHeight(36);
    // The click comes long after this method has returned, so the handler needs its own copy of
    // the release.
    const AppRelease r = *release;
    connect(view, &QAbstractButton::clicked, this,
            [this, r] { detach(openRelease(this, r), QStringLiteral("update page")); });
    SettingsRow::Options ro;
    ro.trailing = view;
    releaseRow_ = new SettingsRow(uiText(this, UiText::UpdateAvailable).arg(r.tag), ro);
    releaseRow_->setObjectName(QStringLiteral("app-update-release-row"));
    auto* line = new QFrame(content_);
    line->setFixedHeight(1);
    line->setStyleSheet(
        QStringLiteral("background: %1;").arg(AppTheme::of(this).colors.border.name()));
    column->addWidget(line);
    column->addWidget(releaseRow_);
  }
  layout()->addWidget(content_);
  broadcastTheme(content_);
}

// Awaits the service and then shows the outcome. A rebuild set off by the service during the check
// still reads the previous result_, so the new one is stored first and followed by one more
// rebuild.
QCoro::Task<void> AppUpdateSettings::check() {
  QPointer<AppUpdateSettings> self(this);
  if (!service_) co_return;
  QCoro::Task<UpdateCheckResult> checking = service_->check(true);
  const UpdateCheckResult result = co_await std::move(checking);
  if (!self) co_return;
  self->result_ = result;
  self->rebuild();
}

// --- reminder ----------------------------------------------------------------------------------

AppUpdateReminder::AppUpdateReminder(AppUpdateService* service, bool active, QWidget* parent)
    : QWidget(parent), service_(service), active_(active) {
  setObjectName(QStringLiteral("app-update-reminder"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (service_) connect(service_, &AppUpdateService::changed, this, &AppUpdateReminder::rebuild);
  rebuild();
}

// Leaving early when nothing changes avoids replacing the banner and scheduling another mark for
// it.
void AppUpdateReminder::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  rebuild();
}

void AppUpdateReminder::rebuild() {
  if (banner_) {
    // "Later" and "Ignore this version" can lead here while their own button is still handling the
    // click, because the service answers them with changed(). The pointer is cleared at once, so
    // banner() is null on the early return below.
    retireWidget(banner_);
    banner_ = nullptr;
  }
  const std::optional<AppRelease> due = service_ ? service_->reminder() : std::nullopt;
  if (!due || !active_) {
    setVisible(false);
    return;
  }
  // The time of showing is stored once per tag, after this frame.
  QPointer<AppUpdateReminder> self(this);
  const QString tag = due->tag;
  // Marking makes the service emit changed(), which would enter this method again with the banner
  // half built, so it waits for the event loop. By then the widget may be gone or inactive, or the
  // service destroyed, and the reminder then stays unmarked.
  QTimer::singleShot(0, this, [self, tag] {
    if (self && self->active_ && self->service_) self->service_->markReminded(tag);
  });
  auto* actions = new QWidget;
  auto* flow = new FlowLayout(actions, 8, 8);
  auto* view = new AppButton(uiText(this, UiText::ViewUpdate), AppButtonVariant::Primary);
  view->setObjectName(QStringLiteral("reminder-view-update"));
  auto* later = new AppButton(uiText(this, UiText::Later), AppButtonVariant::Ghost);
  later->setObjectName(QStringLiteral("reminder-later"));
  auto* ignore = new AppButton(uiText(this, UiText::IgnoreThisVersion), AppButtonVariant::Ghost);
  ignore->setObjectName(QStringLiteral("reminder-ignore"));
  for (AppButton* b : {view, later, ignore}) {
    b->setButtonHeight(36);
    flow->addWidget(b);
  }
  const AppRelease release = *due;
  connect(view, &QAbstractButton::clicked, this,
          [this, release] { detach(openRelease(this, release), QStringLiteral("update page")); });
  // The handlers hold a guarded pointer to the service, so a click after the service has been
  // destroyed does nothing.
  QPointer<AppUpdateService> service = service_;
  connect(later, &QAbstractButton::clicked, this, [service] {
    if (service) service->dismiss();
  });
  connect(ignore, &QAbstractButton::clicked, this, [service] {
    if (service) service->ignore();
  });
  auto* alert = new AppAlert(uiText(this, UiText::UpdateAvailable).arg(release.tag), {}, actions,
                             FeedbackKind::Info);
  alert->setObjectName(QStringLiteral("app-update-banner"));
  auto* holder = new QWidget(this);
  auto* margins = new QVBoxLayout(holder);
  margins->setContentsMargins(12, 12, 12, 12);
  margins->addWidget(alert);
  // The holder, not the alert, is remembered, so retiring the banner takes its 12-pixel margins
  // along with it.
  banner_ = holder;
  layout()->addWidget(holder);
  broadcastTheme(holder);
  setVisible(true);
}

}  // namespace cdl
