#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <deque>
#include <functional>
#include <optional>

#include "core/util/json.h"

namespace cdl::diagnostics {

// Where reports go, parsed from the key in URL form: scheme://<public key>@host[:port]/<project
// id>.
struct CrashReportEndpoint {
  QUrl storeUrl;      // scheme://host[:port]/api/<project id>/store/
  QString publicKey;  // never logged

  // Throws std::invalid_argument on a malformed endpoint. Plain http is accepted only for loopback
  // hosts, so a report never crosses the network unencrypted.
  static CrashReportEndpoint parse(const QString& text);
};

// A small crash-report client: keeps the last breadcrumbs and the scope tags, runs a before-send
// hook on every report and posts reports as JSON over HTTPS. Main thread only.
class CrashReportClient {
 public:
  // Gets the report; gives it back (possibly changed) to send it, or nullopt to drop it.
  using BeforeSend = std::function<std::optional<Json>(Json report)>;

  static constexpr int kMaxBreadcrumbs = 100;

  explicit CrashReportClient(CrashReportEndpoint endpoint, BeforeSend beforeSend = {});
  ~CrashReportClient();

  void setTag(const QString& key, const QString& value);
  void addBreadcrumb(const QString& category, const QString& message, const OrderedJson& data);

  // A report of one error: exception type, message and stack text (one frame a line, innermost
  // first); `tags` are laid over the scope's tags for this report only.
  Json makeErrorReport(const QString& type, const QString& message, const QString& stack,
                       const QMap<QString, QString>& tags = {}) const;

  // Runs the hook, then sends. Completes when the server answered, or after timeoutMs; never
  // throws. Gives whether the server accepted the report.
  QCoro::Task<bool> send(Json report, int timeoutMs);
  // Posts the user's written feedback (the message, and name and e-mail when given) to the
  // service's feedback address. Never throws; gives whether the service accepted it.
  QCoro::Task<bool> sendFeedback(QString message, QString name, QString email, int timeoutMs);

 private:
  QCoro::Task<bool> post(QUrl url, QByteArray body, int timeoutMs);
  CrashReportEndpoint endpoint_;
  BeforeSend beforeSend_;
  QMap<QString, QString> tags_;
  std::deque<Json> breadcrumbs_;
  QNetworkAccessManager network_;
};

// The native crash handler of the main engine: catches fatal signals, writes one line naming the
// signal into a file opened at install time (async-signal-safe: only write(2)), and re-raises. The
// next start reads that file with takePendingNativeCrash().
void installNativeCrashHandler(const QString& recordFile);
void uninstallNativeCrashHandler();
// The recorded crash line ("signal 11 SIGSEGV"), emptying the file; nullopt when there is none.
std::optional<QString> takePendingNativeCrash(const QString& recordFile);

}  // namespace cdl::diagnostics
