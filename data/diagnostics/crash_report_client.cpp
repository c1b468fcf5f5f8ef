/*
 * Builds crash reports as JSON and posts them, and separately records fatal signals on disk. A
 * parsed endpoint supplies the address and key; makeErrorReport joins the stored tags and
 * breadcrumbs with one error, send runs the hook, and post carries both reports and feedback. The
 * signal part does not use the client: installing opens a record file, the handler appends a line
 * to it, and takePendingNativeCrash reads and empties it. The two parts meet only if a caller
 * turns that line into a report.
 */
#include "data/diagnostics/crash_report_client.h"

#include <QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>

#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/util/logging.h"

namespace cdl::diagnostics {

namespace {

bool isLoopbackHost(const QString& host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

QString utcNowText() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs); }

}  // namespace

CrashReportEndpoint CrashReportEndpoint::parse(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty())
    throw std::invalid_argument("crash-report endpoint is not a URL");
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("https") &&
      !(scheme == QLatin1String("http") && isLoopbackHost(url.host())))
    throw std::invalid_argument("crash-report endpoint must use https");
  static const QRegularExpression keyPattern(QStringLiteral("^[0-9a-fA-F]{32}$"));
  if (!keyPattern.match(url.userName()).hasMatch())
    throw std::invalid_argument("crash-report endpoint has no valid public key");
  // Exactly one numeric segment is allowed: /42 and /42/ both give 42, while /a/42 is refused.
  static const QRegularExpression projectPattern(QStringLiteral("^/([0-9]+)/?$"));
  const auto project = projectPattern.match(url.path());
  if (!project.hasMatch()) throw std::invalid_argument("crash-report endpoint has no project id");

  CrashReportEndpoint endpoint;
  endpoint.publicKey = url.userName();
  // Built from single parts so that the key in the user name does not end up in the request
  // address. A missing port is -1, which setPort takes as no port. Project 42 gives the path
  // /api/42/store/.
  QUrl store;
  store.setScheme(scheme);
  store.setHost(url.host());
  store.setPort(url.port());
  store.setPath(QStringLiteral("/api/%1/store/").arg(project.captured(1)));
  endpoint.storeUrl = store;
  return endpoint;
}

CrashReportClient::CrashReportClient(CrashReportEndpoint endpoint, BeforeSend beforeSend)
    : endpoint_(std::move(endpoint)), beforeSend_(std::move(beforeSend)) {}

CrashReportClient::~CrashReportClient() = default;

void CrashReportClient::setTag(const QString& key, const QString& value) { tags_[key] = value; }

void CrashReportClient::addBreadcrumb(const QString& category, const QString& message,
                                      const OrderedJson& data) {
  Json crumb = {{"type", "default"},
                {"category", toStd(category)},
                {"message", toStd(message)},
                {"level", "info"},
                {"timestamp", toStd(utcNowText())}};
  // Going through text converts OrderedJson to Json. This happens before the crumb is stored, so
  // data that fails to convert throws without leaving a partial entry.
  crumb["data"] = Json::parse(data.dump());
  // The newest crumb is at the back. The 101st pushes out the one at the front, leaving 100.
  breadcrumbs_.push_back(std::move(crumb));
  while (breadcrumbs_.size() > static_cast<size_t>(kMaxBreadcrumbs)) breadcrumbs_.pop_front();
}

Json CrashReportClient::makeErrorReport(const QString& type, const QString& message,
                                        const QString& stack,
                                        const QMap<QString, QString>& tags) const {
  // Starts as an object so that a report without tags carries {} and not null.
  Json tagJson = Json::object();
  for (auto it = tags_.begin(); it != tags_.end(); ++it)
    tagJson[toStd(it.key())] = toStd(it.value());
  // Runs after the scope's tags, so on an equal key the report's own value wins; tags_ itself is
  // not changed.
  for (auto it = tags.begin(); it != tags.end(); ++it) tagJson[toStd(it.key())] = toStd(it.value());

  Json exception = {{"type", toStd(type)}, {"value", toStd(message)}};
  // Skipping empty parts keeps a trailing newline from becoming a frame. With an empty stack the
  // exception has no stacktrace at all.
  const QStringList lines = stack.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  if (!lines.isEmpty()) {
    // Frames are sent outermost first.
    Json frames = Json::array();
    // The text is innermost first, so it is walked backwards: lines c, b, a are sent as a, b, c.
    for (auto it = lines.crbegin(); it != lines.crend(); ++it)
      frames.push_back({{"function", toStd(it->trimmed())}});
    exception["stacktrace"] = {{"frames", frames}};
  }

  Json crumbs = Json::array();
  for (const auto& crumb : breadcrumbs_) crumbs.push_back(crumb);

  // No release and no distribution: reports are grouped by environment only.
  return Json{{"event_id", toStd(QUuid::createUuid().toString(QUuid::Id128))},
              {"timestamp", toStd(utcNowText())},
              {"platform", "native"},
              {"level", "error"},
              {"logger", "cinderlux"},
              {"environment", "production"},
              {"tags", tagJson},
              {"breadcrumbs", {{"values", crumbs}}},
              {"exception", {{"values", Json::array({exception})}}}};
}

QCoro::Task<bool> CrashReportClient::send(Json report, int timeoutMs) {
  if (beforeSend_) {
    // Stays empty both when the hook drops the report and when it throws, so a report the hook
    // failed to process is never sent unfiltered.
    std::optional<Json> kept;
    try {
      kept = beforeSend_(std::move(report));
    } catch (const std::exception& e) {
      CDL_WARN("diagnostics") << "Crash report not sent:" << e.what();
    }
    if (!kept) co_return false;
    report = std::move(*kept);
  }
  QByteArray body;
  // dump throws on text that is not valid UTF-8. Catching it here keeps the promise that send does
  // not throw.
  try {
    body = QByteArray::fromStdString(report.dump());
  } catch (const std::exception& e) {
    CDL_WARN("diagnostics") << "Crash report not sent:" << e.what();
    co_return false;
  }
  QCoro::Task<bool> posting = post(endpoint_.storeUrl, std::move(body), timeoutMs);
  co_return co_await std::move(posting);
}

QCoro::Task<bool> CrashReportClient::sendFeedback(QString message, QString name, QString email,
                                                  int timeoutMs) {
  QUrl url = endpoint_.storeUrl;
  // Derives the address from the store path: /api/42/store/ becomes /api/42/user-feedback/. url is
  // a copy, so endpoint_ keeps its own.
  url.setPath(url.path().replace(QStringLiteral("/store/"), QStringLiteral("/user-feedback/")));
  Json feedback = {{"event_id", QUuid::createUuid().toString(QUuid::Id128).toStdString()},
                   {"comments", message.toStdString()}};
  if (!name.trimmed().isEmpty()) feedback["name"] = name.trimmed().toStdString();
  if (!email.trimmed().isEmpty()) feedback["email"] = email.trimmed().toStdString();
  // Invalid UTF-8 is replaced instead of throwing, which matters because no try block surrounds
  // this dump.
  QByteArray body =
      QByteArray::fromStdString(feedback.dump(-1, ' ', false, Json::error_handler_t::replace));
  QCoro::Task<bool> posting = post(url, std::move(body), timeoutMs);
  co_return co_await std::move(posting);
}

// The arguments are taken by value so that they live in the coroutine while it is suspended;
// references could dangle by then.
QCoro::Task<bool> CrashReportClient::post(QUrl url, QByteArray body, int timeoutMs) {
  try {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("cinderlux-crash/1"));
    request.setRawHeader("X-Report-Auth",
                         "key=" + endpoint_.publicKey.toLatin1() + ", client=cinderlux-crash/1");
    // A redirect is not followed, so the body and key go to no other address. Its 3xx status then
    // counts as a failure below.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = network_.post(request, body);
    // The reply belongs to network_ and can be destroyed during the wait. The guard is then null,
    // and the coroutine ends without touching it.
    QPointer<QNetworkReply> guard(reply);
    // A hard limit on the whole exchange: the post is given up after timeoutMs.
    QTimer limit;
    limit.setSingleShot(true);
    // abort() makes the reply emit finished, so the wait below resumes on a timeout too, with
    // OperationCanceledError.
    QObject::connect(&limit, &QTimer::timeout, reply, &QNetworkReply::abort);
    limit.start(timeoutMs);
    // A reply that has already finished will not emit the signal again, and waiting for it would
    // never end.
    if (!reply->isFinished()) {
      auto finishing = qCoro(reply, &QNetworkReply::finished);
      co_await std::move(finishing);
    }
    if (!guard) co_return false;
    // (A deleteLater connected to finished keeps the wait above from ever resuming.)
    guard->deleteLater();
    if (guard->error() == QNetworkReply::OperationCanceledError) {
      CDL_WARN("diagnostics") << "Crash report to" << url.host() << "timed out";
      co_return false;
    }
    // Without an HTTP answer the attribute is empty and toInt gives 0, which the range check
    // rejects.
    const int status = guard->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (guard->error() != QNetworkReply::NoError || status < 200 || status >= 300) {
      CDL_WARN("diagnostics") << "Crash report to" << url.host() << "failed, status" << status;
      co_return false;
    }
    co_return true;
  } catch (const std::exception& e) {
    CDL_WARN("diagnostics") << "Crash report not sent:" << e.what();
  }
  co_return false;
}

// --- native crash handler ----------------------------------------------------------------------

namespace {

// gPrevious is sized from this list and shares its indexes. A signal added here also needs a case
// in signalName, or it is recorded just as "signal".
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
int gRecordFd = -1;
struct sigaction gPrevious[sizeof(kFatalSignals) / sizeof(int)];
bool gInstalled = false;
// Set by the first fatal signal: a handler this one hands over to may end the process with
// another (abort() raises SIGABRT), which is not the crash.
volatile sig_atomic_t gRecorded = 0;

const char* signalName(int signo) {
  switch (signo) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return "signal";
  }
}

void onFatalSignal(int signo) {
  if (gRecordFd >= 0 && !gRecorded) {
    gRecorded = 1;
    char line[64];
    // Only async-signal-safe work here: format by hand and write(2).
    const char prefix[] = "signal ";
    size_t n = 0;
    for (const char* p = prefix; *p; ++p) line[n++] = *p;
    // The remainders come out last digit first: 10 is stored as 0, 1 and copied from the end as 1,
    // 0.
    char digits[12];
    int d = 0;
    int value = signo;
    do {
      digits[d++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && d < 11);
    while (d > 0) line[n++] = digits[--d];
    line[n++] = ' ';
    // The limit leaves room in the buffer for the newline.
    for (const char* p = signalName(signo); *p && n < sizeof(line) - 2; ++p) line[n++] = *p;
    line[n++] = '\n';
    // Nothing useful can be done about a failed write at this point, so the result is dropped and
    // the signal is still passed on.
    ssize_t ignored = ::write(gRecordFd, line, n);
    (void)ignored;
    ::fsync(gRecordFd);
  }
  // Hand the signal to whoever had it before (by default: end the process with a core).
  for (size_t i = 0; i < sizeof(kFatalSignals) / sizeof(int); ++i) {
    // Must come before the raise. SA_RESETHAND has already put back the default action, so without
    // this an earlier handler would miss the signal.
    if (kFatalSignals[i] == signo) ::sigaction(signo, &gPrevious[i], nullptr);
  }
  ::raise(signo);
}

}  // namespace

// While a handler is installed, another call does nothing, even with a different file.
void installNativeCrashHandler(const QString& recordFile) {
  if (gInstalled) return;
  QDir().mkpath(QFileInfo(recordFile).absolutePath());
  // Opened in advance so the handler has only to write. O_APPEND keeps lines not yet collected,
  // and mode 0600 limits a new file to its owner.
  gRecordFd = ::open(QFile::encodeName(recordFile).constData(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // No signal has been hooked at this point and gInstalled is still false, so a later call can try
  // again.
  if (gRecordFd < 0) {
    CDL_WARN("diagnostics") << "Native crash handler not installed: cannot open its record file";
    return;
  }
  for (size_t i = 0; i < sizeof(kFatalSignals) / sizeof(int); ++i) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    // The action resets on entry, so a repeat of the same signal inside the handler does not run
    // it again.
    action.sa_flags = SA_RESETHAND;
    ::sigaction(kFatalSignals[i], &action, &gPrevious[i]);
  }
  gInstalled = true;
}

void uninstallNativeCrashHandler() {
  if (!gInstalled) return;
  // The old handlers go back before the descriptor is closed, so a signal arriving in between
  // cannot write to a closed file.
  for (size_t i = 0; i < sizeof(kFatalSignals) / sizeof(int); ++i)
    ::sigaction(kFatalSignals[i], &gPrevious[i], nullptr);
  ::close(gRecordFd);
  gRecordFd = -1;
  gInstalled = false;
}

std::optional<QString> takePendingNativeCrash(const QString& recordFile) {
  QFile file(recordFile);
  // The existence check comes first because opening for ReadWrite would create a missing file.
  if (!file.exists() || !file.open(QIODevice::ReadWrite)) return std::nullopt;
  const QString text = QString::fromUtf8(file.readAll()).trimmed();
  // Emptied, not deleted, so a handler already installed on this path keeps writing to the same
  // file. The next call then finds nothing to report twice.
  file.resize(0);
  if (text.isEmpty()) return std::nullopt;
  // Several crashes may have piled up; only the latest line is returned and the earlier ones are
  // discarded.
  return text.split(QLatin1Char('\n')).constLast().trimmed();
}

}  // namespace cdl::diagnostics
