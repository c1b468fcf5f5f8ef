#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>

#include "core/async/single_flight.h"
#include "core/capabilities/source_capabilities.h"
#include "data/net/http_client.h"
#include "data/sources/config/source_config.h"
#include "data/sources/dlna/dlna_xml.h"

namespace cdl::sources {

inline constexpr qint64 kMaxDescriptionBytes = 1 << 20;
inline constexpr qint64 kMaxBrowseBytes = 16 << 20;

// One XML request (no redirects, at most `limit` bytes); a status other than 200 fails
// networkUnavailable "DLNA device request failed (HTTP n).", an answer over the limit
// quotaExceeded, no answer in time a TimeoutError "DLNA".
QCoro::Task<std::shared_ptr<XmlNode>> fetchXml(std::shared_ptr<net::HttpClient> client,
                                               QUrl address, std::chrono::milliseconds timeout,
                                               qint64 limit,
                                               std::optional<QString> body = std::nullopt,
                                               net::HttpHeaders headers = {},
                                               QByteArray method = "GET");

// The ContentDirectory Browse request body, one line.
QString browseEnvelope(const QString& serviceType, const QString& objectId, const QString& flag,
                       qint64 start, qint64 count);

struct DlnaContentDirectory {
  QUrl control;
  QString serviceType;
};

struct DlnaBrowse {
  std::shared_ptr<XmlNode> didl;
  qint64 returned = 0;
  qint64 total = 0;
};

// A UPnP media server: folders ("c:<object id>") and items ("i:<object id>") through its
// ContentDirectory; an item plays from the address the server offers on its own host.
class DlnaPlugin : public SourceCapability, public std::enable_shared_from_this<DlnaPlugin> {
 public:
  explicit DlnaPlugin(SourceConfig config);
  ~DlnaPlugin() override;

  QCoro::Task<BrowseResult> browse(BrowseRequest request, CallContext context) override;
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest request,
                                                       CallContext context) override;
  QCoro::Task<void> dispose() override;

  QCoro::Task<DlnaContentDirectory> contentDirectory();
  QCoro::Task<DlnaBrowse> browseObject(QString objectId, QString flag, qint64 count = 0,
                                       qint64 start = 0);
  // The item's media address on the configured host, preferring video and audio resources.
  std::optional<QUrl> media(const XmlNode& item) const;

 private:
  QCoro::Task<DlnaContentDirectory> findService();
  std::shared_ptr<net::HttpClient> client();
  std::chrono::milliseconds timeout() const;

  SourceConfig config_;
  QUrl address_;
  std::shared_ptr<net::HttpClient> client_;
  SingleFlight<int, DlnaContentDirectory> lookup_{FlightCache::successes};
};

// A DLNA server found on the local network.
struct DlnaDevice {
  QString name;
  QUrl location;  // its device description
};

// SSDP search for media servers on every IPv4 interface. A location is taken only from a reply
// whose sender is the location's host.
class DlnaDiscovery {
 public:
  static constexpr std::chrono::milliseconds kWindow{3'000};
  static QCoro::Task<QList<DlnaDevice>> search();
  // The LOCATION of one search answer, when it is http(s) on the sender's own address.
  static std::optional<QUrl> locationOf(const QByteArray& datagram, const QHostAddress& sender);
};

}  // namespace cdl::sources
