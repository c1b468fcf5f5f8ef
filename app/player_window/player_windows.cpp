/*
 * Runs the main window's side of its player windows: it opens one for a selection, watches it
 * until the facility no longer lists it, then releases its stream. Each opened window gets an
 * entry in watchers_, while current_ names the newest one, which snapshot() and control() address.
 * Because the coroutines may resume after this object is gone or current_ has moved on, they check
 * both before using members or accepting a reply. allGone is emitted once no window is watched and
 * no release is running, and closeAll() waits for that. Separate free functions take in analytics
 * events sent by the player windows.
 */
#include "app/player_window/player_windows.h"

#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QTimer>

#include "capabilities/sources/relay_transport_bridge.h"
#include "core/async/detach.h"
#include "core/async/signal_wait.h"
#include "core/util/json.h"
#include "core/util/logging.h"
#include "data/analytics/analytics_service.h"
#include "data/storage/server_environment.h"
#include "features/player/adapters/player_engines.h"
#include "features/settings/app_theme_controller.h"

namespace cdl {

using namespace std::chrono_literals;

namespace {

// One slot for the whole process, empty until initializeAnalyticsWindowBridge has learned the
// window id. Being a function's static, it is made at first use, whatever the order of static
// initialisation.
std::optional<qint64>& analyticsOwnerSlot() {
  static std::optional<qint64> owner;
  return owner;
}

const QString kStaleSessionCode = QStringLiteral("staleSession");
const QString kPlaybackNotReadyCode = QStringLiteral("playbackNotReady");
const QString kPlaybackRejectedCode = QStringLiteral("playbackRejected");

// The key is present but holds a null, so hasSession() answers false for this snapshot.
QVariantMap idleSnapshot() {
  return {{QStringLiteral("status"), QStringLiteral("idle")},
          {QStringLiteral("session_id"), QVariant::fromValue(nullptr)}};
}

// An absent key, an invalid variant and a null all count as having no session. Any other value
// counts as one, even an empty map.
bool hasSession(const QVariantMap& snapshot) {
  const auto it = snapshot.constFind(QStringLiteral("session_id"));
  if (it == snapshot.constEnd()) return false;
  const QVariant& value = *it;
  return value.isValid() && !value.isNull() && value.typeId() != QMetaType::Nullptr;
}

// These codes mean the window cannot answer yet. snapshot() passes them on to a caller that does
// not wait and tries again for one that does.
bool isWindowNotReadyCode(const QString& code) {
  return code == platform::kWindowChannelNotFound || code == platform::kWindowChannelUnregistered ||
         code == platform::kWindowNoHandler;
}

// Lets through strings, booleans and numbers. Lists, maps, byte arrays and nulls fall to the
// default and are dropped.
bool isAnalyticsValue(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
      return true;
    default:
      return false;
  }
}

// The members every player window of this main window gets, whatever it plays.
Json playerWindowCommonMembers() {
  // Nothing here may depend on a selection, because preparePlayerWindow sends these members before
  // there is one.
  Json args = Json::object();
  args["serverEnvironment"] = serverTargetName(ServerEnvironment::active()).toStdString();
  // Left out while the analytics bridge has not learned its window id. The id travels as a decimal
  // string, so 7 becomes "7".
  if (const auto owner = analyticsOwnerWindowId())
    args["analyticsOwner"] = QString::number(*owner).toStdString();
  return args;
}

// Reads the stream without a check, so the caller has to refuse a selection without one first, as
// open() does.
Json playerWindowArgumentObject(const SourceSelection& selection, const QString& language,
                                SourceRemoteTransport& transport) {
  // Only what is not secret goes on the child's command line; the facility carries the rest.
  Json args = playerWindowCommonMembers();
  // A window started ahead of time read the preference before any later switch.
  if (!language.isEmpty()) args["language"] = language.toStdString();
  args["uri"] = selection.stream->uri().toString(QUrl::FullyEncoded).toStdString();
  // A null name becomes a JSON null, while an empty one that is not null stays an empty string.
  if (selection.name.isNull()) {
    args["name"] = nullptr;
  } else {
    args["name"] = selection.name.toStdString();
  }
  // Either half of the reference is enough to send it, but the path lookup below needs the
  // instance. An unknown path leaves "remotePath" out altogether; a known one that is not local
  // gives true.
  if (!selection.ref.instance.isEmpty() || !selection.ref.id.isEmpty())
    args["ref"] = selection.ref.toJson();
  // The window plays this process's stream, so only this process knows its path.
  if (!selection.ref.instance.isEmpty())
    if (const auto path = transport.selectedPath(selection.ref.instance))
      args["remotePath"] = !path->local;
  return args;
}

void handleAnalyticsWindowCall(qint64 fromWindow, const platform::MethodCall& call,
                               std::shared_ptr<platform::MethodResult> result);

// A method call to a player window whose failure only leaves the window as it was (`kept`).
QCoro::Task<void> tellWindow(QPointer<platform::MultiWindow> facility, qint64 id, QString method,
                             QVariantMap call, QString kept) {
  if (!facility) co_return;
  // The window has five seconds to answer. A failure is logged and not retried, so the window
  // keeps its old value until the next change is sent.
  QCoro::Task<QVariant> telling = facility->invokeMethod(id, method, call, 5000ms);
  try {
    co_await std::move(telling);
  } catch (const std::exception& e) {
    CDL_WARN("player-window") << "A player window keeps its" << kept << e.what();
  }
}

QCoro::Task<void> captureWindowAnalytics(QString event, QVariantMap properties,
                                         std::shared_ptr<platform::MethodResult> result) {
  QCoro::Task<void> capturing = AnalyticsService::instance().capture(event, properties);
  try {
    co_await std::move(capturing);
  } catch (const std::exception& e) {
    CDL_WARN("player-window") << "An analytics event of a player window was dropped:" << e.what();
  }
  // Answered after the capture has ended, and with success even when it failed: a dropped event is
  // logged here and not reported to the player window.
  result->success();
}

// Each way through answers the result once: the checks answer at once, and an accepted event is
// answered by captureWindowAnalytics when its capture ends.
void handleAnalyticsWindowCall(qint64 fromWindow, const platform::MethodCall& call,
                               std::shared_ptr<platform::MethodResult> result) {
  if (call.method != kAnalyticsEventMethod) {
    result->notImplemented();
    return;
  }
  // Only the facility's own windows reach here; the main window takes events from nobody else.
  if (fromWindow == analyticsOwnerWindowId().value_or(-1)) {
    result->error(QStringLiteral("invalidSender"), QStringLiteral("Not a player window."));
    return;
  }
  if (call.arguments.typeId() != QMetaType::QVariantMap) {
    result->error(QStringLiteral("invalidArguments"), QStringLiteral("Expected a map."));
    return;
  }
  const QVariantMap args = call.arguments.toMap();
  const QVariant properties = args.value(QStringLiteral("properties"));
  // Missing properties are allowed and become an empty map. A value that is present must be a map,
  // so an explicit null is refused.
  if (properties.isValid() && properties.typeId() != QMetaType::QVariantMap) {
    result->error(QStringLiteral("invalidArguments"), QStringLiteral("Expected a map."));
    return;
  }
  const QString event = args.value(QStringLiteral("event")).toString();
  detach(captureWindowAnalytics(event, analyticsWindowProperties(properties.toMap()), result),
         QStringLiteral("Player window analytics"));
}

}  // namespace

// What is kept for one open window. The selection serves path changes and goes back to the opener
// if the window fails to start; the stream is released when the window goes. The two flags let one
// checkWindow run per window absorb further requests.
struct PlayerWindows::Watch {
  qint64 id = 0;
  SourceSelection selection;
  std::shared_ptr<PlayableStream> stream;
  bool checking = false;
  bool recheck = false;
};

PlayerWindows::PlayerWindows(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  if (!options_.facility) options_.facility = platform::MultiWindow::instance();
  appearance_ = options_.appearance ? options_.appearance : &AppThemeController::forWindow();
  toldLanguage_ = appearance_->language();
  connect(appearance_, &AppThemeController::changed, this, &PlayerWindows::followLanguage);
  if (!options_.transport) options_.transport = RelayTransportBridge::process();
  // The callback is held by the transport, not by this object, so it goes through a guarded
  // pointer.
  QPointer<PlayerWindows> self(this);
  pathSubscription_ = options_.transport->subscribePathChanges([self](const QString& instance) {
    if (self) self->followPath(instance);
  });
  if (auto* facility = options_.facility) {
    connect(facility, &platform::MultiWindow::windowsChanged, this, [this] {
      // The ids are copied first because checkWindow starts running inside this loop and may erase
      // entries from watchers_, which would invalidate an iterator over it.
      std::vector<qint64> ids;
      for (const auto& entry : watchers_) ids.push_back(entry.first);
      for (qint64 id : ids) detach(checkWindow(id), QStringLiteral("Player window watcher"));
    });
    connect(facility, &platform::MultiWindow::windowFailedToStart, this,
            &PlayerWindows::windowFailedToStart);
  }
}

PlayerWindows::PlayerWindows(QObject* parent) : PlayerWindows(Options{}, parent) {}

PlayerWindows::~PlayerWindows() {
  // The subscription is kept as the function that ends it.
  if (pathSubscription_) pathSubscription_();
}

void PlayerWindows::followLanguage() {
  // The signal also comes for changes that leave the language as it was; comparing with the last
  // one told keeps those from reaching the windows.
  if (!appearance_ || appearance_->language() == toldLanguage_) return;
  toldLanguage_ = appearance_->language();
  QPointer<platform::MultiWindow> facility(options_.facility);
  for (const auto& entry : watchers_)
    detach(tellWindow(facility, entry.first, kUiLanguageMethod,
                      {{QStringLiteral("language"), toldLanguage_}}, QStringLiteral("language:")),
           QStringLiteral("Player window language"));
}

// Tells the windows playing from this instance, and no others. With one window on "nas" and one on
// another instance, a change of "nas" to a path that is not local sends remote = true to the first
// alone. An unknown path sends nothing.
void PlayerWindows::followPath(const QString& instance) {
  const std::optional<SelectedPath> path = options_.transport->selectedPath(instance);
  if (!path || instance.isEmpty()) return;
  QPointer<platform::MultiWindow> facility(options_.facility);
  for (const auto& entry : watchers_)
    if (entry.second->selection.ref.instance == instance)
      detach(
          tellWindow(facility, entry.first, kStreamPathMethod,
                     {{QStringLiteral("remote"), !path->local}}, QStringLiteral("stream's path:")),
          QStringLiteral("Player window stream path"));
}

// Empty once the newest window has gone, even if older ones are still open and watched.
std::optional<qint64> PlayerWindows::currentWindowId() const {
  if (!current_) return std::nullopt;
  return current_->id;
}

// Answers false when no window came about. No watcher is registered then, so nothing here releases
// the stream.
QCoro::Task<bool> PlayerWindows::open(SourceSelection selection) {
  QPointer self(this);
  auto* facility = options_.facility;
  if (!facility || !selection.stream) co_return false;
  QString text;
  try {
    const QString language = appearance_ ? appearance_->language() : QString();
    text = QString::fromStdString(
        playerWindowArgumentObject(selection, language, *options_.transport).dump());
  } catch (const std::exception& e) {
    CDL_WARN("player-window") << "No player window:" << e.what();
    co_return false;
  }
  QCoro::Task<qint64> creating = facility->createWindow(text, true);
  qint64 id = 0;
  try {
    id = co_await std::move(creating);
  } catch (const std::exception& e) {
    CDL_WARN("player-window") << "No player window:" << e.what();
    co_return false;
  }
  if (!self) co_return false;
  // The newest window takes over as the current one. An earlier window keeps its own entry in
  // watchers_, so its stream is still released when it goes.
  current_ = platform::WindowInfo{id, text};
  lastSnapshot_.reset();
  auto watchState = std::make_shared<Watch>();
  watchState->id = id;
  watchState->stream = selection.stream;
  watchState->selection = selection;
  // Has to come before checkWindow below, which returns at once for an id without an entry.
  watchers_[id] = watchState;
  Q_EMIT openChanged(true);
  // The window may already have gone before the first change is reported.
  detach(checkWindow(id), QStringLiteral("Player window watcher"));
  co_return true;
}

// At most one run per window lists the windows. A request that comes during the listing sets
// recheck, and the running call lists once more: three requests during one listing cost one
// further listing, not three.
QCoro::Task<void> PlayerWindows::checkWindow(qint64 id) {
  QPointer self(this);
  auto found = watchers_.find(id);
  if (found == watchers_.end()) co_return;
  // This shared copy keeps the entry alive across the wait, during which windowFailedToStart may
  // erase it from the map.
  auto state = found->second;
  if (state->checking) {
    state->recheck = true;
    co_return;
  }
  state->checking = true;
  bool gone = false;
  do {
    // Cleared before the listing starts, so that a change reported while it is under way is not
    // lost.
    state->recheck = false;
    auto* facility = options_.facility;
    if (!facility) {
      gone = true;
      break;
    }
    QCoro::Task<QList<platform::WindowInfo>> listing = facility->allWindows();
    QList<platform::WindowInfo> windows;
    bool listed = false;
    // g++ 12: see docs/ARCHITECTURE.md
    try {
      windows = co_await std::move(listing);
      listed = true;
    } catch (const std::exception& e) {
      CDL_WARN("player-window") << "Listing windows failed:" << e.what();
    }
    if (!self) co_return;
    const qint64 watched = id;
    // g++ 12: see docs/ARCHITECTURE.md
    gone = !listed || std::none_of(windows.begin(), windows.end(),
                                   [watched](const auto& w) { return w.id == watched; });
  } while (!gone && state->recheck);
  state->checking = false;
  if (gone) windowGone(id);
}

// Does nothing for an id no longer in the map, so repeated reports release a stream once.
void PlayerWindows::windowGone(qint64 id) {
  auto found = watchers_.find(id);
  if (found == watchers_.end()) return;
  auto stream = found->second->stream;
  watchers_.erase(found);
  // An older window going leaves the current one and its last snapshot untouched and emits no
  // openChanged.
  if (current_ && current_->id == id) {
    current_.reset();
    lastSnapshot_.reset();
    Q_EMIT openChanged(false);
  }
  if (!stream) {
    if (watchers_.empty() && releasing_ == 0) Q_EMIT allGone();
    return;
  }
  // Counted before the release starts, so allGone is held back until this stream has been given up
  // too.
  ++releasing_;
  detach(releaseWindowStream(stream, id), QStringLiteral("Releasing a player window's stream"));
}

void PlayerWindows::windowFailedToStart(qint64 id) {
  auto found = watchers_.find(id);
  // Without a handler the entry stays, and the window is left to the ordinary watch, which
  // releases its stream once it is found gone.
  if (found == watchers_.end() || !options_.onStartFailed) return;
  // The stream goes back with the selection: the window that was to own it never played.
  SourceSelection selection = found->second->selection;
  // Erased before the hand-over: a checkWindow still under way then finds no entry in windowGone
  // and does not release the stream that is being handed back.
  watchers_.erase(found);
  if (current_ && current_->id == id) {
    current_.reset();
    lastSnapshot_.reset();
    Q_EMIT openChanged(false);
  }
  if (watchers_.empty() && releasing_ == 0) Q_EMIT allGone();
  // Called last and from a copy, so no member is touched after the handler has run, whatever it
  // does to this object.
  auto handOver = options_.onStartFailed;
  handOver(std::move(selection));
}

QCoro::Task<void> PlayerWindows::releaseWindowStream(std::shared_ptr<PlayableStream> stream,
                                                     qint64 id) {
  QPointer self(this);
  QCoro::Task<void> release = stream->release();
  // A failed release is held back until the count and the signals are done, as otherwise
  // releasing_ would stay above zero and closeAll would wait out its limit. It is rethrown at the
  // end for the caller.
  std::exception_ptr failure;
  try {
    co_await std::move(release);
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) {
    --releasing_;
    Q_EMIT streamReleased(id);
    if (watchers_.empty() && releasing_ == 0) Q_EMIT allGone();
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> PlayerWindows::pauseFor(std::chrono::milliseconds delay) {
  if (options_.pause) {
    // The copy lives in this coroutine's frame, so the function and what it captured outlast
    // options_ if this object is destroyed during the pause.
    auto pause = options_.pause;
    QCoro::Task<void> pausing = pause(delay);
    co_await std::move(pausing);
  } else {
    QCoro::Task<void> sleeping = QCoro::sleepFor(delay);
    co_await std::move(sleeping);
  }
}

// Asks the current window for its playback state. Without waiting, one try is made and any map is
// accepted, even one without a session. With waiting, it asks again until a map carries a session
// or the tries run out, which throws playbackNotReady.
QCoro::Task<QVariantMap> PlayerWindows::snapshot(bool waitForSession) {
  QPointer self(this);
  if (!current_ || !options_.facility) co_return idleSnapshot();
  const qint64 asked = current_->id;
  const int attempts = waitForSession ? kSnapshotAttempts : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto* facility = options_.facility;
    QCoro::Task<QVariant> calling =
        facility->invokeMethod(asked, kAssistantSnapshotMethod, QVariant(), kSnapshotTimeout);
    std::optional<QVariant> reply;
    std::exception_ptr failure;
    try {
      reply = co_await std::move(calling);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) throw PlayerWindowError(kStaleSessionCode);
    if (reply) {
      // A reply from a window that is no longer the current one is refused, however valid, so
      // lastSnapshot_ describes the current window.
      if (!current_ || current_->id != asked) throw PlayerWindowError(kStaleSessionCode);
      if (reply->typeId() == QMetaType::QVariantMap) {
        QVariantMap map = reply->toMap();
        if (!waitForSession || hasSession(map)) {
          lastSnapshot_ = map;
          co_return map;
        }
      }
    } else {
      // Rethrown here to be sorted by type. Exceptions of other types than these three leave the
      // function at once, even when waiting.
      try {
        std::rethrow_exception(failure);
      } catch (const platform::PlatformException& e) {
        if (isWindowNotReadyCode(e.code())) {
          if (!waitForSession) throw;
        }
        // Other platform errors are tolerated.
      } catch (const platform::WindowCallTimeout&) {
        if (!waitForSession) throw;
      } catch (const platform::MissingPluginException&) {
        // Not implemented: tolerated.
      }
    }
    // There is no pause after the last try: three tries would have two pauses between them.
    if (waitForSession && attempt + 1 < attempts) {
      QCoro::Task<void> pausing = pauseFor(kSnapshotPause);
      co_await std::move(pausing);
      if (!self) throw PlayerWindowError(kStaleSessionCode);
    }
  }
  // Also reached without waiting, when the single reply was no map or its error was one of the
  // tolerated ones.
  throw PlayerWindowError(kPlaybackNotReadyCode);
}

QCoro::Task<QVariantMap> PlayerWindows::control(QString command, QVariantMap arguments) {
  QPointer self(this);
  if (!current_ || !options_.facility) throw PlayerWindowError(kStaleSessionCode);
  const qint64 asked = current_->id;
  QVariantMap call{{QStringLiteral("command"), command}, {QStringLiteral("arguments"), arguments}};
  auto* facility = options_.facility;
  QCoro::Task<QVariant> calling = facility->invokeMethod(asked, kAssistantControlMethod, call);
  QVariant reply;
  try {
    reply = co_await std::move(calling);
  } catch (const platform::PlatformException& e) {
    // Just platform errors are turned into a PlayerWindowError. Others, such as a timeout, reach
    // the caller unchanged.
    throw PlayerWindowError(playerWindowControlCode(e.code()));
  }
  // The command may have been carried out all the same; its reply is refused because it no longer
  // speaks for the current window.
  if (!self || !current_ || current_->id != asked || reply.typeId() != QMetaType::QVariantMap)
    throw PlayerWindowError(kStaleSessionCode);
  QVariantMap map = reply.toMap();
  lastSnapshot_ = map;
  co_return map;
}

// Asks each window to close, then waits until all have gone and their streams are released, or the
// limit has passed. A window that refuses the request is logged and still waited for.
QCoro::Task<void> PlayerWindows::closeAll() {
  QPointer self(this);
  auto* facility = options_.facility;
  if (!facility || watchers_.empty()) co_return;
  const auto limit = options_.closeAllLimit.value_or(15s);
  // Started before the requests, so the time they take is part of the limit.
  QDeadlineTimer deadline(limit);
  std::vector<qint64> ids;
  for (const auto& entry : watchers_) ids.push_back(entry.first);
  for (qint64 id : ids) {
    QCoro::Task<void> asking = facility->closeWindow(id);
    try {
      co_await std::move(asking);
    } catch (const std::exception& e) {
      CDL_INFO("player-window") << "A player window did not take the close request:" << e.what();
    }
    if (!self) co_return;
  }
  // Checking the state, not just the signal, covers an allGone emitted during the requests above,
  // and a window opened while waiting.
  while (self && (!watchers_.empty() || releasing_ > 0) && !deadline.hasExpired()) {
    // The deadline may pass between the loop's check and this line; the lower bound keeps the wait
    // at one millisecond or more.
    const auto remaining = std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
    QCoro::Task<bool> waiting = waitForSignal(this, &PlayerWindows::allGone, remaining);
    co_await std::move(waiting);
  }
}

// Passes on a code of 1 to 40 ASCII letters and replaces anything else. "staleSession" stays as it
// is, while "not_ready" becomes playbackRejected because of its underscore.
QString playerWindowControlCode(const QString& code) {
  if (code.isEmpty() || code.size() > 40) return kPlaybackRejectedCode;
  for (const QChar c : code) {
    const char16_t u = c.unicode();
    if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))) return kPlaybackRejectedCode;
  }
  return code;
}

// Filters the top level alone: of a number and a list, the number is kept and the list is dropped
// with its key.
QVariantMap analyticsWindowProperties(const QVariantMap& properties) {
  QVariantMap kept;
  for (auto it = properties.constBegin(); it != properties.constEnd(); ++it)
    if (isAnalyticsValue(*it)) kept.insert(it.key(), *it);
  return kept;
}

QCoro::Task<void> initializeAnalyticsWindowBridge() {
  if (!player::playbackEngineSupported()) co_return;
  auto* facility = platform::MultiWindow::instance();
  if (!facility) co_return;
  QCoro::Task<qint64> asking = facility->currentWindowId();
  try {
    const qint64 id = co_await std::move(asking);
    analyticsOwnerSlot() = id;
  } catch (const std::exception& e) {
    CDL_WARN("player-window") << "No analytics bridge:" << e.what();
    co_return;
  }
  // Installed after the id is stored, because the handler compares each sender with it to refuse
  // calls from the main window itself. If the id could not be had, no handler is set.
  facility->setMethodHandler(&handleAnalyticsWindowCall);
}

std::optional<qint64> analyticsOwnerWindowId() { return analyticsOwnerSlot(); }

void preparePlayerWindow() {
  if (!player::playbackEngineSupported()) return;
  auto* facility = platform::MultiWindow::instance();
  if (!facility) return;
  // Called before the bridge has its id, this prepares a window without the "analyticsOwner"
  // member.
  facility->prepareWindow(QString::fromStdString(playerWindowCommonMembers().dump()));
}

// Clears the id alone; a handler already installed on the facility stays.
void resetAnalyticsOwnerForTesting() { analyticsOwnerSlot().reset(); }

}  // namespace cdl
