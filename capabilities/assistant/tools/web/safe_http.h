#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace cdl::assistant {

// A web fetch refused or failed, with the short code the web tool hands the model.
class WebException : public std::runtime_error {
 public:
  explicit WebException(QString code)
      : std::runtime_error(("WebException(" + code + ")").toStdString()), code_(std::move(code)) {}
  const QString& code() const { return code_; }
  QString toString() const { return QStringLiteral("WebException(") + code_ + QLatin1Char(')'); }

 private:
  QString code_;
};

struct WebResponse {
  QUrl url;
  int status = 0;
  std::optional<QString> contentType;
  QString body;
};

struct SafeHttpSettings {
  std::chrono::milliseconds timeout = std::chrono::seconds(15);  // each phase
  qint64 maxBytes = 3145728;
  int maxRedirects = 5;
};

// Fetches one public web page. Every address connected to, for the first request and every
// redirect, is resolved here, checked by isPublic and pinned, so a page can never steer the
// assistant at this machine or the user's network. curl never resolves on its own and never
// uses a proxy.
class SafeHttp {
 public:
  // Gives the addresses of a host name; throws WebException "dnsFailed" or "timeout".
  using Resolver =
      std::function<QList<QHostAddress>(const QString& host, std::chrono::milliseconds limit)>;
  // Tests only: where a checked, pinned address is really connected to.
  using Translation = std::function<std::pair<QHostAddress, quint16>(const QHostAddress& address,
                                                                     quint16 port)>;

  explicit SafeHttp(SafeHttpSettings settings = {});

  const SafeHttpSettings& settings() const { return settings_; }

  // The activity check runs on the caller's thread, once before each body chunk is kept.
  QCoro::Task<WebResponse> request(QUrl url, std::function<bool()> active) const;

  static bool isPublic(const QHostAddress& address);
  static QString decode(const QByteArray& body, const std::optional<QString>& charset);

  // Test seams: a resolver in place of the system's, a translation of pinned addresses to
  // loopback ports (applied after the check), and a CA file trusted instead of the system's.
  void setResolverForTests(Resolver resolver) { resolver_ = std::move(resolver); }
  void setTranslationForTests(Translation translation) { translation_ = std::move(translation); }
  void setCaFileForTests(QString file) { caFile_ = std::move(file); }

 private:
  SafeHttpSettings settings_;
  Resolver resolver_;
  Translation translation_;
  QString caFile_;
};

}  // namespace cdl::assistant
