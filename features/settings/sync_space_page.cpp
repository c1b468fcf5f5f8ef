/*
 * Runs the steps for setting up a sync space as pages that each hand back a yes or no. An entry
 * point creates a page and pushes it, then waits on a future that the page's destructor completes,
 * so leaving by any route ends the wait. On the setup page a click goes through _run, which blocks
 * further steps, awaits the chosen action and then either finishes the page or makes it usable
 * again. Pages can be destroyed during a wait, so code checks a guarded pointer before it touches
 * members afterwards.
 */
#include "features/settings/sync_space_page.h"

#include <QAccessible>
#include <QPromise>
#include <QVBoxLayout>

#include "capabilities/space/space_model.h"
#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "features/settings/sync_space_widgets.h"
#include "l10n/sync_space_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/content_state.h"
#include "ui/components/follow_language.h"
#include "ui/components/settings_section.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

namespace {

using ST = SyncSpaceText;

// Pushes a step page and completes with its result once it has left its navigator.
QCoro::Task<bool> openSyncStepPage(QWidget* context, SyncSpaceStepPage* page, QString route) {
  // Without a navigator nobody would take ownership of the page, so it is deleted here. The signal
  // from its destructor then reaches no one, and the caller gets false.
  AppNavigator* navigator = AppNavigator::of(context);
  if (!navigator) {
    delete page;
    co_return false;
  }
  // A promise outside the page carries the result: the page is gone when it arrives.
  auto closed = std::make_shared<QPromise<bool>>();
  closed->start();
  QFuture<bool> done = closed->future();
  // Connected before the push, so the signal cannot be missed. It comes from the page's destructor
  // and so fires once, which matters because the promise is finished in the handler. The handler's
  // copy of the pointer keeps the promise alive until then.
  QObject::connect(page, &SyncSpaceStepPage::closed, [closed](bool result) {
    closed->addResult(result);
    closed->finish();
  });
  navigator->push(page, route);
  QCoro::Task<bool> waiting = awaitFuture(done);
  const bool result = co_await std::move(waiting);  // g++ 12: see docs/ARCHITECTURE.md
  co_return result;
}

}  // namespace

// ---- the step page -----------------------------------------------------------------------------

SyncSpaceStepPage::SyncSpaceStepPage(LocalizedText title, QString pageType,
                                     std::shared_ptr<SpaceModel> space, QWidget* parent)
    : AppPage(std::move(title), new SettingsListView, PageContextData{std::move(pageType)}, {},
              true, parent),
      space_(std::move(space)) {
  // A language change before the first build has nothing to replace, hence the check on content_.
  followLanguage(this, [this] {
    if (content_) rebuild();
  });
}

// Emitting here covers every way of leaving, including a plain back step, in which case result_
// still has its initial value. Subclass members are already destroyed at this point, so receivers
// must use nothing but the result.
SyncSpaceStepPage::~SyncSpaceStepPage() { Q_EMIT closed(result_); }

// True while the page is on its navigator, whether it can be popped or is the top entry. A
// finished page counts as gone at once, even if its widget still exists, so that late results of a
// step are dropped.
bool SyncSpaceStepPage::shown() const {
  if (finished_) return false;
  AppNavigator* navigator = AppNavigator::of(this);
  if (!navigator) return false;
  return navigator->canPopPage(this) || (navigator->top() && navigator->top()->page == this);
}

void SyncSpaceStepPage::finish(bool result) {
  if (finished_) return;
  // Has to be read before finished_ is set, because shown() gives false from then on and the page
  // would never be popped.
  const bool wasShown = shown();
  result_ = result;
  finished_ = true;
  AppNavigator* navigator = AppNavigator::of(this);
  // Pops only from the top, so that a page lying above this one is not closed by mistake. The
  // result is kept either way and goes out when this page is destroyed.
  if (wasShown && navigator && navigator->top() && navigator->top()->page == this)
    navigator->maybePop();
}

void SyncSpaceStepPage::rebuild() {
  auto* list = static_cast<SettingsListView*>(body());
  QWidget* old = content_;
  content_ = new QWidget;
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  build(column);
  list->addChild(content_);
  broadcastTheme(content_);
  // A rebuild can start inside the click handler of a button in the old content, since _run calls
  // it before its first wait. The old widgets are therefore retired and not deleted directly, and
  // only once the new content is in place.
  if (old) retireWidget(old);
  Q_EMIT rebuilt();
}

// ---- setup -------------------------------------------------------------------------------------

SyncSpaceSetupPage::SyncSpaceSetupPage(std::shared_ptr<SpaceModel> space, SpaceSetupSignIn signIn,
                                       QWidget* parent)
    : SyncSpaceStepPage([](const QWidget* w) { return syncSpaceText(w, ST::SetupTitle); },
                        QStringLiteral("sync_space_setup"), std::move(space), parent),
      signIn_(std::move(signIn)) {
  setObjectName(QStringLiteral("SyncSpaceSetupPage"));
  // The first build is made here and not in the base constructor, where a virtual call would not
  // reach this class's build().
  rebuild();
}

SyncSpaceSetupPage::~SyncSpaceSetupPage() = default;

void SyncSpaceSetupPage::build(QVBoxLayout* column) {
  auto t = [this](ST id) { return syncSpaceText(this, id); };
  column->addWidget(
      syncSpaceLabel(t(ST::SetupIntro), AppTextRole::P, QStringLiteral("sync-space-setup-intro")));
  if (busy_) {
    auto* bar = new AppProgressBar;
    bar->setObjectName(QStringLiteral("sync-space-busy"));
    column->addWidget(bar);
    // Steps that set no text of their own, such as joining or recovering, show the general loading
    // text.
    auto* message = syncSpaceLabel(progress_.value_or(t(ST::Loading)), AppTextRole::Muted,
                                   QStringLiteral("sync-space-progress"));
    column->addWidget(message);
    // Read out as it changes.
    QAccessibleEvent announce(message, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&announce);
  }
  if (failed_) column->addWidget(syncSpaceFailure(this, ST::CreateFailure));

  // One row of the setup choices. The key names the button, and with "-row" added also its row:
  // "sync-space-join" and "sync-space-join-row".
  struct Way {
    ST title;
    std::optional<ST> description;
    AppButtonVariant variant;
    const char* key;
    QCoro::Task<bool> (SyncSpaceSetupPage::*action)();
  };
  const Way ways[] = {
      {ST::CreateSpace, ST::CreateDescription, AppButtonVariant::Primary, "sync-space-create",
       &SyncSpaceSetupPage::create},
      {ST::JoinNewDevice, ST::JoinDescription, AppButtonVariant::Outline, "sync-space-join",
       &SyncSpaceSetupPage::join},
      {ST::RecoverWithKey, std::nullopt, AppButtonVariant::Outline, "sync-space-recover",
       &SyncSpaceSetupPage::recover},
      {ST::UseEmail, std::nullopt, AppButtonVariant::Link, "sync-space-email",
       &SyncSpaceSetupPage::signInWithEmail},
  };
  QList<QWidget*> rows;
  for (const Way& way : ways) {
    auto* button = syncSpaceButton(t(way.title), way.variant, QString::fromLatin1(way.key));
    button->setEnabled(!busy_);
    // Copied out of the table because the table is local to this function and gone by the time of
    // a click.
    const auto action = way.action;
    connect(button, &QAbstractButton::clicked, this, [this, action] {
      detach(_run([this, action] { return (this->*action)(); }),
             QStringLiteral("sync space setup"));
    });
    SettingsRow::Options options;
    if (way.description) options.description = t(*way.description);
    options.trailing = button;
    options.stacked = true;
    auto* row = new SettingsRow(t(way.title), options);
    row->setObjectName(QString::fromLatin1(way.key) + QStringLiteral("-row"));
    rows << row;
  }
  auto* section = new SettingsSection(t(ST::SetupTitle), rows);
  section->setObjectName(QStringLiteral("sync-space-ways"));
  column->addWidget(section);
}

// Runs one step at a time; a call while another is busy does nothing. The action is taken by
// value, so it lives in this coroutine for as long as the step it started.
QCoro::Task<void> SyncSpaceSetupPage::_run(std::function<QCoro::Task<bool>()> action) {
  if (busy_) co_return;
  busy_ = true;
  failed_ = false;
  rebuild();
  // The page may be destroyed while the step runs. The outcome is therefore held in locals, and
  // members are touched again only after the check below.
  QPointer<SyncSpaceSetupPage> self(this);
  bool reached = false;
  bool failed = false;
  QCoro::Task<bool> acting = action();
  try {
    reached = co_await std::move(acting);
  } catch (...) {
    failed = true;
    CDL_WARN("sync") << "A space setup step failed:"
                     << SpaceModel::failureCode(std::current_exception());
  }
  if (!self || !self->shown()) co_return;
  if (reached) {
    finish(true);
    co_return;
  }
  // A step that returns false without an exception, such as a cancelled one, brings the buttons
  // back without a failure message.
  if (failed) failed_ = true;
  busy_ = false;
  progress_.reset();
  rebuild();
}

QCoro::Task<bool> SyncSpaceSetupPage::create() {
  QPointer<SyncSpaceSetupPage> self(this);
  // The key is kept in the page, so a retry after a failed preparation goes straight on with the
  // space already made. Calling createSpace() again would make a second one.
  if (!createdKey_) {
    progress_ = syncSpaceText(this, ST::Creating);
    rebuild();
    QCoro::Task<QString> creating = space_->createSpace();
    const QString created = co_await std::move(creating);
    if (!self) co_return false;
    createdKey_ = created;
  }
  if (!shown()) co_return false;
  progress_ = syncSpaceText(this, ST::Preparing);
  rebuild();
  // Key and model are copied to locals, which survive the wait below even if the page and its
  // members do not.
  const QString key = *createdKey_;
  std::shared_ptr<SpaceModel> space = space_;
  QCoro::Task<void> preparing = space->prepareCreatedSpace(key);
  co_await std::move(preparing);
  if (!self || !self->shown()) co_return false;
  busy_ = false;
  progress_.reset();
  rebuild();
  // The step counts as done only after the recovery key has been shown; _run then closes the setup
  // page with true.
  QCoro::Task<void> showing = showSyncRecoveryKey(this, space, key);
  co_await std::move(showing);
  co_return true;
}

QCoro::Task<bool> SyncSpaceSetupPage::join() {
  QCoro::Task<bool> joining = openSpaceJoin(this, space_, false);
  const bool joined = co_await std::move(joining);
  co_return joined;
}

QCoro::Task<bool> SyncSpaceSetupPage::recover() {
  QCoro::Task<bool> recovering = recoverSyncSpace(this, space_, false);
  const bool recovered = co_await std::move(recovering);
  co_return recovered;
}

QCoro::Task<bool> SyncSpaceSetupPage::signInWithEmail() {
  // Without a sign-in callback the choice ends like a cancelled step, with no error shown.
  if (!signIn_) co_return false;
  // A local copy keeps the callback alive while its coroutine runs, even if the page goes away
  // during sign-in.
  SpaceSetupSignIn signIn = signIn_;
  QCoro::Task<bool> signing = signIn(this);
  const bool signedIn = co_await std::move(signing);
  co_return signedIn;
}

// ---- entry points ------------------------------------------------------------------------------

QCoro::Task<bool> openSpaceSetup(QWidget* context, std::shared_ptr<SpaceModel> space,
                                 SpaceSetupSignIn signIn) {
  // The page has no parent yet; openSyncStepPage either hands it to the navigator or deletes it.
  auto* page = new SyncSpaceSetupPage(std::move(space), std::move(signIn));
  QCoro::Task<bool> opening = openSyncStepPage(context, page, QStringLiteral("SyncSpaceSetupPage"));
  const bool result = co_await std::move(opening);
  co_return result;
}

QCoro::Task<bool> openSpaceJoin(QWidget* context, std::shared_ptr<SpaceModel> space, bool keyOnly) {
  auto* page = new SyncSpaceJoinPage(std::move(space), keyOnly);
  QCoro::Task<bool> opening = openSyncStepPage(context, page, QStringLiteral("SyncSpaceJoinPage"));
  const bool result = co_await std::move(opening);
  co_return result;
}

QCoro::Task<void> openSpaceApprove(QWidget* context, std::shared_ptr<SpaceModel> space,
                                   SpaceGroupPicker pickGroup) {
  auto* page = new SyncSpaceApprovePage(std::move(space), std::move(pickGroup));
  QCoro::Task<bool> opening =
      openSyncStepPage(context, page, QStringLiteral("SyncSpaceApprovePage"));
  // The result is dropped: the caller learns only that the page has gone, not how it ended.
  co_await std::move(opening);
}

}  // namespace cdl
