/*
 * Hosts a PlayerPage in a window of its own and brings it from creation to playback and closing.
 * Three things may arrive in any order: the first drawn frame, the window's arguments and the
 * loaded playback engine. Each calls start(), which moves on as far as the flags allow, first
 * showing the window and then playing. Calls from the main window come in through the facility's
 * handler, and the various close requests meet in one sequence that stops playback before asking
 * the host to close. Coroutines here outlive their caller, so they check a QPointer to the page
 * after waiting.
 */
#include "app/player_window/player_window_page.h"

#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>

#include "app/cinderlux_app.h"
#include "app/player_window/player_windows.h"
#include "app/program_sources.h"
#include "capabilities/media_processing/media_processing_service.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"
#include "features/player/adapters/player_assistant.h"
#include "features/player/adapters/player_engines.h"
#include "features/settings/app_theme_controller.h"
#include "platform/channels/window_processes.h"
#include "platform/engine/engine.h"

namespace cdl {

namespace {

const QString kPlayerWindowChannelName = QStringLiteral("cinderlux/player_window");

// Null without a running engine; the constructor and closeSequence() then skip the channel work.
platform::BinaryMessenger* engineMessenger(bool fromHost) {
  auto* engine = platform::Engine::current();
  if (!engine) return nullptr;
  return fromHost ? engine->hostMessenger() : engine->messenger();
}

// The window's own library service. Only the main window recovers what an earlier run left
// unfinished: here that would mark the main window's running work as interrupted.
QCoro::Task<std::unique_ptr<LibraryService>> openPlayerWindowLibrary() {
  LibraryService::OpenOptions options;
  options.recoverInterrupted = false;
  QCoro::Task<std::unique_ptr<LibraryService>> opening = LibraryService::open(options);
  co_return co_await std::move(opening);
}

// A missing or non-object "ref" gives a default reference instead of an error.
ResourceRef playerWindowRef(const Json& arguments) {
  if (arguments.contains("ref") && arguments["ref"].is_object())
    return ResourceRef::fromJson(arguments["ref"]);
  return {};
}

SourceSelection playerWindowSelection(const Json& arguments) {
  SourceSelection selection;
  const QString uri = jsonString(arguments, "uri").value_or(QString());
  // Played from the address alone: the main window keeps the stream that owns the resources.
  selection.stream = PlayableStream::create(QUrl(uri, QUrl::StrictMode));
  selection.ref = playerWindowRef(arguments);
  selection.name = jsonString(arguments, "name").value_or(QString());
  return selection;
}

}  // namespace

PlayerWindowPage::PlayerWindowPage(Json arguments, QWidget* parent)
    : PlayerWindowPage(std::move(arguments), Options{}, parent) {}

PlayerWindowPage::PlayerWindowPage(Json arguments, Options options, QWidget* parent)
    : QWidget(parent), arguments_(std::move(arguments)), options_(std::move(options)) {
  setObjectName(QStringLiteral("player-window-page"));
  // With argumentsLater set, start() holds back until addArguments() delivers the rest.
  hasArguments_ = !options_.argumentsLater;
  if (!options_.appearance) options_.appearance = &AppThemeController::forWindow();
  adoptLanguage(arguments_);
  // Whatever the caller left null falls back to the process-wide object. This must precede the
  // handler registration below, which uses these members.
  if (!options_.facility) options_.facility = platform::MultiWindow::instance();
  if (!options_.toHost) options_.toHost = engineMessenger(false);
  if (!options_.fromHost) options_.fromHost = engineMessenger(true);

  if (options_.fromHost) {
    platform::MethodChannel channel(kPlayerWindowChannelName, options_.fromHost);
    channel.setMethodCallHandler(
        [self = QPointer(this)](const platform::MethodCall& call,
                                std::shared_ptr<platform::MethodResult> result) {
          // The reply does not wait for the close: runCloseSequence() only detaches it, and
          // success is answered even when the page has gone.
          if (call.method == QStringLiteral("windowClosing") && self) self->runCloseSequence();
          result->success();
        });
  }
  if (auto* facility = options_.facility) {
    // The main window closing, or gone: stop (saving progress) and close.
    connect(facility, &platform::MultiWindow::closeRequested, this,
            &PlayerWindowPage::runCloseSequence);
    if (auto* child = qobject_cast<platform::ChildMultiWindow*>(facility)) {
      connect(child, &platform::ChildMultiWindow::ownerGone, this,
              &PlayerWindowPage::runCloseSequence);
    }
  }

  player::PlayerPage::Options page;
  skipStore_ = SeasonSkipService::overRoot(MediaProcessingService::defaultRoot);
  // The player page gets a bare pointer while this object keeps ownership, which is why the
  // destructor deletes the page first.
  page.skipStore = skipStore_.get();
  page.showBackButton = false;
  page.active = true;
  page.toHost = options_.toHost;
  page.fromHost = options_.fromHost;
  page.onExit = [self = QPointer(this)] {
    if (self) self->runCloseSequence();
  };
  page.makeSources = [] { return makeProgramSourceManager(); };
  if (options_.tunePage) options_.tunePage(page);
  // Ahead of any adjustment the caller made to the controller.
  auto tuned = page.tuneController;
  // A shared copy rather than this, so that the controller's options hold the path object alive
  // independently of the window page.
  std::shared_ptr<HostStreamPath> streamPath = streamPath_;
  page.tuneController = [tuned, streamPath](player::PlayerController::Options& controller) {
    controller.openLibrary = openPlayerWindowLibrary;
    // This window's sources hold no lease of the stream: the main window's does.
    controller.transport = streamPath;
    // The caller's adjustment runs last and can therefore replace the library opener and the
    // transport set above.
    if (tuned) tuned(controller);
  };
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  page_ = new player::PlayerPage(std::move(page), this);
  layout->addWidget(page_);
  // Whatever gives this page the focus (the window's content when it shows) gives it the player.
  setFocusProxy(page_);

  if (auto* engine = platform::Engine::current(); engine && !options_.tunePage) {
    engine->setNextFrameCallback([self = QPointer(this)] {
      if (self) self->frameDrawn();
    });
  } else {
    // With no engine, or with a page tuned by the caller, the next turn of the event loop stands
    // in for the first frame; otherwise start() would never get past drawn_.
    QTimer::singleShot(0, this, &PlayerWindowPage::frameDrawn);
  }
}

void PlayerWindowPage::adoptLanguage(const Json& members) {
  if (const auto language = jsonString(members, "language"))
    options_.appearance->adoptLanguage(*language);
}

void PlayerWindowPage::addArguments(const Json& members) {
  // Members that arrive later replace earlier ones of the same name and leave the others as they
  // were. The merge comes before start(), because showSteps() and startSteps() read arguments_.
  for (auto it = members.begin(); it != members.end(); ++it) arguments_[it.key()] = it.value();
  adoptLanguage(members);
  hasArguments_ = true;
  start();
}

QCoro::Task<void> PlayerWindowPage::prepare() {
  QPointer self(this);
  if (!page_) co_return;
  player::warmUpVideoOutput(options_.aheadOfTime);
  // A window started when asked for is here while libmpv still loads: the engine is made once it
  // is open, and the UI thread keeps drawing meanwhile.
  QCoro::Task<void> loading =
      options_.enginesLoaded ? options_.enginesLoaded() : player::playbackEnginesLoaded();
  // Holds back playback, but not showing, until the engine library is open. It is cleared before
  // prepareVideo(), so from then on a start() from elsewhere may begin playing without waiting for
  // that step.
  preparing_ = true;
  co_await std::move(loading);
  if (!self) co_return;
  preparing_ = false;
  if (page_ && !stopping_) {
    QCoro::Task<void> preparing = page_->prepareVideo();
    co_await std::move(preparing);
  }
  // Picks up a start that was turned away while preparing_ was set; if playback has already begun,
  // started_ makes this do nothing.
  if (self) start();
}

void PlayerWindowPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  takeFocus();
}

void PlayerWindowPage::takeFocus() {
  // The keyboard works at once in a new window: no click first (which would also toggle pause).
  QWidget* focused = QApplication::focusWidget();
  // Focus already inside the player page stays where it is, so calling this repeatedly does not
  // pull it away from one of the page's controls.
  if (page_ && (!focused || !page_->isAncestorOf(focused)))
    page_->setFocus(Qt::ActiveWindowFocusReason);
}

void PlayerWindowPage::frameDrawn() {
  drawn_ = true;
  start();
}

PlayerWindowPage::~PlayerWindowPage() {
  delete page_;  // before the skip store it reads from
  // Both handlers are cleared because the messenger and the facility are not owned here and may go
  // on receiving calls.
  if (options_.fromHost)
    platform::MethodChannel(kPlayerWindowChannelName, options_.fromHost).setMethodCallHandler({});
  if (options_.facility) options_.facility->setMethodHandler({});
}

namespace {

// Runs one assistant command in the window's page; a refusal travels as its code.
QCoro::Task<void> answerAssistantControl(QPointer<player::PlayerPage> page, QString command,
                                         QVariantMap arguments,
                                         std::shared_ptr<platform::MethodResult> result) {
  if (!page) {
    result->error(QStringLiteral("staleSession"), QStringLiteral("The player has gone."));
    co_return;
  }
  QCoro::Task<QVariantMap> running = page->assistantControl(command, arguments);
  QVariantMap snapshot;
  std::exception_ptr failure;
  try {
    snapshot = co_await std::move(running);
  } catch (...) {
    // The failure is carried out of the handler and sorted by type below: a PlayerAssistantError
    // answers its own code, another std::exception answers "error" with its text.
    failure = std::current_exception();
  }
  if (!failure) {
    result->success(snapshot);
    co_return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const player::PlayerAssistantError& e) {
    result->error(e.code(), e.code());
  } catch (const std::exception& e) {
    result->error(QStringLiteral("error"), QString::fromUtf8(e.what()));
  }
}

}  // namespace

// Safe to call at any time, since each call takes at most the next step that is due. Say the frame
// is drawn first: that call returns, as there are no arguments yet. addArguments() then launches
// showSteps(), whose end calls back here; if preparing_ is still set that call returns too, and
// the one at the end of prepare() starts playback.
void PlayerWindowPage::start() {
  if (!drawn_ || !hasArguments_ || stopping_) return;
  // The window shows once it has drawn and has its members, while its engine may still prepare:
  // it is on screen while libmpv loads instead of after.
  if (!showing_) {
    // Set before launching: without a facility showSteps() has nothing to wait for and may
    // re-enter start() before detach() returns. The same order protects started_ below.
    showing_ = true;
    detach(showSteps(), QStringLiteral("Player window show"));
    return;
  }
  if (started_ || !shown_ || preparing_) return;
  started_ = true;
  detach(startSteps(), QStringLiteral("Player window start"));
}

QCoro::Task<void> PlayerWindowPage::showSteps() {
  QPointer self(this);
  const auto remote = arguments_.find("remotePath");
  // Reported before playback so that the controller's transport can already answer. Only a JSON
  // boolean counts; a missing member or a string such as "true" leaves the path unknown, and
  // selectedPath() then returns nothing.
  streamPath_->report(playerWindowRef(arguments_).instance,
                      remote != arguments_.end() && remote->is_boolean()
                          ? std::optional<bool>(remote->get<bool>())
                          : std::nullopt);
  auto* facility = options_.facility;
  if (facility) {
    QCoro::Task<qint64> asking = facility->currentWindowId();
    const qint64 id = co_await std::move(asking);
    if (!self) co_return;
    // Installed before the window is shown, so that calls are answered from the moment it appears.
    // The handler holds a QPointer and answers staleSession once the page is gone.
    facility->setMethodHandler([self](qint64, const platform::MethodCall& call,
                                      std::shared_ptr<platform::MethodResult> result) {
      if (!self) {
        result->error(QStringLiteral("staleSession"), QStringLiteral("The player has gone."));
        return;
      }
      self->handleWindowCall(call, std::move(result));
    });
    QCoro::Task<void> showing = facility->showWindow(id);
    co_await std::move(showing);
    if (!self) co_return;
  }
  takeFocus();
  shown_ = true;
  start();
}

QCoro::Task<void> PlayerWindowPage::startSteps() {
  SourceSelection selection = playerWindowSelection(arguments_);
  // Closing may have begun since start() was scheduled; the selection is then dropped and no start
  // is reported.
  if (!page_ || stopping_) co_return;
  takeFocus();
  // Told before playSelection() is awaited: it means that playback is being attempted, not that it
  // succeeded.
  if (options_.facility) options_.facility->reportStarted();
  Q_EMIT started();
  QCoro::Task<void> playing = page_->playSelection(std::move(selection));
  co_await std::move(playing);
}

// The stream path and language calls come before the stopping check and succeed even while the
// window closes. The assistant calls need a live player and are refused from then on; an unknown
// method gets notImplemented only while the player still runs.
void PlayerWindowPage::handleWindowCall(const platform::MethodCall& call,
                                        std::shared_ptr<platform::MethodResult> result) {
  if (call.method == kStreamPathMethod) {
    const QVariant remote = call.arguments.toMap().value(QStringLiteral("remote"));
    // Only the path changes and the instance reported earlier stays. Any other type is ignored,
    // though the call still succeeds.
    if (remote.typeId() == QMetaType::Bool)
      streamPath_->report(streamPath_->instance(), remote.toBool());
    result->success();
    return;
  }
  if (call.method == kUiLanguageMethod) {
    const QString language = call.arguments.toMap().value(QStringLiteral("language")).toString();
    if (!language.isEmpty()) options_.appearance->adoptLanguage(language);
    result->success();
    return;
  }
  if (!page_ || stopping_) {
    result->error(QStringLiteral("staleSession"), QStringLiteral("The player is stopping."));
    return;
  }
  if (call.method == kAssistantSnapshotMethod) {
    result->success(page_->assistantSnapshot());
    return;
  }
  if (call.method == kAssistantControlMethod) {
    const QVariantMap arguments = call.arguments.toMap();
    detach(answerAssistantControl(page_, arguments.value(QStringLiteral("command")).toString(),
                                  arguments.value(QStringLiteral("arguments")).toMap(),
                                  std::move(result)),
           QStringLiteral("Assistant control"));
    return;
  }
  result->notImplemented();
}

void PlayerWindowPage::runCloseSequence() {
  detach(closeSequence(), QStringLiteral("Player window close"));
}

QCoro::Task<void> PlayerWindowPage::stopStep() {
  if (stopping_) co_return;
  // Never reset. If the host then fails to close the window, start() stays blocked, assistant
  // calls still get staleSession, and a second close attempt skips straight to the host request.
  stopping_ = true;
  if (!page_) co_return;
  QCoro::Task<bool> stopping = page_->stopPlayback();
  co_await std::move(stopping);  // its answer is not looked at: the window closes regardless
}

QCoro::Task<void> PlayerWindowPage::closeSequence() {
  QPointer self(this);
  if (closing_) co_return;
  // The host, the facility, the lost owner and the page's own exit can each ask to close,
  // sometimes together; a request made while one is running is dropped.
  closing_ = true;
  QCoro::Task<void> stopping = stopStep();
  co_await std::move(stopping);
  // The page may have been destroyed while playback stopped, so no member is touched before this
  // check.
  if (!self) co_return;
  auto* toHost = options_.toHost;
  if (toHost) {
    platform::MethodChannel channel(kPlayerWindowChannelName, toHost);
    QCoro::Task<QVariant> closing = channel.invokeMethod(QStringLiteral("close"));
    try {
      co_await std::move(closing);
    } catch (const std::exception& e) {
      // The window stays open; the user may close it again.
      CDL_WARN("player-window") << "The window could not close:" << e.what();
    }
  }
  // Cleared whether or not the host closed the window, so that a later request can ask again.
  if (self) closing_ = false;
}

CinderluxApp* playerWindowRoot(PlayerWindowPage* page) {
  auto* root = new CinderluxApp(&AppThemeController::forWindow(), page);
  // Completes the focus chain: focus given to the root goes to the window page, and through that
  // page's own proxy to the player.
  root->setFocusProxy(page);
  return root;
}

}  // namespace cdl
