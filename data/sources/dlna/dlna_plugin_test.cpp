/*
 * Tests the DLNA source at three levels: pure functions on fixed and random input, the plugin
 * against a fake HTTP server, and discovery to playback against a real minidlna process. The
 * helpers at the top write small descriptions and Browse answers, which the fixture serves at
 * /desc.xml and /ctl. The minidlna test needs its own network namespace, so a second test starts
 * it there in another run and inspects the output.
 */
#include "data/sources/dlna/dlna_plugin.h"

#include <gtest/gtest.h>

#include <QFile>
#include <chrono>
#include <random>

#include "core/util/format_error.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/gateway_playback.h"
#include "tests/support/minidlna_server.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

using test::pluginFailure;

// The id has to agree with the resource refs and the call context used below, as the plugin passes
// all of them to its ownership check.
SourceConfig dlnaConfig(const QUrl& description) {
  SourceConfig config;
  config.id = "dlna";
  config.kind = SourceKind::dlna;
  config.name = "DLNA";
  config.address = description.toString();
  config.requestTimeoutSeconds = 20;
  return config;
}

// The services are inserted as raw XML. Without a URLBase the element is left out, so control
// paths resolve against the description's address.
QByteArray description(const QByteArray& services, const QByteArray& urlBase = {}) {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
         (urlBase.isEmpty() ? QByteArray() : "<URLBase>" + urlBase + "</URLBase>") +
         "<device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
         "<friendlyName>Hand made</friendlyName><serviceList>" +
         services + "</serviceList></device></root>";
}

QByteArray service(const QByteArray& type, const QByteArray& control) {
  return "<service><serviceType>" + type + "</serviceType><controlURL>" + control +
         "</controlURL></service>";
}

// The DIDL-Lite text is escaped so that it arrives as the text of Result and not as child
// elements. The two counts are free parameters and need not match the listing, which lets the
// tests steer paging.
QByteArray browseAnswer(const QString& didl, int returned, int total) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<s:Body><u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
         "<Result>" +
         didl.toHtmlEscaped().toUtf8() + "</Result><NumberReturned>" +
         QByteArray::number(returned) + "</NumberReturned><TotalMatches>" +
         QByteArray::number(total) + "</TotalMatches></u:BrowseResponse></s:Body></s:Envelope>";
}

const QByteArray kCd = "urn:schemas-upnp-org:service:ContentDirectory:1";

// A new server is made for each test, so routes and recorded requests do not carry over.
class DlnaFakeTest : public ::testing::Test {
 protected:
  void serveDescription(const QByteArray& xml) {
    test::FakeAnswer answer;
    answer.contentType = "text/xml";
    answer.body = xml;
    server_.on("GET", "/desc.xml", answer);
  }
  // Tests call this again to change the answer between two listings of the same plugin.
  void serveBrowse(const QByteArray& xml, const QByteArray& path = "/ctl") {
    test::FakeAnswer answer;
    answer.contentType = "text/xml";
    answer.body = xml;
    server_.on("POST", path, answer);
  }
  // The plugin must be owned by a shared_ptr, because its coroutines call shared_from_this, which
  // throws on an object that is not.
  std::shared_ptr<DlnaPlugin> plugin() {
    return std::make_shared<DlnaPlugin>(dlnaConfig(server_.url("/desc.xml")));
  }
  // Runs the coroutine to its end, so failures surface as ordinary exceptions. No parent means the
  // root container.
  BrowseResult list(DlnaPlugin& p, std::optional<QString> parent, qint64 offset = 0,
                    qint64 limit = 100) {
    BrowseRequest request;
    if (parent) request.parent = ResourceRef{"dlna", *parent};
    request.offset = offset;
    request.limit = limit;
    return test::run(p.browse(request, context_));
  }
  test::FakeMediaServer server_;
  const CallContext context_ = CallContext::forInstance("dlna");
};

// Start and count are neighbours of the same type, so the different values 10 and 25 would reveal
// a swap. The slash and the ampersand of the object id must both come out escaped.
TEST(DlnaSoap, TheBrowseBodyIsOneEscapedLine) {
  EXPECT_EQ(browseEnvelope(kCd, "64$0/a&b", "BrowseDirectChildren", 10, 25),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Browse "
            "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>64$0&#47;a&amp;b"
            "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
            "<StartingIndex>10</StartingIndex><RequestedCount>25</RequestedCount><SortCriteria>"
            "</SortCriteria></u:Browse></s:Body></s:Envelope>");
}

// The accepted cases cover a header name in lower case with blanks around it, https, and an IPv4
// sender in mapped IPv6 form. The refused ones are loopback, a neighbour's address, a file URL and
// an answer with no location.
TEST(DlnaDiscovery, ALocationIsTakenOnlyFromItsOwnHost) {
  const QHostAddress device("192.168.1.20");
  const struct {
    QByteArray datagram;
    QHostAddress sender;
    std::optional<QUrl> location;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.20:8200/rootDesc.xml\r\n\r\n", device,
       QUrl("http://192.168.1.20:8200/rootDesc.xml")},
      {"HTTP/1.1 200 OK\r\n location : https://192.168.1.20/d.xml\r\n", device,
       QUrl("https://192.168.1.20/d.xml")},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:8200/rootDesc.xml\r\n", device, std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.21/d.xml\r\n", device, std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION: file:///etc/passwd\r\n", device, std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.20:8200/d.xml\r\n",
       QHostAddress("::ffff:192.168.1.20"), QUrl("http://192.168.1.20:8200/d.xml")},
      {"HTTP/1.1 200 OK\r\nST: x\r\n", device, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DlnaDiscovery::locationOf(c.datagram, c.sender), c.location)
        << c.datagram.constData();
}

TEST(DlnaXml, DocumentsWithADtdOrEntitiesAreRefused) {
  // The first three inputs are malformed without any DTD: two roots, a wrongly closed element and
  // an empty text.
  EXPECT_THROW(parseXmlDocument("<r/><r/>"), FormatError);
  EXPECT_THROW(parseXmlDocument("<r><a></r>"), FormatError);
  EXPECT_THROW(parseXmlDocument(""), FormatError);
  EXPECT_THROW(parseXmlDocument("<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>"),
               FormatError);
  EXPECT_THROW(parseXmlDocument("<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>"), FormatError);
  EXPECT_THROW(parseXmlDocument("<r>&undeclared;</r>"), FormatError);
  // Predefined entities are still decoded, and an element is found by its local name whatever its
  // prefix.
  EXPECT_EQ(parseXmlDocument("<r a=\"1\"><x:t xmlns:x=\"u\">A &amp; B</x:t></r>")->first("t")->allText(),
            "A & B");
}

// Seeded random search answers from the pieces of real ones: a location is only ever http(s) on
// the sender's own address, and nothing crashes.
TEST(DlnaDiscovery, RandomAnswersNeverAimDiscoveryAwayFromTheirSender) {
  // The fixed seed repeats the same sequence of answers, but the loop is bounded by time, so a
  // faster machine gets further along it.
  std::mt19937 random(4604);
  // Most pieces are fragments that rarely make a valid line; the last one is a complete location
  // line, so that some answers are accepted. "\xff\xfe" is not valid UTF-8.
  const char* pieces[] = {"HTTP/1.1 200 OK", "\r\n", "\n", "\r", "LOCATION:", " location :",
                          "Location:", ":", " ", "http://", "https://", "HTTP://", "file://",
                          "192.168.1.20", "192.168.1.21", "127.0.0.1", "[::1]",
                          "[::ffff:192.168.1.20]", "user@", ":8200", ":99999", "/rootDesc.xml",
                          "?a=1", "#f", "%2e%2e", "\xff\xfe", "ST: urn:x", "USN: uuid:1",
                          "CACHE-CONTROL: max-age=1800", "LOCATION: http://192.168.1.20/d.xml\r\n"};
  const QHostAddress senders[] = {QHostAddress("192.168.1.20"),
                                  QHostAddress("::ffff:192.168.1.20"), QHostAddress("127.0.0.1")};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int found = 0;
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    QByteArray datagram;
    // Round 0 and then each fiftieth may join up to 2000 pieces, the others up to 24.
    const int length = std::uniform_int_distribution<int>(0, round % 50 == 0 ? 2000 : 24)(random);
    for (int i = 0; i < length; ++i)
      datagram += pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(random)];
    const QHostAddress& sender = senders[std::uniform_int_distribution<size_t>(0, 2)(random)];
    const std::optional<QUrl> location = DlnaDiscovery::locationOf(datagram, sender);
    if (!location) continue;
    ++found;
    const QString scheme = location->scheme().toLower();
    EXPECT_TRUE(scheme == "http" || scheme == "https") << datagram.constData();
    // Reduces a mapped sender to IPv4 just as locationOf does, since the location's host is
    // written in the plain form.
    bool mapped = false;
    const quint32 v4 = sender.toIPv4Address(&mapped);
    EXPECT_EQ(QHostAddress(location->host()), mapped ? QHostAddress(v4) : sender)
        << datagram.constData();
  }
  // Without an accepted answer the checks in the loop would never have run.
  EXPECT_GT(found, 0);
}

// Seeded random DIDL-Lite results from the pieces of real ones, listed as a Browse answer is: a
// playable item only ever plays from the device's own host, and nothing crashes.
TEST(DlnaXml, RandomDidlResultsNeverCrashTheListing) {
  std::mt19937 random(4605);
  // Mixes well-formed fragments with ones a parser must refuse or treat with care: a null
  // character reference, an undeclared entity, a DOCTYPE, markup inside CDATA, a stray byte and
  // unbalanced items.
  const char* pieces[] = {
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">",
      "</DIDL-Lite>", "<item id=\"1\" parentID=\"0\" restricted=\"1\">", "</item>",
      "<container id=\"64$0\" childCount=\"3\">", "</container>", "<dc:title>", "</dc:title>",
      "Film &amp; Co", "<upnp:class>object.item.videoItem</upnp:class>",
      "<res protocolInfo=\"http-get:*:video/mp4:*\" size=\"10\">", "<res>", "</res>",
      "http://192.168.1.20:8200/MediaItems/1.mp4", "http://192.168.1.21/x.mp4", "file:///etc/x",
      "&lt;", "&#x41;", "&#0;", "&e;", "<!DOCTYPE d>", "<![CDATA[<item id='2'>]]>", "<!--c-->",
      "\xff", "<", ">", "\"", " ", "<x:y xmlns:x=\"u\"/>",
      "<item><item><item><item><item><item><item><item>", "</item></item></item>"};
  // Nothing is requested from this address; media() just compares hosts with it.
  const auto plugin =
      std::make_shared<DlnaPlugin>(dlnaConfig(QUrl("http://192.168.1.20:8200/rootDesc.xml")));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int listed = 0;
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    // The text starts with the root's opening tag, and even rounds also get a closing one, as a
    // document without it is refused before the listing is reached.
    QByteArray text = pieces[0];
    const int length = std::uniform_int_distribution<int>(0, round % 50 == 0 ? 4000 : 60)(random);
    for (int i = 0; i < length; ++i)
      text += pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(random)];
    if (round % 2 == 0) text += "</DIDL-Lite>";
    std::shared_ptr<XmlNode> didl;
    // FormatError is the expected refusal of a broken document. Another exception type would leave
    // the loop and fail the test.
    try {
      didl = parseXmlDocument(QString::fromUtf8(text));
    } catch (const FormatError&) {
      continue;
    }
    ++listed;
    for (const auto& element : didl->children) {
      // The results are not used here: the calls are made to run the lookups on odd input.
      element->attribute(QStringLiteral("id"));
      if (const XmlNode* title = element->first(QStringLiteral("title"))) title->allText();
      if (const std::optional<QUrl> media = plugin->media(*element)) {
        EXPECT_EQ(media->host(), "192.168.1.20") << text.constData();
      }
    }
  }
  // Proves that some documents were parsed, so the host check was not skipped throughout.
  EXPECT_GT(listed, 0);
}

TEST_F(DlnaFakeTest, TheControlAddressMustStayOnTheDevicesHost) {
  serveDescription(description(service(kCd, "http://192.0.2.9/ctl")));
  auto p = plugin();
  EXPECT_EQ(pluginFailure([&] { list(*p, std::nullopt); }),
            (std::pair<QString, QString>{"permissionDenied",
                                         "The DLNA device returned an address on another host."}));

  // A description with other services alone gives a different error from one with a foreign
  // address.
  serveDescription(description(service("urn:schemas-upnp-org:service:ConnectionManager:1", "/cm")));
  auto q = plugin();
  const std::pair<QString, QString> none{
      "unsupported", "This device is not a media server (no content directory service)."};
  EXPECT_EQ(pluginFailure([&] { list(*q, std::nullopt); }), none);
  // Forgets the first attempt, so the count of 1 below belongs to the second one.
  server_.clearRequests();
  EXPECT_EQ(pluginFailure([&] { list(*q, std::nullopt); }), none);
  EXPECT_EQ(server_.requestsTo("/desc.xml").size(), 1);  // a failed lookup is fetched again

  // The redirect must come back as an HTTP error with its own status, and its target must not be
  // requested.
  test::FakeAnswer moved;
  moved.status = 302;
  moved.headers = {{"Location", "/elsewhere"}};
  server_.on("GET", "/desc.xml", moved);
  EXPECT_EQ(pluginFailure([&] { list(*plugin(), std::nullopt); }),
            (std::pair<QString, QString>{"networkUnavailable",
                                         "DLNA device request failed (HTTP 302)."}));
  EXPECT_TRUE(server_.requestsTo("/elsewhere").isEmpty());
}

// Documents that nest without end (each under its size cap) fail as malformed; a reader that
// recursed per level crashed on them.
TEST_F(DlnaFakeTest, DeeplyNestedDocumentsAreRefusedWhole) {
  const auto repeat = [](const char* piece, int times) { return QByteArray(piece).repeated(times); };
  // Used where the description has to succeed so that the Browse answer is the document that
  // fails.
  const QByteArray good = description(service(kCd, "/ctl"));
  // 7 MB stays below the 16 MB limit for Browse answers, so the nesting is refused and not the
  // size.
  const QByteArray deepDidl = "<DIDL-Lite>" + repeat("<i>", 1'000'000) +
                              repeat("</i>", 1'000'000) + "</DIDL-Lite>";  // 7 MB
  // CDATA carries the listing without escaping, which would make the answer longer.
  const QByteArray deepBrowse =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<s:Body><u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
      "<Result><![CDATA[" +
      deepDidl + "]]></Result><NumberReturned>1</NumberReturned><TotalMatches>1</TotalMatches>"
                 "</u:BrowseResponse></s:Body></s:Envelope>";
  // The descriptions stay under the limit of 1048576 bytes: 149000 pairs of 7 bytes and the root
  // make 1043013, and 349000 opening tags with theirs make 1047006. The first two cases fail while
  // the service is looked up and never reach the Browse answer.
  const struct {
    const char* name;
    QByteArray description;
    QByteArray browse;
  } cases[] = {
      {"149 000 nested elements in the description",
       "<root>" + repeat("<a>", 149'000) + repeat("</a>", 149'000) + "</root>", {}},
      {"349 000 unclosed elements in the description", "<root>" + repeat("<a>", 349'000), {}},
      {"a DIDL-Lite result nesting a million", good, deepBrowse},
      {"a SOAP answer nesting 65 levels", good,
       "<Envelope>" + repeat("<a>", 65) + repeat("</a>", 65) + "</Envelope>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveDescription(c.description);
    serveBrowse(c.browse);
    QString failure;
    // Takes any exception and compares its text. If none is thrown the text stays empty and the
    // check fails. A new plugin per case keeps an earlier description from being reused.
    try {
      list(*plugin(), std::nullopt);
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    }
    EXPECT_EQ(failure, "The XML document nests deeper than 64 levels.");
  }
  // 64 levels are still read.
  serveDescription(good);
  // The chain of nested elements is neither a container nor an item, so browse passes over it and
  // the item alone makes the count 1.
  serveBrowse(browseAnswer("<DIDL-Lite>" + QString(repeat("<i>", 62) + repeat("</i>", 62)) +
                               "<item id=\"1\"><title>A</title><res protocolInfo=\"http-get:*:"
                               "video/mp4:*\">" + server_.url("/a.mp4").toString() +
                               "</res></item></DIDL-Lite>",
                           1, 1));
  EXPECT_EQ(list(*plugin(), std::nullopt).entries.size(), 1);
}

TEST_F(DlnaFakeTest, ListingsKeepItemsOnTheDevicesOwnHost) {
  // Takes off the closing slash, because the paths added below begin with one.
  const QString here = server_.url().toString(QUrl::RemoveUserInfo).chopped(1);
  // The relative path "ctl" and the URLBase must combine to /ctl, where serveBrowse answers.
  serveDescription(description(service(kCd, "ctl"), server_.url("/").toEncoded()));
  const QString didl =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
      "<container id=\"7\"><dc:title> Films </dc:title></container>"
      "<item id=\"8\"><dc:title>Poster first</dc:title>"
      "<res protocolInfo=\"http-get:*:image/jpeg:*\">" +
      here +
      "/cover.jpg</res>"
      "<res protocolInfo=\"http-get:*:video/mp4:*\">" +
      here +
      "/film.mp4</res></item>"
      "<item id=\"9\"><dc:title>Elsewhere</dc:title>"
      "<res protocolInfo=\"http-get:*:video/mp4:*\">http://192.0.2.9/x.mp4</res></item>"
      "<item id=\"10\"><res protocolInfo=\"rtsp-rtp-udp:*:video/mp4:*\">rtsp://127.0.0.1/x</res>"
      "<res protocolInfo=\"http-get:*:image/png:*\">" +
      here +
      "/only.png</res></item>"
      "<item><dc:title>No id</dc:title></item></DIDL-Lite>";
  // Claims 100 of 250 although the listing has five elements, so the next offset can only come
  // from these numbers.
  serveBrowse(browseAnswer(didl, 100, 250));
  auto p = plugin();
  const BrowseResult page = list(*p, std::nullopt, 0, 100);
  // Item 9 is dropped because its one address is on another host, and the last item because it has
  // no id.
  ASSERT_EQ(page.entries.size(), 3);
  EXPECT_EQ(page.entries[0].ref.id, "c:7");
  EXPECT_EQ(page.entries[0].name, "Films");
  EXPECT_TRUE(page.entries[0].isFolder);
  EXPECT_EQ(page.entries[1].ref.id, "i:8");
  // Item 10 has no title. It stays listed because its picture is on the device's host, while its
  // rtsp address is passed over.
  EXPECT_EQ(page.entries[2].name, "Untitled");
  EXPECT_EQ(page.nextOffset, 100);
  const net::HttpRequest soap =
      server_.requestsTo("/ctl").first();  // a copy: the list is a temporary
  EXPECT_EQ(soap.header("SOAPACTION"), "\"" + kCd + "#Browse\"");
  EXPECT_EQ(soap.header("Content-Type"), QByteArray("text/xml; charset=\"utf-8\""));

  // 100 + 100 is below 250, so there is a next page. The two answers after it end the listing: 200
  // + 50 reaches the total, and a page of zero makes no progress.
  EXPECT_EQ(list(*p, QString("c:7"), 100, 100).nextOffset, 200);
  serveBrowse(browseAnswer(didl, 50, 250));
  EXPECT_EQ(list(*p, QString("c:7"), 200, 100).nextOffset, std::nullopt);
  serveBrowse(browseAnswer(didl, 0, 250));
  EXPECT_EQ(list(*p, QString("c:7"), 0, 100).nextOffset, std::nullopt);
  // The four listings so far shared one lookup of the service.
  EXPECT_EQ(server_.requestsTo("/desc.xml").size(), 1);

  // Parses the listing again to ask media() directly, which shows which address was chosen and not
  // just that there was one.
  const auto media = [&](const char* id) {
    const auto root = parseXmlDocument(didl);
    for (const auto& element : root->children)
      if (element->attribute("id") == id) return p->media(*element);
    return std::optional<QUrl>();
  };
  EXPECT_EQ(media("8"), QUrl(here + "/film.mp4"));
  EXPECT_EQ(media("10"), QUrl(here + "/only.png"));
  EXPECT_EQ(media("9"), std::nullopt);

  // The prefix of the id is checked before any request, so browsing an item and resolving a folder
  // both fail as invalid input.
  EXPECT_EQ(pluginFailure([&] { list(*p, QString("i:8")); }),
            (std::pair<QString, QString>{"invalidInput", "Please choose a folder."}));
  EXPECT_EQ(pluginFailure([&] {
              test::run(p->resolve({ResourceRef{"dlna", "c:7"}}, context_));
            }),
            (std::pair<QString, QString>{"invalidInput", "Please choose a video or audio item."}));
  // Cuts out everything between the root tag and item 9, since resolve looks at the first item of
  // the answer and this one has no address on the device's host.
  const QString elsewhere =
      didl.left(didl.indexOf("<container")) + didl.mid(didl.indexOf("<item id=\"9\""));
  serveBrowse(browseAnswer(elsewhere, 1, 1));
  EXPECT_EQ(pluginFailure([&] {
              test::run(p->resolve({ResourceRef{"dlna", "i:9"}}, context_));
            }),
            (std::pair<QString, QString>{"notFound", "This item has no playable address."}));
}

TEST_F(DlnaFakeTest, OversizedDescriptionsAreNotRead) {
  // Blanks after the root are valid XML, so the document is refused for its size alone, which
  // exceeds the limit by the length of the description.
  serveDescription(description(service(kCd, "/ctl")) + QByteArray(kMaxDescriptionBytes, ' '));
  EXPECT_EQ(pluginFailure([&] { list(*plugin(), std::nullopt); }).first, "quotaExceeded");
}

// Runs inside the namespace that the test below makes.
TEST(DlnaNamespace, DiscoveryBrowsingAndPlaybackAgainstMinidlna) {
  // In an ordinary run of the whole suite this test skips itself.
  if (!test::inNetworkNamespace()) GTEST_SKIP() << "runs inside DlnaMinidlna.InANetworkNamespace";
  // Nothing answers yet: an empty list after the window.
  EXPECT_TRUE(test::run(DlnaDiscovery::search()).isEmpty());

  test::MinidlnaServer server;
  auto dir = test::makeTempDir();
  const QByteArray clip = test::makeTestClip(dir.path());
  ASSERT_FALSE(clip.isEmpty());
  {
    // The inner block closes the file before the server starts, so the clip is complete on disk
    // when the server looks for media.
    QFile film(server.mediaDir() + "/film.mp4");
    ASSERT_TRUE(film.open(QIODevice::WriteOnly));
    film.write(clip);
  }
  ASSERT_TRUE(server.start()) << server.error().toStdString();

  const QList<DlnaDevice> devices = test::run(DlnaDiscovery::search());
  ASSERT_EQ(devices.size(), 1);  // it answers both searches, with one location
  EXPECT_EQ(devices.first().name, test::MinidlnaServer::kFriendlyName);
  // The server answers from loopback in the namespace, so sender and location agree and the
  // location is accepted.
  EXPECT_EQ(devices.first().location.host(), "127.0.0.1");

  auto p = std::make_shared<DlnaPlugin>(dlnaConfig(devices.first().location));
  const CallContext context = CallContext::forInstance("dlna");
  // Walk down to the first item: containers are "c:", items "i:".
  std::optional<ResourceRef> parent;
  std::optional<ResourceRef> item;
  // Follows the first entry of a page without items, for at most five levels, so an unexpected
  // folder layout fails the test and does not loop.
  for (int depth = 0; depth < 5 && !item; ++depth) {
    BrowseRequest request{parent, std::nullopt, 0, 50};
    const BrowseResult page = test::run(p->browse(request, context));
    ASSERT_FALSE(page.entries.isEmpty());
    for (const auto& entry : page.entries) {
      EXPECT_TRUE(entry.ref.id.startsWith(entry.isFolder ? "c:" : "i:"))
          << entry.ref.id.toStdString();
      if (!entry.isFolder) item = entry.ref;
    }
    if (!item) parent = page.entries.first().ref;
  }
  ASSERT_TRUE(item);
  auto stream = test::run(p->resolve({*item}, context));
  // The address is the server's own, on its port 8200, passed on by resolve without change.
  EXPECT_TRUE(stream->uri().toString().startsWith("http://127.0.0.1:8200/MediaItems/"))
      << stream->uri().toString().toStdString();
  // An empty string means that playback matched the clip; otherwise the text describes the
  // difference.
  EXPECT_EQ(test::checkPlaysLikeOriginal(*stream, clip), QString());
  test::run(p->dispose());
}

// The guard is the reverse of the one above, so the run inside the namespace does not start
// another one.
TEST(DlnaMinidlna, InANetworkNamespace) {
  if (test::inNetworkNamespace()) GTEST_SKIP();
  QByteArray out;
  const int code = test::runInNetworkNamespace("DlnaNamespace.*", &out);
  EXPECT_EQ(code, 0) << out.constData();
  // A skipped test also ends with exit code 0, so the output must show that one test really
  // passed.
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.constData();
}

}  // namespace
}  // namespace cdl::sources
