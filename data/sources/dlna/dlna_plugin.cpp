/*
 * Browses a UPnP media server, turns its items into playable addresses and finds such servers on
 * the local network by SSDP. Browsing and resolving first get the ContentDirectory address from
 * the device description, then post a SOAP Browse to it and walk the DIDL-Lite document carried as
 * text in the answer. Descriptions and answers pass through one fetch function that applies the
 * time and size limits. Control and media addresses must lie on the configured host, and a
 * discovered location on its sender's.
 */
#include "data/sources/dlna/dlna_plugin.h"

#include <qcoro/qcorotimer.h>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUdpSocket>

#include "core/capabilities/plugin_exception.h"
#include "core/util/format_error.h"
#include "core/util/logging.h"
#include "data/sources/common/file_sources.h"
#include "data/sources/media/media_server_texts.h"

namespace cdl::sources {
namespace {

PluginException dlnaError(ErrorCode code, MediaText text) {
  return PluginException(code, mediaText(text), false);
}

// Works character by character, so an ampersand it has just written is not escaped again:
// "64$0/a&b" becomes "64$0&#47;a&amp;b".
QString escapeText(const QString& text) {
  QString out;
  for (const QChar c : text) {
    switch (c.unicode()) {
      case '&':
        out += QLatin1String("&amp;");
        break;
      case '<':
        out += QLatin1String("&lt;");
        break;
      case '>':
        out += QLatin1String("&gt;");
        break;
      case '"':
        out += QLatin1String("&quot;");
        break;
      case '\'':
        out += QLatin1String("&#39;");
        break;
      case '/':
        out += QLatin1String("&#47;");
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A missing element, a text that is no number and a number too large for qint64 all give 0, which
// browse reads as no further page.
qint64 integerText(const XmlNode& root, const QString& name) {
  const XmlNode* element = root.first(name);
  if (!element) return 0;
  bool ok = false;
  const qint64 value = element->allText().trimmed().toLongLong(&ok);
  return ok ? value : 0;
}

}  // namespace

// Parameters are taken by value because a coroutine keeps them in its frame, while references
// could outlive the caller's objects during a wait.
QCoro::Task<std::shared_ptr<XmlNode>> fetchXml(std::shared_ptr<net::HttpClient> client,
                                               QUrl address, std::chrono::milliseconds timeout,
                                               qint64 limit, std::optional<QString> body,
                                               net::HttpHeaders headers, QByteArray method) {
  std::optional<QByteArray> payload;
  if (body) payload = body->toUtf8();
  QCoro::Task<std::unique_ptr<net::HttpReply>> sending =
      client->send(method, address, headers, payload, timeout, QStringLiteral("DLNA"));
  std::unique_ptr<net::HttpReply> reply = co_await std::move(sending);
  std::function<void()> tooLarge = [] {
    throw PluginException(ErrorCode::quotaExceeded, mediaText(MediaText::DlnaAnswerTooLarge),
                          false);
  };
  QCoro::Task<QByteArray> reading = reply->readAll(timeout, limit, tooLarge);
  const QByteArray bytes = co_await std::move(reading);
  // The status is looked at after the body was read, so an error page over the limit fails as
  // quotaExceeded. A redirect such as 302 ends here too.
  if (reply->status() != 200)
    throw PluginException(ErrorCode::networkUnavailable,
                          mediaText(MediaText::DlnaRequestFailed).arg(reply->status()), true);
  // QString::fromUtf8 would put replacement characters for bad bytes without a word; the decoder
  // reports them, so the answer is refused rather than parsed with altered text.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder(bytes);
  if (decoder.hasError()) throw FormatError(QStringLiteral("The DLNA answer is not UTF-8 text."));
  co_return parseXmlDocument(text);
}

// The five values go in with a single arg() call, so an object id that contains "%3" is not taken
// for a placeholder. The flag is inserted unescaped and must be a plain name.
QString browseEnvelope(const QString& serviceType, const QString& objectId, const QString& flag,
                       qint64 start, qint64 count) {
  return QStringLiteral(
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
             "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
             "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
             "<u:Browse xmlns:u=\"%1\"><ObjectID>%2</ObjectID><BrowseFlag>%3</BrowseFlag>"
             "<Filter>*</Filter><StartingIndex>%4</StartingIndex>"
             "<RequestedCount>%5</RequestedCount><SortCriteria></SortCriteria></u:Browse>"
             "</s:Body></s:Envelope>")
      .arg(escapeText(serviceType), escapeText(objectId), flag, QString::number(start),
           QString::number(count));
}

DlnaPlugin::DlnaPlugin(SourceConfig config)
    : config_(std::move(config)), address_(QUrl(config_.address)) {}

// The client is made on first use, so it is null if nothing was requested.
DlnaPlugin::~DlnaPlugin() {
  if (client_) client_->close();
}

// Zero and negative settings count as one second; 20 gives 20000 ms.
std::chrono::milliseconds DlnaPlugin::timeout() const {
  return std::chrono::milliseconds(std::max<qint64>(1, config_.requestTimeoutSeconds) * 1000);
}

// Requests share one client, so the limit of connections per host applies to them together.
std::shared_ptr<net::HttpClient> DlnaPlugin::client() {
  if (!client_) {
    net::HttpClientOptions options;
    options.connectTimeout = timeout();
    options.maxConnectionsPerHost = int(std::max<qint64>(1, config_.maxConcurrentRequests));
    client_ = std::make_shared<net::HttpClient>(options);
  }
  return client_;
}

// Takes the first service that has a ContentDirectory type and a control path. Self keeps the
// plugin alive while the description is being fetched.
QCoro::Task<DlnaContentDirectory> DlnaPlugin::findService() {
  auto self = shared_from_this();
  QCoro::Task<std::shared_ptr<XmlNode>> fetching =
      fetchXml(client(), address_, timeout(), kMaxDescriptionBytes);
  const std::shared_ptr<XmlNode> description = co_await std::move(fetching);
  QUrl base = address_;
  if (const XmlNode* urlBase = description->localName == QLatin1String("URLBase")
                                   ? description.get()
                                   : description->first(QStringLiteral("URLBase"))) {
    const QUrl given(urlBase->allText().trimmed());
    if (given.isValid() && !given.host().isEmpty()) base = given;
  }
  for (const XmlNode* service : description->all(QStringLiteral("service"))) {
    const XmlNode* type = service->first(QStringLiteral("serviceType"));
    const XmlNode* control = service->first(QStringLiteral("controlURL"));
    const QString serviceType = type ? type->allText().trimmed() : QString();
    const QString path = control ? control->allText().trimmed() : QString();
    // The version after the last colon is not compared, so ContentDirectory:1 and
    // ContentDirectory:2 both match.
    if (!serviceType.contains(QLatin1String(":service:ContentDirectory:")) || path.isEmpty())
      continue;
    const QUrl controlAddress = base.resolved(QUrl(path));
    // An absolute control URL replaces the base, host included, so the check has to come after
    // resolving. The port may differ from the description's.
    if (controlAddress.host().compare(address_.host(), Qt::CaseInsensitive) != 0)
      throw dlnaError(ErrorCode::permissionDenied, MediaText::OtherHost);
    co_return DlnaContentDirectory{controlAddress, serviceType};
  }
  throw dlnaError(ErrorCode::unsupported, MediaText::NoContentDirectory);
}

// Callers share one lookup under the constant key 0. A found service is kept for later calls,
// while a failed lookup is run again the next time.
QCoro::Task<DlnaContentDirectory> DlnaPlugin::contentDirectory() {
  auto self = shared_from_this();
  std::weak_ptr<DlnaPlugin> weak = weak_from_this();
  // The lambda holds a weak pointer because lookup_ belongs to the plugin, and a strong one stored
  // there would keep the plugin alive through itself. Captures live in the lambda object, not in
  // the coroutine frame, so the pointer is locked into a local first.
  auto start = [weak]() -> QCoro::Task<DlnaContentDirectory> {
    auto plugin = weak.lock();
    if (!plugin) throw dlnaError(ErrorCode::cancelled, MediaText::ConnectionClosed);
    return plugin->findService();
  };
  QCoro::Task<DlnaContentDirectory> lookup = lookup_.run(0, start);
  co_return co_await std::move(lookup);
}

QCoro::Task<DlnaBrowse> DlnaPlugin::browseObject(QString objectId, QString flag, qint64 count,
                                                 qint64 start) {
  auto self = shared_from_this();
  QCoro::Task<DlnaContentDirectory> finding = contentDirectory();
  const DlnaContentDirectory directory = co_await std::move(finding);
  const QString body = browseEnvelope(directory.serviceType, objectId, flag, start, count);
  // The action is the service type plus "#Browse" inside double quotes, and the type must be the
  // one used as namespace in the body.
  net::HttpHeaders headers{
      {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("text/xml; charset=\"utf-8\"")},
      {QByteArrayLiteral("SOAPACTION"), ('"' + directory.serviceType + "#Browse\"").toUtf8()}};
  QCoro::Task<std::shared_ptr<XmlNode>> posting =
      fetchXml(client(), directory.control, timeout(), kMaxBrowseBytes, body, headers, "POST");
  const std::shared_ptr<XmlNode> answer = co_await std::move(posting);
  DlnaBrowse result;
  // The listing is an XML document escaped as text inside Result, hence the second parse. A
  // missing or empty Result becomes an empty DIDL-Lite root, so callers always have a document to
  // walk.
  const XmlNode* resultElement = answer->first(QStringLiteral("Result"));
  const QString didl = resultElement ? resultElement->allText().trimmed() : QString();
  result.didl = parseXmlDocument(didl.isEmpty() ? QStringLiteral("<DIDL-Lite/>") : didl);
  result.returned = integerText(*answer, QStringLiteral("NumberReturned"));
  result.total = integerText(*answer, QStringLiteral("TotalMatches"));
  co_return result;
}

// Returns the first video or audio resource at once and remembers the first other one as a
// fallback. With a JPEG cover listed before an MP4 the MP4 wins; an item that has just a picture
// gives the picture.
std::optional<QUrl> DlnaPlugin::media(const XmlNode& item) const {
  std::optional<QUrl> firstAcceptable;
  for (const auto& child : item.all(QStringLiteral("res"))) {
    const QUrl address(child->allText().trimmed());
    const QString scheme = address.scheme().toLower();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        address.host().compare(address_.host(), Qt::CaseInsensitive) != 0)
      continue;
    const QString info = child->attribute(QStringLiteral("protocolInfo"));
    if (info.contains(QLatin1String(":video/")) || info.contains(QLatin1String(":audio/")))
      return address;
    if (!firstAcceptable) firstAcceptable = address;
  }
  return firstAcceptable;
}

QCoro::Task<BrowseResult> DlnaPlugin::browse(BrowseRequest request, CallContext context) {
  auto self = shared_from_this();
  checkOwnership(config_.id, request.parent, context);
  // "0" is the root container of a ContentDirectory.
  QString objectId = QStringLiteral("0");
  if (request.parent) {
    if (!request.parent->id.startsWith(QLatin1String("c:")))
      throw dlnaError(ErrorCode::invalidInput, MediaText::ChooseFolder);
    objectId = request.parent->id.mid(2);
  }
  QCoro::Task<DlnaBrowse> browsing =
      browseObject(objectId, QStringLiteral("BrowseDirectChildren"), request.limit, request.offset);
  const DlnaBrowse page = co_await std::move(browsing);
  BrowseResult result;
  for (const auto& element : page.didl->children) {
    // Asks whether the attribute exists, not whether it has text: an element without an id is left
    // out, one with an empty id stays.
    bool hasId = false;
    for (const auto& attribute : element->attributes)
      hasId = hasId || attribute.first == QLatin1String("id");
    if (!hasId) continue;
    const QString id = element->attribute(QStringLiteral("id"));
    const XmlNode* title = element->first(QStringLiteral("title"));
    const QString titleText = title ? title->allText().trimmed() : QString();
    SourceEntry entry;
    entry.name = titleText.isEmpty() ? mediaText(MediaText::Untitled) : titleText;
    if (element->localName == QLatin1String("container")) {
      entry.ref = ResourceRef{config_.id, QStringLiteral("c:") + id};
      entry.isFolder = true;
    } else if (element->localName == QLatin1String("item")) {
      // An item without an address on the device's host could not be resolved later, so it is not
      // listed.
      if (!media(*element)) continue;
      entry.ref = ResourceRef{config_.id, QStringLiteral("i:") + id};
    } else {
      continue;
    }
    result.entries << entry;
  }
  // Counts what the server returned, not the entries kept after filtering. With 250 in total,
  // offset 0 and 100 returned give 100, while offset 200 and 50 returned give none. A page of zero
  // also ends the listing, as its next offset would be the same again.
  if (page.returned >= 1 && request.offset + page.returned < page.total)
    result.nextOffset = request.offset + page.returned;
  co_return result;
}

// The address is asked from the device anew on each call, with BrowseMetadata, which describes the
// object itself instead of its children.
QCoro::Task<std::shared_ptr<PlayableStream>> DlnaPlugin::resolve(ResolveRequest request,
                                                                 CallContext context) {
  auto self = shared_from_this();
  checkOwnership(config_.id, request.ref, context);
  if (!request.ref.id.startsWith(QLatin1String("i:")))
    throw dlnaError(ErrorCode::invalidInput, MediaText::ChooseMedia);
  QCoro::Task<DlnaBrowse> browsing =
      browseObject(request.ref.id.mid(2), QStringLiteral("BrowseMetadata"));
  const DlnaBrowse page = co_await std::move(browsing);
  std::optional<QUrl> address;
  for (const auto& element : page.didl->children)
    if (element->localName == QLatin1String("item")) {
      // The first item decides, even if it has no usable address.
      address = media(*element);
      break;
    }
  if (!address) throw dlnaError(ErrorCode::notFound, MediaText::NoPlayableAddress);
  co_return PlayableStream::create(*address);
}

// The pointer is kept after closing, so client() makes no new client, and the destructor closes
// this one once more.
QCoro::Task<void> DlnaPlugin::dispose() {
  if (client_) client_->close();
  co_return;
}

std::optional<QUrl> DlnaDiscovery::locationOf(const QByteArray& datagram,
                                              const QHostAddress& from) {
  QHostAddress sender = from;
  bool mapped = false;
  const quint32 v4 = sender.toIPv4Address(&mapped);
  if (mapped) sender = QHostAddress(v4);
  const QString text = QString::fromUtf8(datagram);
  for (const QString& line : text.split(QRegularExpression(QStringLiteral("\r?\n")))) {
    // Splits at the first colon, which leaves those of the URL in the value. A location line that
    // is refused does not end the search; a later one may still be taken.
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    if (colon < 0 || line.left(colon).trimmed().toLower() != QLatin1String("location")) continue;
    const QUrl location(line.mid(colon + 1).trimmed());
    const QString scheme = location.scheme().toLower();
    if (!location.isValid() || location.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
      continue;
    // A device may only point at itself: a LAN peer must not aim us at loopback services.
    if (QHostAddress(location.host()) != sender) continue;
    // A host name never gets here: QHostAddress cannot parse it and gives a null address, which
    // differs from the sender's.
    return location;
  }
  return std::nullopt;
}

// Sends the searches, collects answers for a fixed time and then reads the description of each
// location found. The slots write to locals of this coroutine, which stay in its frame while it
// waits.
QCoro::Task<QList<DlnaDevice>> DlnaDiscovery::search() {
  QUdpSocket socket;
  QList<QUrl> found;
  QString firstError;
  // Port 0 lets the system choose a free port, and the answers come back to it. The error slot is
  // connected later, so a bind failure is noted here.
  if (!socket.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::ReuseAddressHint))
    firstError = socket.errorString();
  socket.setSocketOption(QAbstractSocket::MulticastTtlOption, 1);
  QObject::connect(&socket, &QAbstractSocket::errorOccurred, &socket,
                   [&socket, &firstError](QAbstractSocket::SocketError) {
                     if (firstError.isEmpty()) firstError = socket.errorString();
                   });
  QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [&socket, &found] {
    // Reads until nothing is pending, since readyRead is not emitted again while datagrams are
    // left unread.
    while (socket.hasPendingDatagrams()) {
      const QNetworkDatagram datagram = socket.receiveDatagram();
      const auto location = locationOf(datagram.data(), datagram.senderAddress());
      if (location && !found.contains(*location)) found << *location;
    }
  });
  // MX lets devices delay their answer by up to 2 seconds, which fits into the 3 second window.
  const QByteArray message =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
      "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n";
  const QHostAddress group(QStringLiteral("239.255.255.250"));
  QString sendError;
  // One search per IPv4 interface, so each device answers with the address we reach it on.
  QList<QNetworkInterface> interfaces;
  for (const QNetworkInterface& candidate : QNetworkInterface::allInterfaces()) {
    const auto flags = candidate.flags();
    if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::CanMulticast)) continue;
    for (const auto& entry : candidate.addressEntries())
      if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) {
        interfaces << candidate;
        break;
      }
  }
  if (socket.state() == QAbstractSocket::BoundState) {
    // An invalid interface stands in when none qualifies: the loop then runs once and leaves the
    // choice of interface to the system.
    if (interfaces.isEmpty()) interfaces << QNetworkInterface();
    for (const QNetworkInterface& interface : interfaces) {
      if (interface.isValid()) socket.setMulticastInterface(interface);
      // Sent twice because UDP may lose a datagram; repeated answers are dropped when they are
      // collected.
      for (int i = 0; i < 2; ++i)
        if (socket.writeDatagram(message, group, 1900) < 0 && sendError.isEmpty())
          sendError = socket.errorString();
    }
  }
  // Not an awaited QTimer::timeout: Qt hands a slot of that signal a null QPrivateSignal.
  co_await QCoro::sleepFor(kWindow);
  socket.close();
  // Errors count just when no device answered, so one failing interface does not hide what another
  // one found.
  if (found.isEmpty() && !firstError.isEmpty())
    throw PluginException(ErrorCode::networkUnavailable, firstError, true);
  if (found.isEmpty() && !sendError.isEmpty())
    throw PluginException(ErrorCode::networkUnavailable, sendError, true);

  net::HttpClientOptions options;
  options.connectTimeout = kWindow;
  auto client = std::make_shared<net::HttpClient>(options);
  // A QCoro task starts running when it is created, so the descriptions are fetched side by side
  // and a slow device does not hold up the requests of the others.
  std::vector<QCoro::Task<std::shared_ptr<XmlNode>>> fetches;
  for (const QUrl& location : found)
    fetches.push_back(fetchXml(client, location, kWindow, kMaxDescriptionBytes));
  QList<DlnaDevice> devices;
  for (size_t i = 0; i < fetches.size(); ++i) {
    std::shared_ptr<XmlNode> description;
    // A device whose description fails is logged and left out, and the rest are still returned.
    try {
      description = co_await std::move(fetches[i]);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception&) {
      CDL_DEBUG("dlna") << "A device description failed:" << currentExceptionText();
      continue;
    }
    // The search answer's own type is not looked at, so the description decides whether this is a
    // media server.
    const XmlNode* type = description->first(QStringLiteral("deviceType"));
    if (!type || !type->allText().contains(QLatin1String("MediaServer"))) continue;
    const XmlNode* name = description->first(QStringLiteral("friendlyName"));
    const QString friendly = name ? name->allText().trimmed() : QString();
    // The index joins a task to its location, so found must stay unchanged after the fetches
    // begin.
    devices << DlnaDevice{friendly.isEmpty() ? found[qsizetype(i)].host() : friendly,
                          found[qsizetype(i)]};
  }
  client->close();
  co_return devices;
}

}  // namespace cdl::sources
