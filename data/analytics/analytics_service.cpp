/*
 * Decides which usage data leaves the application and when. load opens the settings, sets up
 * client_ and sends the first events; capture checks an event's name, strips its properties and
 * passes the rest to the forwarder or to client_, whose hook beforeSend checks once more. Two
 * stopwatches measure total time and time per screen, and flushUsage turns them into events. Qt's
 * application state and the windows' visibility both feed lifecycleChanged, which starts and stops
 * the clocks. Coroutines that go on using the service after a wait test a QPointer first, since it
 * may be gone by then.
 */
#include "data/analytics/analytics_service.h"

#include <qcorosignal.h>
#include <qcorotimer.h>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QTimeZone>
#include <QUuid>
#include <QWindow>
#include <cmath>

#include "core/async/signal_wait.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "data/diagnostics/diagnostics.h"

namespace cdl {

namespace {

// Event names outside this list are dropped in capture and again in beforeSend, so a new event has
// to be added here before it can be sent.
const QStringList& allowList() {
  static const QStringList names = {"app_first_observed",
                                    "app_session_started",
                                    "app_usage",
                                    "screen_usage",
                                    "ui_interaction",
                                    "$screen",
                                    "$exception",
                                    "playback_requested",
                                    "playback_started",
                                    "playback_progress",
                                    "playback_finished",
                                    "playback_failed",
                                    "source_connection_completed",
                                    "library_scan_completed",
                                    "ai_task_completed",
                                    "subtitle_generation_completed"};
  return names;
}

#if defined(Q_OS_WIN)
constexpr const char* kPlatform = "windows";
#elif defined(Q_OS_MACOS)
constexpr const char* kPlatform = "macos";
#else
constexpr const char* kPlatform = "linux";
#endif

AnalyticsSettingsOpener& defaultSettingsOpener() {
  static AnalyticsSettingsOpener opener;
  return opener;
}

bool inSet(const std::string& value, std::initializer_list<const char*> set) {
  for (const char* s : set)
    if (value == s) return true;
  return false;
}

// Judges a property by its key first and then by that key's rule: a fixed word list, a boolean, a
// bounded number or a short name. Unknown keys end at the final false, so a new property is
// dropped until it gets a rule here. A status of "success" passes, "ok" does not.
bool safeValue(const std::string& key, const OrderedJson& value) {
  if (key == "source_type")
    return value.is_string() &&
           inSet(value.get<std::string>(),
                 {"local", "smb", "webdav", "ftp", "sftp", "s3", "plex", "jellyfin", "emby", "dlna",
                  "onedrive", "dropbox", "baidu", "unknown"});
  if (key == "status")
    return value.is_string() && inSet(value.get<std::string>(), {"success", "failed", "cancelled"});
  if (key == "backend")
    return value.is_string() && inSet(value.get<std::string>(), {"local", "http", "unknown"});
  if (key == "task_type")
    return value.is_string() && inSet(value.get<std::string>(), {"agent", "subtitle"});
  if (key == "error_category")
    return value.is_string() && inSet(value.get<std::string>(), {"network", "authentication",
                                                                 "timeout", "playback", "unknown"});
  if (key == "success" || key == "completed") return value.is_boolean();
  if (inSet(key, {"duration_ms", "startup_ms", "playing_ms", "buffering_ms", "buffering_count",
                  "position_ms", "media_duration_ms", "progress_percent", "screen_width",
                  "screen_height", "viewport_width", "viewport_height", "x", "y",
                  "timezone_offset_minutes", "item_count"})) {
    // A numeric string such as "12" is no number here. The bound ignores the sign, so an offset of
    // -90 passes, while NaN and infinities fail.
    if (!value.is_number()) return false;
    const double v = value.get<double>();
    return std::isfinite(v) && std::fabs(v) <= 2592000000.0;
  }
  if (inSet(key,
            {"screen_name", "$screen_name", "playback_id", "engine_role", "error_type", "locale"}))
    return value.is_string() && AnalyticsService::isSafeName(fromStd(value.get<std::string>()));
  return false;
}

// Runs a task to its end, then signals; the waiter may give up earlier.
class Completion : public QObject {
  Q_OBJECT
 public:
  // Set before the signal goes out: a task that ends before its caller starts waiting has no
  // listener yet, and this flag tells the caller not to wait.
  bool done = false;
 Q_SIGNALS:
  void finished();
};

// Owns the task, so it runs on after the caller stops waiting. A std::exception ends in the log
// and the signal still follows; a null completion means the waiter has given up and deleted it.
QCoro::Task<void> runAndSignal(QCoro::Task<void> task, QPointer<Completion> completion) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    CDL_INFO("analytics") << "Forwarding failed:" << e.what();
  }
  if (completion) {
    completion->done = true;
    Q_EMIT completion->finished();
  }
}

}  // namespace

// A second start while running is ignored, or the time since the first would be lost.
void AnalyticsStopwatch::start() {
  if (running_) return;
  running_ = true;
  startedAt_ = nowMs_();
}

void AnalyticsStopwatch::stop() {
  if (!running_) return;
  accumulated_ += nowMs_() - startedAt_;
  running_ = false;
}

void AnalyticsStopwatch::reset() {
  accumulated_ = 0;
  if (running_) startedAt_ = nowMs_();
}

// Finished stretches plus the current one: started at 100, stopped at 250, started at 400 and read
// at 450 gives 150 + 50 = 200.
qint64 AnalyticsStopwatch::elapsedMs() const {
  return accumulated_ + (running_ ? nowMs_() - startedAt_ : 0);
}

namespace {
qint64 steadyNowMs() {
  static QElapsedTimer timer = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return timer.elapsed();
}
}  // namespace

AnalyticsService::AnalyticsService(QObject* parent)
    : QObject(parent),
      monotonicMs_(steadyNowMs),
      usage_([this] { return monotonicMs_(); }),
      screenWatch_([this] { return monotonicMs_(); }),
      wallClock_([] { return QDateTime::currentDateTime(); }) {
  shellScreenName = QStringLiteral("home");
  client_.setBeforeSend([this](AnalyticsClientEvent e) { return beforeSend(std::move(e)); });
}

AnalyticsService::~AnalyticsService() = default;

AnalyticsService& AnalyticsService::instance() {
  static auto* service = [] {
    auto* s = new AnalyticsService(qApp);
    // Every crash report also becomes an "$exception" event.
    setDiagnosticsAnalyticsSink([](QString event, QVariantMap properties) {
      AnalyticsService::instance().capture(std::move(event), properties);
    });
    return s;
  }();
  return *service;
}

void AnalyticsService::setDefaultSettingsOpener(AnalyticsSettingsOpener opener) {
  defaultSettingsOpener() = std::move(opener);
}

// The stopwatches look up monotonicMs_ at each reading, so the new clock reaches them too. Set it
// before they run: a running one would subtract a start taken from the old clock.
void AnalyticsService::setMonotonicClock(std::function<qint64()> nowMs) {
  monotonicMs_ = std::move(nowMs);
}

bool AnalyticsService::isAllowedEvent(const QString& name) { return allowList().contains(name); }

// A space or a slash fails the whole text, as does a length over 100, so a title of several words
// or a file path does not get through.
bool AnalyticsService::isSafeName(const QString& text) {
  static const QRegularExpression rule(QStringLiteral("^[a-zA-Z0-9_.:-]{1,100}$"));
  return rule.match(text).hasMatch();
}

OrderedJson AnalyticsService::sanitize(const OrderedJson& properties) {
  OrderedJson out = OrderedJson::object();
  if (!properties.is_object()) return out;
  for (auto it = properties.begin(); it != properties.end(); ++it)
    if (safeValue(it.key(), it.value())) out[it.key()] = it.value();
  return out;
}

// The service's own opener wins over the process-wide one, and the configuration database is
// opened only if neither is set.
QCoro::Task<std::unique_ptr<AnalyticsSettings>> AnalyticsService::openSettings() {
  if (settingsOpener_) co_return settingsOpener_();
  if (defaultSettingsOpener()) co_return defaultSettingsOpener()();
  sql::Database db = co_await ConfigurationDatabase::open();
  co_return std::make_unique<SqliteAnalyticsSettings>(std::move(db));
}

// English in the United States gives en-US, Traditional Chinese in Taiwan gives zh-Hant-TW.
QString analyticsLocaleTag(const QLocale& locale) {
  QStringList parts{QLocale::languageToCode(locale.language())};
  // The script only where it is not the language's own default (Latin for English, Simplified
  // for Chinese), so Traditional Chinese keeps it and English does not.
  if (locale.script() != QLocale::AnyScript &&
      locale.script() != QLocale(locale.language()).script())
    parts << QLocale::scriptToCode(locale.script());
  if (locale.territory() != QLocale::AnyTerritory)
    parts << QLocale::territoryToCode(locale.territory());
  return parts.join(QLatin1Char('-'));
}

OrderedJson AnalyticsService::context() const {
  OrderedJson c = OrderedJson::object();
  c["origin"] = "app";
  c["environment"] = "production";
  c["schema_version"] = 2;
  c["app_version"] = appVersion_.toStdString();
  c["platform"] = kPlatform;
  c["locale"] = analyticsLocaleTag(QLocale::system()).toStdString();
  const QDateTime now = wallClock_();
  // Seconds to minutes: UTC+5:30 is 19800 seconds and gives 330.
  c["timezone_offset_minutes"] = now.offsetFromUtc() / 60;
  const QWindowList windows = QGuiApplication::topLevelWindows();
  for (QWindow* w : windows) {
    // The first visible window speaks for all; with none, the screen and viewport keys are
    // missing.
    if (!w->isVisible()) continue;
    if (QScreen* screen = w->screen()) {
      c["screen_width"] = double(screen->size().width());
      c["screen_height"] = double(screen->size().height());
    }
    c["viewport_width"] = double(w->width());
    c["viewport_height"] = double(w->height());
    break;
  }
  return c;
}

// The last check before an event enters the client's queue. Context values replace properties of
// the same name, and the person properties are built anew whatever the event carried, so the
// set-once part stays empty.
std::optional<AnalyticsClientEvent> AnalyticsService::beforeSend(AnalyticsClientEvent event) const {
  if (!enabled_ || !isAllowedEvent(event.event)) return std::nullopt;
  const OrderedJson ctx = context();
  for (auto it = ctx.begin(); it != ctx.end(); ++it) event.properties[it.key()] = it.value();
  event.personProperties = OrderedJson::object();
  event.personProperties["app_version"] = appVersion_.toStdString();
  event.personProperties["platform"] = kPlatform;
  event.personPropertiesOnce = OrderedJson::object();
  return event;
}

QCoro::Task<void> AnalyticsService::load() {
  QPointer self(this);
  // The flag is set before the first wait, so a second call while initialize is suspended waits
  // for the signal instead of starting again. The signal comes even when analytics turned out to
  // be off.
  if (!loadStarted_) {
    loadStarted_ = true;
    co_await initialize();
    if (!self) co_return;
    loadDone_ = true;
    Q_EMIT loaded();
    co_return;
  }
  if (!loadDone_) co_await qCoro(this, &AnalyticsService::loaded);
}

bool AnalyticsService::setUpClient(AnalyticsSettings& settingsStore) {
  const QString version = QCoreApplication::applicationVersion();
  if (!version.isEmpty()) appVersion_ = version;
  try {
    AnalyticsClientConfig config;
    AnalyticsSettings* settings = &settingsStore;
    auto endpoint = settings->readSetting(QStringLiteral("analytics"), QStringLiteral("endpoint"));
    auto key = settings->readSetting(QStringLiteral("analytics"), QStringLiteral("project_key"));
    if (endpoint && endpoint->is_string())
      config.endpoint = QUrl(fromStd(endpoint->get<std::string>()));
    if (key && key->is_string()) config.projectKey = fromStd(key->get<std::string>());
    config.flushIntervalMs = clientFlushIntervalMs_;
    // Validate before anything is written: an unconfigured installation stores nothing.
    AnalyticsClient probe;
    probe.setup(config);
    auto id = settings->readSetting(QStringLiteral("analytics"), QStringLiteral("distinct_id"));
    if (id && id->is_string() && !id->get<std::string>().empty()) {
      config.distinctId = fromStd(id->get<std::string>());
    } else {
      // The new id is stored before the client uses it, so the next start finds the same one.
      config.distinctId = QUuid::createUuid().toString(QUuid::WithoutBraces);
      settings->writeSetting(QStringLiteral("analytics"), QStringLiteral("distinct_id"),
                             Json(toStd(config.distinctId)));
    }
    client_.setup(config);
    client_.optIn();
  } catch (const std::exception& e) {
    CDL_INFO("analytics") << "Analytics off:" << e.what();
    return false;
  }
  enabled_ = true;
  connectLifecycle();
  return true;
}

void AnalyticsService::connectLifecycle() {
  lifecycleConnection_ = connect(qApp, &QGuiApplication::applicationStateChanged, this,
                                 [this](Qt::ApplicationState state) {
                                   switch (state) {
                                     case Qt::ApplicationActive:
                                       // Minimised windows stay in the background.
                                       if (!windowsAway_)
                                         lifecycleChanged(AppLifecycleState::Resumed);
                                       break;
                                     case Qt::ApplicationInactive:
                                       lifecycleChanged(AppLifecycleState::Inactive);
                                       break;
                                     case Qt::ApplicationHidden:
                                       lifecycleChanged(AppLifecycleState::Hidden);
                                       break;
                                     case Qt::ApplicationSuspended:
                                       lifecycleChanged(AppLifecycleState::Paused);
                                       break;
                                   }
                                 });
  // Windows and X11 report a minimised application only as inactive: its windows tell.
  const QWindowList windows = QGuiApplication::topLevelWindows();
  for (QWindow* window : windows) watchWindow(window);
  // On the application object the filter also sees the events of windows created later, which the
  // loop above could not reach.
  qApp->installEventFilter(this);
}

bool AnalyticsService::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if ((type == QEvent::Show || type == QEvent::Hide || type == QEvent::WindowStateChange) &&
      watched->isWindowType()) {
    watchWindow(static_cast<QWindow*>(watched));
    scheduleWindowCheck();
  }
  return QObject::eventFilter(watched, event);
}

// Runs again for a window already watched, at each show, hide or state change; the unique
// connection type keeps a signal from being connected twice.
void AnalyticsService::watchWindow(QWindow* window) {
  connect(window, &QWindow::visibilityChanged, this, &AnalyticsService::scheduleWindowCheck,
          Qt::UniqueConnection);
  connect(window, &QWindow::windowStateChanged, this, &AnalyticsService::scheduleWindowCheck,
          Qt::UniqueConnection);
  connect(window, &QObject::destroyed, this, &AnalyticsService::scheduleWindowCheck,
          Qt::UniqueConnection);
}

// After the event: a window's visibility is settled only once its show, hide or state change
// has been handled.
void AnalyticsService::scheduleWindowCheck() {
  if (windowCheckQueued_) return;
  windowCheckQueued_ = true;
  QMetaObject::invokeMethod(this, &AnalyticsService::checkWindows, Qt::QueuedConnection);
}

void AnalyticsService::checkWindows() {
  windowCheckQueued_ = false;
  bool shown = false;
  const QWindowList windows = QGuiApplication::topLevelWindows();
  for (QWindow* window : windows) {
    // A tooltip or popup does not count as a shown window, so one left open cannot hold off the
    // background state.
    if (window->type() == Qt::ToolTip || window->type() == Qt::Popup) continue;
    const QWindow::Visibility visibility = window->visibility();
    if (visibility != QWindow::Hidden && visibility != QWindow::Minimized) {
      shown = true;
      break;
    }
  }
  if (shown == !windowsAway_) return;
  windowsAway_ = !shown;
  // Coming back while Qt still reports the application as hidden or suspended sends nothing here:
  // the later change to active does, as windowsAway_ no longer holds it back.
  if (windowsAway_) {
    lifecycleChanged(AppLifecycleState::Hidden);
  } else if (QGuiApplication::applicationState() != Qt::ApplicationHidden &&
             QGuiApplication::applicationState() != Qt::ApplicationSuspended) {
    lifecycleChanged(AppLifecycleState::Resumed);
  }
}

// The order is fixed: client, first-run event, session event, clocks, first screen, timer. If the
// settings cannot be opened or the setup fails, it ends early with analytics off and the clocks
// not started.
QCoro::Task<void> AnalyticsService::initialize() {
  QPointer self(this);
  std::unique_ptr<AnalyticsSettings> settings;
  try {
    settings = co_await openSettings();
  } catch (const std::exception& e) {
    CDL_INFO("analytics") << "Analytics off:" << e.what();
    co_return;
  }
  if (!self) co_return;
  const bool ready = setUpClient(*settings);
  settings.reset();
  if (!ready) co_return;
  co_await captureFirstObserved();
  if (!self) co_return;
  co_await capture(QStringLiteral("app_session_started"));
  if (!self) co_return;
  usage_.start();
  screenWatch_.start();
  OrderedJson props = OrderedJson::object();
  props["$screen_name"] = currentScreen_.toStdString();
  co_await capture(QStringLiteral("$screen"), std::move(props));
  if (!self) co_return;
  startFlushTimer();
}

QCoro::Task<void> AnalyticsService::captureFirstObserved() {
  QPointer self(this);
  try {
    auto settings = co_await openSettings();
    if (!self) co_return;
    auto observed =
        settings->readSetting(QStringLiteral("analytics"), QStringLiteral("observed:production"));
    if (observed && observed->is_boolean() && observed->get<bool>()) co_return;
    // The record is written only after the capture: if the process ends in between, the event is
    // captured again at the next start rather than lost.
    co_await capture(QStringLiteral("app_first_observed"));
    if (!self) co_return;
    settings->writeSetting(QStringLiteral("analytics"), QStringLiteral("observed:production"),
                           Json(true));
  } catch (const std::exception& e) {
    CDL_INFO("analytics") << "First-run record failed:" << e.what();
  }
}

QCoro::Task<void> AnalyticsService::capture(QString event, const QVariantMap& properties) {
  OrderedJson props = OrderedJson::object();
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    const Json value = variantToJson(it.value());
    props[it.key().toStdString()] = OrderedJson::parse(value.dump());
  }
  return capture(std::move(event), std::move(props));
}

// Checks the name, then the properties, then picks the destination. A forwarder takes the event
// instead of client_, even with analytics off, and gets it without the context. A std::exception
// ends in the log, so callers may drop the returned task.
QCoro::Task<void> AnalyticsService::capture(QString event, OrderedJson properties) {
  try {
    if (!isAllowedEvent(event)) co_return;
    OrderedJson safe = sanitize(properties);
    if (forwarder) {
      QPointer<Completion> completion = new Completion;
      // Started without awaiting it, so a slow forwarder holds the caller for no more than the
      // 1000 ms given below and can still run to its end.
      runAndSignal(forwarder(event, safe), completion);
      if (completion && !completion->done) {
        // g++ 12: see docs/ARCHITECTURE.md
        QCoro::Task<bool> waiting = waitForSignal(completion.data(), &Completion::finished,
                                                  std::chrono::milliseconds(1000));
        co_await std::move(waiting);
      }
      if (completion) completion->deleteLater();
      co_return;
    }
    if (!enabled_) co_return;
    if (event == QLatin1String("$exception")) {
      // sanitize lets error_type through only as a string, so it can be read as one. The type also
      // serves as the value, so no message text is sent.
      const std::string type = safe.contains("error_type") ? safe["error_type"].get<std::string>()
                                                           : std::string("Exception");
      OrderedJson entry = OrderedJson::object();
      entry["type"] = type;
      entry["value"] = type;
      OrderedJson mechanism = OrderedJson::object();
      mechanism["type"] = "generic";
      mechanism["handled"] = true;
      entry["mechanism"] = std::move(mechanism);
      OrderedJson list = OrderedJson::array();
      list.push_back(std::move(entry));
      safe["$exception_list"] = std::move(list);
    }
    // Added after sanitize, which would refuse keys such as platform and app_version;
    // $exception_list above follows it for the same reason.
    const OrderedJson ctx = context();
    for (auto it = ctx.begin(); it != ctx.end(); ++it) safe[it.key()] = it.value();
    AnalyticsClientEvent e;
    e.event = event;
    e.properties = std::move(safe);
    e.timestamp = wallClock_().toUTC();
    client_.capture(std::move(e));
  } catch (const std::exception& e) {
    CDL_INFO("analytics") << "Event dropped:" << e.what();
  }
}

// Both captures start before the first wait, so currentScreen_ is read while it still names the
// screen being measured; screen relies on that.
QCoro::Task<void> AnalyticsService::flushUsage() {
  QPointer self(this);
  std::optional<QCoro::Task<void>> usageTask, screenTask;
  if (usage_.running() && usage_.elapsedMs() > 0) {
    const qint64 ms = usage_.elapsedMs();
    // Reset straight after the reading, so time that passes from here on counts towards the next
    // event.
    usage_.reset();
    OrderedJson props = OrderedJson::object();
    props["duration_ms"] = ms;
    usageTask = capture(QStringLiteral("app_usage"), std::move(props));
  }
  if (screenWatch_.running() && screenWatch_.elapsedMs() > 0) {
    const qint64 ms = screenWatch_.elapsedMs();
    screenWatch_.reset();
    OrderedJson props = OrderedJson::object();
    props["screen_name"] = currentScreen_.toStdString();
    props["duration_ms"] = ms;
    screenTask = capture(QStringLiteral("screen_usage"), std::move(props));
  }
  if (usageTask) co_await std::move(*usageTask);
  if (!self) co_return;
  if (screenTask) co_await std::move(*screenTask);
}

QCoro::Task<void> AnalyticsService::screen(QString name) {
  if (!isSafeName(name)) co_return;
  // The same screen again is no new visit while its clock runs. With the clock stopped, the event
  // is still sent.
  if (name == currentScreen_ && screenWatch_.running()) co_return;
  // Done before the name changes, so the time so far goes to the old screen. It also sets a
  // running screen clock back to zero for the new one.
  flushUsage();
  currentScreen_ = name;
  // Screen time runs only along with total time; before the clocks first start, or in the
  // background, the start is left to initialize or the next resume.
  if (usage_.running()) screenWatch_.start();
  OrderedJson props = OrderedJson::object();
  props["$screen_name"] = name.toStdString();
  co_await capture(QStringLiteral("$screen"), std::move(props));
}

void AnalyticsService::interaction(QPointF position) {
  OrderedJson props = OrderedJson::object();
  props["screen_name"] = currentScreen_.toStdString();
  props["x"] = position.x();
  props["y"] = position.y();
  capture(QStringLiteral("ui_interaction"), std::move(props));
}

// Repeated calls keep the running timer and its phase. It only turns measured time into events;
// client_ has a timer of its own for sending them.
void AnalyticsService::startFlushTimer() {
  if (flushTimer_) return;
  flushTimer_ = std::make_unique<QTimer>();
  flushTimer_->setInterval(flushIntervalMs_);
  connect(flushTimer_.get(), &QTimer::timeout, this, [this] { flushUsage(); });
  flushTimer_->start();
}

void AnalyticsService::lifecycleChanged(AppLifecycleState state) {
  if (!enabled_) return;
  switch (state) {
    case AppLifecycleState::Resumed: {
      // Compares in microseconds: 1500 ms away becomes 1,500,000. A shorter gap carries on the
      // same session.
      if (backgroundAt_ && backgroundAt_->msecsTo(wallClock_()) * 1000 >= kSessionGapUs)
        capture(QStringLiteral("app_session_started"));
      backgroundAt_.reset();
      usage_.start();
      screenWatch_.start();
      startFlushTimer();
      break;
    }
    case AppLifecycleState::Paused:
    case AppLifecycleState::Hidden:
    case AppLifecycleState::Detached:
      // The order matters: flushUsage skips a stopped clock, so it comes before the stops, and
      // client_.flush comes last so that the usage events just queued can leave with it.
      flushUsage();
      usage_.stop();
      screenWatch_.stop();
      // Hidden followed by Paused keeps the first time, so the gap counts from when the
      // application went to the background.
      if (!backgroundAt_) backgroundAt_ = wallClock_();
      flushTimer_.reset();
      client_.flush();
      break;
    // Losing the focus alone leaves the clocks running.
    case AppLifecycleState::Inactive:
      break;
  }
}

}  // namespace cdl

#include "analytics_service.moc"
