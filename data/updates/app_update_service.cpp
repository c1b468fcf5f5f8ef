/*
 * Finds out whether a newer release exists for this platform and decides when to remind the user
 * of it. A check first loads the saved state, then fetches a JSON manifest, validates it against
 * the configured release page prefix and compares its tag with the installed version. An accepted
 * answer replaces the held release and is saved; a failed check leaves the held release and the
 * time of the last check as they were. Reminders are worked out on demand from the saved times,
 * with no timer. The coroutines guard against the service being destroyed while they wait, by
 * testing a QPointer before touching members again.
 */
#include "data/updates/app_update_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimeZone>
#include <chrono>

#include "core/async/signal_wait.h"
#include "core/util/json.h"
#include "core/util/logging.h"
#include "data/net/http_client.h"
#include "data/storage/app_directories.h"

#ifndef CDL_UPDATE_MANIFEST_URL
// The address compiled in by the build; at run time the environment variable of the same name
// takes precedence.
#define CDL_UPDATE_MANIFEST_URL ""
#endif
#ifndef CDL_UPDATE_DOWNLOAD_URL
#define CDL_UPDATE_DOWNLOAD_URL ""
#endif
#ifndef CDL_UPDATE_RELEASE_PREFIX
#define CDL_UPDATE_RELEASE_PREFIX ""
#endif

namespace cdl {

namespace {

// The unit of both the pause between automatic checks and the waits before a reminder.
constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;

// The form demanded of a manifest's tag and of a remembered one: "v1.2.3" fits, "1.2.3" and
// "v1.2.3-rc1" do not. A pre-release is therefore never offered.
const QRegularExpression& plainTag() {
  static const QRegularExpression re(QStringLiteral("^v\\d+\\.\\d+\\.\\d+$"));
  return re;
}

// Looser than plainTag, because the installed version may lack the "v" or carry suffixes. Groups 1
// to 3 are the numbers and 4 the pre-release part; build metadata is matched but not captured.
// "1.2.3-rc.1+5" gives 1, 2, 3 and "rc.1".
const QRegularExpression& versionPattern() {
  static const QRegularExpression re(
      QStringLiteral("^v?(\\d+)\\.(\\d+)\\.(\\d+)(?:-([0-9A-Za-z.-]+))?(?:\\+[0-9A-Za-z.-]+)?$"));
  return re;
}

// A variable that is set but empty counts as unset, so it cannot blank out the built-in value.
QString setting(const char* env, const char* built) {
  const QString value = qEnvironmentVariable(env);
  return value.isEmpty() ? QString::fromUtf8(built) : value;
}

// Converts to UTC first, so the "Z" added by hand is true. parseTime reads this form back with its
// milliseconds.
QString isoUtc(const QDateTime& time) {
  return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

// A missing, null or malformed time gives nullopt instead of an error, so one bad time in the
// state file does not stop the fields after it from being read.
std::optional<QDateTime> parseTime(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  QDateTime t =
      QDateTime::fromString(QString::fromStdString(value.get<std::string>()), Qt::ISODateWithMs);
  if (!t.isValid()) return std::nullopt;
  return t;
}

QCoro::Task<UpdateHttpResponse> httpGet(QUrl url) {
  // The getter gives up after 10 s and always closes its client; the whole request has 12 s.
  const auto started = std::chrono::steady_clock::now();
  net::HttpClient client;
  UpdateHttpResponse response;
  // Errors are held here and not thrown on at once, so that the reply and the client are released
  // on every path first.
  std::exception_ptr failure;
  QCoro::Task<std::unique_ptr<net::HttpReply>> sending =
      client.send("GET", url, {}, std::nullopt, std::chrono::milliseconds(10'000),
                  QStringLiteral("update check"));
  std::unique_ptr<net::HttpReply> reply;
  try {
    reply = co_await std::move(sending);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    response.status = reply->status();
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // Headers that took 3,000 ms leave 9,000 ms for the body. The floor of 1 ms keeps the limit
    // positive when the time is already used up.
    const auto left =
        std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(12'000) - spent);
    QCoro::Task<QByteArray> reading = reply->readAll(left, 1 << 20);
    try {
      response.body = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The reply goes before the client that produced it is closed; only then is a held error thrown
  // to the caller.
  reply.reset();
  client.close();
  if (failure) std::rethrow_exception(failure);
  co_return response;
}

QCoro::Task<QString> defaultStateFile() {
  const QString dir = co_await appSupportDirectory();
  co_return QDir(dir).filePath(QStringLiteral("update-state.json"));
}

}  // namespace

// Each value is looked up on its own, so one can be overridden while the others stay as built.
AppUpdateConfig AppUpdateConfig::fromBuild() {
  AppUpdateConfig config;
  config.manifestUrl = QUrl(setting("CDL_UPDATE_MANIFEST_URL", CDL_UPDATE_MANIFEST_URL));
  config.downloadPageUrl = QUrl(setting("CDL_UPDATE_DOWNLOAD_URL", CDL_UPDATE_DOWNLOAD_URL));
  config.releasePagePrefix = setting("CDL_UPDATE_RELEASE_PREFIX", CDL_UPDATE_RELEASE_PREFIX);
  return config;
}

// These names are compared exactly with the "platform" of the manifest's assets and of the saved
// state, so changing one discards remembered releases and stops assets from matching. Everything
// that is neither Windows nor macOS counts as "linux".
QString AppUpdateService::currentPlatform() {
#if defined(Q_OS_WIN)
  return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
  return QStringLiteral("macos");
#else
  return QStringLiteral("linux");
#endif
}

AppUpdateService::AppUpdateService(AppUpdateConfig config, Dependencies dependencies,
                                   QObject* parent)
    : QObject(parent), config_(std::move(config)), deps_(std::move(dependencies)) {
  // Each dependency the caller left out gets its real implementation here. Later code calls them
  // without testing, so none may stay empty.
  if (!deps_.get) deps_.get = httpGet;
  if (!deps_.installedVersion)
    deps_.installedVersion = [] { return QCoreApplication::applicationVersion(); };
  if (!deps_.stateFile) deps_.stateFile = defaultStateFile;
  if (deps_.platform.isEmpty()) deps_.platform = currentPlatform();
  if (!deps_.clock) deps_.clock = [] { return QDateTime::currentDateTime(); };
}

// Created on first use, which is when the environment is read, and not deleted at exit.
AppUpdateService& AppUpdateService::instance() {
  static AppUpdateService* service = new AppUpdateService(AppUpdateConfig::fromBuild());
  return *service;
}

// Compares the parts as numbers, so "v1.10.0" is newer than "1.9.0". Text that is no version
// throws UpdateCheckError instead of giving an answer. Two pre-releases of the same numbers are
// not ordered: "1.2.0-rc.2" does not count as newer than "1.2.0-rc.1".
bool AppUpdateService::isNewerRelease(const QString& candidate, const QString& installed) {
  const auto a = versionPattern().match(candidate);
  const auto b = versionPattern().match(installed);
  if (!a.hasMatch() || !b.hasMatch()) throw UpdateCheckError("Invalid version");
  for (int i = 1; i <= 3; ++i) {
    bool okA = false, okB = false;
    const qulonglong x = a.captured(i).toULongLong(&okA);
    const qulonglong y = b.captured(i).toULongLong(&okB);
    // The pattern allows any number of digits; a part too large for 64 bits fails here instead of
    // comparing as 0.
    if (!okA || !okB) throw UpdateCheckError("Invalid version");
    // The first differing part decides: 2.0.0 against 1.9.9 ends at the 2.
    if (x != y) return x > y;
  }
  // Equal numbers: only a release over a pre-release is newer; build metadata is ignored.
  return a.captured(4).isEmpty() && !b.captured(4).isEmpty();
}

// The first caller does the loading itself; later callers wait until it is done. Once loaded, it
// returns without waiting.
QCoro::Task<void> AppUpdateService::loaded() {
  QPointer<AppUpdateService> self(this);
  if (!loadStarted_) {
    QCoro::Task<void> loading = load();
    co_await std::move(loading);
    co_return;
  }
  // `changed` is also emitted for other reasons, such as a check starting, so the flag is tested
  // again after each signal. `self` comes first because the service may be gone by then.
  while (self && !self->loadDone_) {
    QCoro::Task<bool> waiting = waitForSignal(self.data(), &AppUpdateService::changed);
    co_await std::move(waiting);
  }
}

QCoro::Task<void> AppUpdateService::load() {
  // Set before the first suspension, so a second call of loaded() in the meantime waits instead of
  // reading the file again.
  loadStarted_ = true;
  QPointer<AppUpdateService> self(this);
  QCoro::Task<QString> locating = deps_.stateFile();
  QString path;
  try {
    path = co_await std::move(locating);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception& e) {
    // The path stays empty, so nothing is read and save() does nothing, but loading still
    // completes and the waiting callers go on.
    CDL_WARN("updates") << "No place for the update state:" << e.what();
  }
  if (!self) co_return;
  statePath_ = path;
  // Any error ends reading and keeps what was read so far.
  QFile file(path);
  if (!path.isEmpty() && file.open(QIODevice::ReadOnly)) {
    try {
      const Json state = parseJson(file.readAll());
      if (state.is_object()) {
        if (state.contains("ignored")) {
          const Json& ignored = state["ignored"];
          // Null means nothing is ignored. Any other type than text throws, which also skips the
          // fields read below.
          if (ignored.is_string())
            ignored_ = QString::fromStdString(ignored.get<std::string>());
          else if (!ignored.is_null())
            throw UpdateCheckError("ignored");
        }
        if (state.contains("checkedAt")) checkedAt_ = parseTime(state["checkedAt"]);
        const Json platform = state.value("platform", Json());
        const Json tag = state.value("releaseTag", Json());
        // A remembered release counts only if it was found for this platform and is still newer
        // than the installed version. After updating to v1.3.0, a saved "v1.3.0" is dropped here.
        if (platform.is_string() &&
            QString::fromStdString(platform.get<std::string>()) == deps_.platform &&
            tag.is_string()) {
          const QString t = QString::fromStdString(tag.get<std::string>());
          if (plainTag().match(t).hasMatch() && isNewerRelease(t, deps_.installedVersion())) {
            firstSeenAt_ = parseTime(state.value("firstSeenAt", Json()));
            // Without a usable time the wait for the first reminder starts now; reminder() would
            // otherwise have nothing to count from.
            if (!firstSeenAt_) firstSeenAt_ = now();
            remindedAt_ = parseTime(state.value("remindedAt", Json()));
            // The state file keeps only the tag; the address is taken from the current
            // configuration.
            available_ = AppRelease{t, config_.downloadPageUrl};
          }
        }
      }
    } catch (const std::exception& e) {
      CDL_INFO("updates") << "Update state partly read:" << e.what();
    }
  }
  // Reached after a missing or broken file too. The flag has to be set before the signal, since
  // callers in loaded() test it when they wake.
  loadDone_ = true;
  emit changed();
}

void AppUpdateService::save() {
  if (statePath_.isEmpty()) return;
  OrderedJson state = OrderedJson::object();
  // Absent values are written as null, which load() reads back as absent.
  auto time = [](const std::optional<QDateTime>& t) {
    return t ? OrderedJson(isoUtc(*t).toStdString()) : OrderedJson(nullptr);
  };
  auto text = [](const std::optional<QString>& s) {
    return s ? OrderedJson(s->toStdString()) : OrderedJson(nullptr);
  };
  state["ignored"] = text(ignored_);
  state["firstSeenAt"] = time(firstSeenAt_);
  state["remindedAt"] = time(remindedAt_);
  state["releaseTag"] = available_ ? OrderedJson(available_->tag.toStdString()) : OrderedJson();
  state["platform"] = deps_.platform.toStdString();
  state["checkedAt"] = time(checkedAt_);
  // QSaveFile does not create missing directories.
  QDir().mkpath(QFileInfo(statePath_).absolutePath());
  // Written whole through a temporary file: a crash leaves the previous state, never half of it.
  QSaveFile file(statePath_);
  if (!file.open(QIODevice::WriteOnly)) {
    CDL_WARN("updates") << "Update state not saved:" << file.errorString();
    return;
  }
  file.write(QByteArray::fromStdString(state.dump()));
  // Puts the new file in place of the old one. It also reports an earlier failed write, so the
  // result of write() needs no check of its own.
  if (!file.commit()) CDL_WARN("updates") << "Update state not saved:" << file.errorString();
}

// One check runs at a time. A call during a running check waits for it and shares its result,
// whatever its own `manual` says.
QCoro::Task<UpdateCheckResult> AppUpdateService::check(bool manual) {
  QPointer<AppUpdateService> self(this);
  if (running_) {
    QCoro::Task<bool> waiting = waitForSignal(this, &AppUpdateService::checkFinished);
    co_await std::move(waiting);
    co_return self ? self->lastResult_ : UpdateCheckResult::failed;
  }
  // Set before anything is awaited, so a call arriving during the check takes the branch above.
  running_ = true;
  emit changed();
  QCoro::Task<UpdateCheckResult> checking = runCheck(manual);
  UpdateCheckResult result = UpdateCheckResult::failed;
  try {
    result = co_await std::move(checking);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    result = UpdateCheckResult::failed;
  }
  // The service was destroyed during the check: the result is a local and can still be returned,
  // but no member may be touched.
  if (!self) co_return result;
  // Result and flag are stored before the signals, because callers waiting for checkFinished read
  // lastResult_ as soon as they wake.
  self->lastResult_ = result;
  self->running_ = false;
  emit self->changed();
  emit self->checkFinished();
  co_return result;
}

QCoro::Task<UpdateCheckResult> AppUpdateService::runCheck(bool manual) {
  QPointer<AppUpdateService> self(this);
  QCoro::Task<void> loading = loaded();
  // The time of the last check and the held release come from the saved state, so nothing can be
  // decided before it is loaded.
  co_await std::move(loading);
  if (!self) co_return UpdateCheckResult::failed;
  const QDateTime started = now();
  // Applies to automatic checks only. One 23 hours after the last is skipped, one after exactly 24
  // hours runs. Only completed checks set checkedAt_, so a failed one may be repeated at once.
  if (!manual && checkedAt_) {
    const qint64 since = checkedAt_->msecsTo(started);
    // A clock that went backwards does not skip.
    if (since >= 0 && since < kDayMs) co_return UpdateCheckResult::skipped;
  }
  // Without both addresses no answer could be accepted: nothing is asked.
  if (!config_.manifestUrl.isValid() || config_.manifestUrl.scheme() != QLatin1String("https") ||
      config_.releasePagePrefix.isEmpty()) {
    CDL_INFO("updates") << "No release manifest configured";
    co_return UpdateCheckResult::unconfigured;
  }
  QCoro::Task<UpdateHttpResponse> getting = deps_.get(config_.manifestUrl);
  UpdateHttpResponse response;
  try {
    response = co_await std::move(getting);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception& e) {
    CDL_INFO("updates") << "Update check failed:" << e.what();
    co_return UpdateCheckResult::failed;
  }
  if (!self) co_return UpdateCheckResult::failed;
  std::optional<AppRelease> found;
  try {
    if (response.status != 200) throw UpdateCheckError("HTTP failure");
    const Json manifest = parseJson(response.body);
    if (!manifest.is_object()) throw UpdateCheckError("Manifest is not an object");
    const Json tagValue = manifest.value("tag", Json());
    // A tag that is missing or not text becomes an empty string, which the pattern then rejects.
    const QString tag =
        tagValue.is_string() ? QString::fromStdString(tagValue.get<std::string>()) : QString();
    if (!plainTag().match(tag).hasMatch()) throw UpdateCheckError("Invalid release version");
    const Json urlValue = manifest.value("url", Json());
    const QString url = urlValue.is_string()
                            ? QUrl(QString::fromStdString(urlValue.get<std::string>())).toString()
                            : QString();
    // The address must be exactly the prefix followed by the tag, so a manifest cannot pair a tag
    // with another page. It serves only as a test: the release handed out carries the configured
    // download page.
    if (config_.releasePagePrefix.isEmpty() || url != config_.releasePagePrefix + tag)
      throw UpdateCheckError("Invalid release URL");
    // A manifest without an asset for this platform is not an error. The check then ends as
    // "current", even when the tag is newer.
    bool forThisSystem = false;
    const Json assets = manifest.value("assets", Json());
    if (assets.is_array()) {
      for (const Json& asset : assets)
        if (asset.is_object() && asset.value("platform", Json()) == deps_.platform.toStdString())
          forThisSystem = true;
    }
    if (forThisSystem && isNewerRelease(tag, deps_.installedVersion()))
      found = AppRelease{tag, config_.downloadPageUrl};
  } catch (const std::exception& e) {
    CDL_INFO("updates") << "Update check failed:" << e.what();
    co_return UpdateCheckResult::failed;
  }
  const std::optional<QString> foundTag = found ? std::optional(found->tag) : std::nullopt;
  const std::optional<QString> heldTag = available_ ? std::optional(available_->tag) : std::nullopt;
  // A different tag, or a release no longer offered, restarts the waiting. The same tag keeps its
  // times; otherwise each daily check would push the reminder further away.
  if (foundTag != heldTag) {
    firstSeenAt_ = found ? std::optional(now()) : std::nullopt;
    remindedAt_.reset();
    shownTag_.reset();
  }
  available_ = found;
  // Reached only with an accepted manifest. Release and time are both set before save(), so the
  // file holds them together.
  checkedAt_ = now();
  save();
  co_return available_ ? UpdateCheckResult::available : UpdateCheckResult::current;
}

std::optional<AppRelease> AppUpdateService::reminder() const {
  if (!available_ || (ignored_ && *ignored_ == available_->tag)) return std::nullopt;
  // A reminder on display stays due until dismissed. Without this line it would vanish at once,
  // because markReminded has just set remindedAt_ to now.
  if (shownTag_ && *shownTag_ == available_->tag) return available_;
  const bool fromReminded = remindedAt_.has_value();
  // The first reminder counts from when the release was first seen, later ones from the last
  // reminder.
  const std::optional<QDateTime> since = fromReminded ? remindedAt_ : firstSeenAt_;
  if (!since) return std::nullopt;
  const qint64 waited = since->msecsTo(now());
  // The first comes after 3 days (259,200,000 ms), a repeat after 7 (604,800,000 ms). A clock set
  // back makes the wait negative, and nothing is due.
  if (waited >= (fromReminded ? 7 : 3) * kDayMs) return available_;
  return std::nullopt;
}

// Called when the reminder is shown. Calls for another tag, before it is due or while it is
// already on display do nothing, so showing it again does not move the 7 days.
void AppUpdateService::markReminded(const QString& tag) {
  const auto due = reminder();
  if (!due || due->tag != tag || (shownTag_ && *shownTag_ == tag)) return;
  remindedAt_ = now();
  shownTag_ = tag;
  emit changed();
  save();
}

// Not saved, because shownTag_ is not part of the state file. remindedAt_ was stored when the
// reminder appeared, so the next one comes 7 days after that, across a restart too.
void AppUpdateService::dismiss() {
  shownTag_.reset();
  emit changed();
}

// Silences the held tag alone: a later release has another tag and is reminded of again. With no
// release held, this clears an earlier choice.
void AppUpdateService::ignore() {
  ignored_ = available_ ? std::optional(available_->tag) : std::nullopt;
  emit changed();
  save();
}

}  // namespace cdl
