#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLocale>
#include <QObject>
#include <QPointF>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <memory>
#include <optional>

#include "core/util/json.h"
#include "data/analytics/analytics_client.h"
#include "data/analytics/analytics_settings.h"

namespace cdl {

enum class AppLifecycleState { Resumed, Inactive, Hidden, Paused, Detached };

// A locale as a language tag that keeps its region and, where it is not the language's usual
// one, its script: "en-US", "zh-Hant-HK", "zh-CN".
QString analyticsLocaleTag(const QLocale& locale);

// A stopwatch over a monotonic clock that can be stopped, restarted and reset.
class AnalyticsStopwatch {
 public:
  explicit AnalyticsStopwatch(std::function<qint64()> nowMs) : nowMs_(std::move(nowMs)) {}
  void start();
  void stop();
  void reset();
  bool running() const { return running_; }
  qint64 elapsedMs() const;

 private:
  std::function<qint64()> nowMs_;
  bool running_ = false;
  qint64 startedAt_ = 0;
  qint64 accumulated_ = 0;
};

// Product-usage events of this process. Only allow-listed events with properties that pass
// their per-key rule leave; each carries a context of application, platform, locale, time zone
// and screen sizes. Foreground and per-screen time are reported every 60 s and on going to the
// background; 30 minutes in the background start a new session. The background is what the
// platform reports, or every window hidden or minimised (some platforms report only an inactive
// application then). Nothing is sent until the
// endpoint and key settings ("analytics"/"endpoint", "analytics"/"project_key") are set.
class AnalyticsService : public QObject {
  Q_OBJECT
 public:
  using Forwarder = std::function<QCoro::Task<void>(QString, OrderedJson)>;
  static constexpr int kUsageFlushIntervalMs = 60000;
  static constexpr qint64 kSessionGapUs = 1800000000LL;

  explicit AnalyticsService(QObject* parent = nullptr);
  ~AnalyticsService() override;
  static AnalyticsService& instance();

  // Starts set-up on the first call; every call completes when it is done. Never fails.
  QCoro::Task<void> load();
  QCoro::Task<void> capture(QString event, OrderedJson properties = OrderedJson::object());
  QCoro::Task<void> capture(QString event, const QVariantMap& properties);
  QCoro::Task<void> screen(QString name);
  void interaction(QPointF position);
  void lifecycleChanged(AppLifecycleState state);
  QCoro::Task<void> flushUsage();

  static OrderedJson sanitize(const OrderedJson& properties);
  static bool isAllowedEvent(const QString& name);
  static bool isSafeName(const QString& text);

  bool enabled() const { return enabled_; }
  const QString& currentScreenName() const { return currentScreen_; }
  QString shellScreenName;
  Forwarder forwarder;

  // Where the settings come from (the configuration database by default).
  void setSettingsOpener(AnalyticsSettingsOpener opener) { settingsOpener_ = std::move(opener); }
  static void setDefaultSettingsOpener(AnalyticsSettingsOpener opener);
  // Test seams: the wall clock, the monotonic clock and the usage flush interval.
  void setWallClock(std::function<QDateTime()> now) { wallClock_ = std::move(now); }
  void setMonotonicClock(std::function<qint64()> nowMs);
  void setUsageFlushIntervalMs(int ms) { flushIntervalMs_ = ms; }
  void setClientFlushIntervalMs(int ms) { clientFlushIntervalMs_ = ms; }
  int usageFlushIntervalMs() const { return flushIntervalMs_; }
  bool flushTimerActive() const { return flushTimer_ && flushTimer_->isActive(); }
  AnalyticsClient* client() { return &client_; }
  // The context added to every event.
  OrderedJson context() const;

 Q_SIGNALS:
  void loaded();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watchWindow(QWindow* window);
  void scheduleWindowCheck();
  void checkWindows();
  QCoro::Task<void> initialize();
  bool setUpClient(AnalyticsSettings& settings);
  void connectLifecycle();
  QCoro::Task<void> captureFirstObserved();
  std::optional<AnalyticsClientEvent> beforeSend(AnalyticsClientEvent event) const;
  void startFlushTimer();
  QCoro::Task<std::unique_ptr<AnalyticsSettings>> openSettings();

  AnalyticsSettingsOpener settingsOpener_;
  AnalyticsClient client_;
  bool enabled_ = false;
  bool loadStarted_ = false;
  bool loadDone_ = false;
  QString appVersion_ = QStringLiteral("unknown");
  std::function<qint64()> monotonicMs_;
  AnalyticsStopwatch usage_;
  AnalyticsStopwatch screenWatch_;
  QString currentScreen_ = QStringLiteral("home");
  std::optional<QDateTime> backgroundAt_;
  std::unique_ptr<QTimer> flushTimer_;
  int flushIntervalMs_ = kUsageFlushIntervalMs;
  int clientFlushIntervalMs_ = 30000;
  std::function<QDateTime()> wallClock_;
  QMetaObject::Connection lifecycleConnection_;
  // Every window is hidden or minimised.
  bool windowsAway_ = false;
  bool windowCheckQueued_ = false;
};

}  // namespace cdl
