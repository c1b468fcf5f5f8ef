#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <stdexcept>

namespace cdl {

// A release newer than the running one, and the page that offers it.
struct AppRelease {
  QString tag;
  QUrl downloadPage;
  bool operator==(const AppRelease&) const = default;
};

// `unconfigured`: this build has no usable release manifest address, so nothing was asked.
enum class UpdateCheckResult { skipped, current, available, failed, unconfigured };

// A version text that is not a version, or a manifest the check does not accept. Never shown:
// the check ends `failed`.
class UpdateCheckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the release manifest lives and what its addresses must look like (settings of the build,
// CDL_UPDATE_* environment variables override them; none has a built-in value).
struct AppUpdateConfig {
  QUrl manifestUrl;           // https://…/release.json
  QUrl downloadPageUrl;       // https://…/download/
  QString releasePagePrefix;  // …/releases/tag/
  static AppUpdateConfig fromBuild();
};

struct UpdateHttpResponse {
  int status = 0;
  QByteArray body;
};

// Finds out whether a newer release is published, remembers it in "update-state.json" and decides
// when to remind. Checks on their own run at most once per 24 hours; a release is reminded 3 days
// after it was first seen, then 7 days after each showing, unless ignored. Nothing is downloaded:
// the download page opens in the browser. Main thread only.
class AppUpdateService : public QObject {
  Q_OBJECT
 public:
  using Getter = std::function<QCoro::Task<UpdateHttpResponse>(QUrl)>;
  using StateFile = std::function<QCoro::Task<QString>()>;
  using Clock = std::function<QDateTime()>;

  struct Dependencies {
    Getter get;                                 // HTTPS GET, 10 s, client closed after
    std::function<QString()> installedVersion;  // the application's version
    StateFile stateFile;                        // update-state.json in the support directory
    QString platform;                           // the running system's: windows, macos, linux
    Clock clock;                                // local time
  };

  explicit AppUpdateService(AppUpdateConfig config, Dependencies dependencies = {},
                            QObject* parent = nullptr);
  static AppUpdateService& instance();

  // The platform name of this build's system.
  static QString currentPlatform();
  // Whether candidate is a newer version than installed; throws UpdateCheckError("Invalid
  // version") when either is not a version.
  static bool isNewerRelease(const QString& candidate, const QString& installed);

  // One check; calls while one runs share its result.
  QCoro::Task<UpdateCheckResult> check(bool manual = false);
  std::optional<AppRelease> reminder() const;
  void markReminded(const QString& tag);
  void dismiss();
  void ignore();
  const std::optional<AppRelease>& available() const { return available_; }
  bool checking() const { return running_; }
  const std::optional<QString>& ignoredTag() const { return ignored_; }
  // Waits for the state file to be read (once per service).
  QCoro::Task<void> loaded();

 Q_SIGNALS:
  void changed();
  void checkFinished();

 private:
  QCoro::Task<UpdateCheckResult> runCheck(bool manual);
  QCoro::Task<void> load();
  void save();
  QDateTime now() const { return deps_.clock(); }

  AppUpdateConfig config_;
  Dependencies deps_;
  bool loadStarted_ = false, loadDone_ = false;
  bool running_ = false;
  UpdateCheckResult lastResult_ = UpdateCheckResult::failed;
  std::optional<QDateTime> checkedAt_, firstSeenAt_, remindedAt_;
  std::optional<QString> ignored_, shownTag_;
  std::optional<AppRelease> available_;
  QString statePath_;
};

}  // namespace cdl
