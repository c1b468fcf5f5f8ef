#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>

#include "core/util/json.h"
#include "data/metadata/tmdb/tmdb_config.h"

namespace cdl {

namespace net {
class HttpClient;
}

// Query parameters of one TMDB request, in the order they are sent.
using TmdbQuery = QList<QPair<QString, QString>>;

// What the provider holds of a transport: one JSON GET, and closing.
using TmdbGet = std::function<QCoro::Task<Json>(QString path, TmdbQuery query)>;
using TmdbClose = std::function<void()>;

struct TmdbTransportOptions {
  // The public API origin ("/3" is put in front of every path) and the platform origin whose
  // "/v1/tmdb" relays cloud requests; empty takes the active server environment's.
  QUrl apiOrigin = QUrl(QString::fromLatin1(kTmdbApiOrigin));
  QUrl cloudOrigin;
  // One attempt: connecting, sending and reading the whole body.
  std::chrono::milliseconds attemptTimeout{20'000};
  // The pause between attempts; a plain timer unless a test supplies its own.
  std::function<QCoro::Task<void>(std::chrono::milliseconds)> sleep;
};

// Every TMDB request of the application: a JSON GET with a time limit, a 4 MiB body cap, up to
// three attempts and one mapping of failures to PluginException codes. Redirects are not
// followed; at most two connections per host. The token travels only in the Authorization
// header and never reaches a log or an error text. Main thread only.
class TmdbTransport : public std::enable_shared_from_this<TmdbTransport> {
 public:
  static constexpr qint64 kMaxBodyBytes = 4 * 1024 * 1024;

  // For a configured configuration: cloud mode sends no token.
  static std::shared_ptr<TmdbTransport> create(const TmdbConfig& config,
                                               TmdbTransportOptions options = {});
  ~TmdbTransport();
  TmdbTransport(const TmdbTransport&) = delete;
  TmdbTransport& operator=(const TmdbTransport&) = delete;

  // The body of a 200 answer, which must be a JSON object; path begins with "/".
  QCoro::Task<Json> get(QString path, TmdbQuery query);
  // Aborts requests in flight; every later get fails with "cancelled". Harmless twice.
  void close();
  bool closed() const { return closed_; }
  bool cloud() const { return cloud_; }

  // The two functions the provider is built with; they keep the transport alive.
  static TmdbGet getter(std::shared_ptr<TmdbTransport> transport);
  static TmdbClose closer(std::shared_ptr<TmdbTransport> transport);

 private:
  struct Answer;
  TmdbTransport(const TmdbConfig& config, TmdbTransportOptions options);
  QUrl urlFor(const QString& path, const TmdbQuery& query) const;
  static QCoro::Task<Json> getIn(std::shared_ptr<TmdbTransport> self, QString path,
                                 TmdbQuery query);
  static QCoro::Task<Answer> attempt(std::shared_ptr<TmdbTransport> self, QUrl url);

  bool cloud_;
  QString token_;
  TmdbTransportOptions options_;
  std::unique_ptr<net::HttpClient> client_;
  bool closed_ = false;
};

}  // namespace cdl
