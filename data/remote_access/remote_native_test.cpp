/*
 * Drives the binding end to end with a built library file, a V2Ray relay and an echo server. The
 * single test uses the process-wide binding, so its steps depend on their order: the lookups that
 * must fail come before the library file is copied in, and the relay round trip, the refusals and
 * the size limit then use the bound library. The base name is reset at the end.
 */
#include "data/remote_access/remote_native.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUuid>

#include "core/capabilities/plugin_exception.h"
#include "data/remote_access/remote_native_texts.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/loopback_port.h"
#include "tests/support/v2ray_relay.h"

namespace cdl {
namespace {

// Runs the call and returns the code of the PluginException it throws. A call that returns
// normally gives ErrorCode::unknown, so a failure that was expected but did not happen shows up in
// the comparison; other exception types pass through.
template <typename Call>
ErrorCode failureOf(Call call, QString* message = nullptr) {
  try {
    call();
  } catch (const PluginException& e) {
    if (message) *message = e.message();
    return e.errorCode();
  }
  return ErrorCode::unknown;
}

// Sends the data and collects the reply until as many bytes are back or a wait fails. A short
// reply is returned as it is and a failed connection gives "refused", so both show up as a
// mismatch in the caller.
QByteArray echoThrough(int port, const QByteArray& data) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, quint16(port));
  if (!socket.waitForConnected(10000)) return "refused";
  socket.write(data);
  QByteArray got;
  while (got.size() < data.size() && socket.waitForReadyRead(30000)) got += socket.readAll();
  return got;
}

// The library is opened by its base name, and looked for again after a failure: a file put in
// place later is bound without a restart.
TEST(RemoteNative, AMissingLibraryIsLookedForAgainAndTheBoundOneRelaysThroughV2ray) {
  if (const QString why = test::V2rayRelay::unavailableReason(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
  QTemporaryDir dir;
  RemoteNative::setLibraryBaseName(dir.filePath(QStringLiteral("cinderlux_remote")));
  QString message;
  EXPECT_EQ(failureOf([] { RemoteNative::instance(); }, &message), ErrorCode::remoteCoreUnavailable);
  EXPECT_EQ(message, remoteNativeText(RemoteNativeText::CoreUnavailable));
  EXPECT_EQ(failureOf([] { RemoteNative::instance(); }), ErrorCode::remoteCoreUnavailable);

  ASSERT_TRUE(QFile::copy(QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_remote.so"),
                          dir.filePath(QStringLiteral("cinderlux_remote.so"))));
  const RemoteNative& native = RemoteNative::instance();
  // The same address shows that the second call reuses the binding instead of loading again.
  EXPECT_EQ(&RemoteNative::instance(), &native);

  test::TestCa ca({QStringLiteral("relay.test")});
  ASSERT_TRUE(ca.error().isEmpty()) << ca.error().toStdString();
  const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
  test::V2rayRelay relay;
  ASSERT_TRUE(relay.start(ca, uuid)) << relay.error().toStdString();
  test::SocatEcho echo;
  ASSERT_TRUE(echo.start()) << echo.error().toStdString();
  QFile caFile(ca.caFile());
  ASSERT_TRUE(caFile.open(QIODevice::ReadOnly));
  OrderedJson outbound = {
      {"type", "vless"},
      {"server", "127.0.0.1"},
      {"server_port", relay.tlsPort()},
      {"uuid", uuid.toStdString()},
      {"tls",
       {{"enabled", true},
        {"server_name", "relay.test"},
        {"certificate", caFile.readAll().toStdString()}}}};

  const int port = native.start(outbound, echo.port());
  EXPECT_GE(port, 1);
  EXPECT_EQ(echoThrough(port, "through the relay"), QByteArray("through the relay"));
  native.stop(port);
  EXPECT_TRUE(test::waitForLoopbackPortClosed(port));

  OrderedJson refused = outbound;
  // start() does not look inside the outbound, so this refusal has to come from the library.
  refused["tls"]["insecure"] = true;
  EXPECT_EQ(failureOf([&] { native.start(refused, echo.port()); }, &message),
            ErrorCode::remoteConnectionFailed);
  EXPECT_EQ(message, remoteNativeText(RemoteNativeText::CoreStartFailed));
  // Port 0 is not checked by start() either; it reaches the library, which must answer with a
  // result below 1.
  EXPECT_EQ(failureOf([&] { native.start(outbound, 0); }), ErrorCode::remoteConnectionFailed);

  // The request with its zero may take 1048576 bytes, no more.
  OrderedJson large = outbound;
  // The padding alone reaches the limit, so start() throws before it asks the library for memory.
  large["padding"] = std::string(1048576, 'x');
  EXPECT_EQ(failureOf([&] { native.start(large, echo.port()); }, &message),
            ErrorCode::quotaExceeded);
  EXPECT_EQ(message, remoteNativeText(RemoteNativeText::ConfigurationTooLarge));
  const std::string fits = OrderedJson{{"outbound", outbound}, {"targetPort", echo.port()}}.dump();
  OrderedJson largest = outbound;
  largest["padding"] = "";
  // Fills the text to exactly 1048575 bytes, which leaves one for the zero. The empty padding
  // member adds 13 bytes, so if the plain request took 2000, room would be 1048575 - 2013 =
  // 1046562.
  const size_t room = 1048575 - (fits.size() + std::string(",\"padding\":\"\"").size());
  largest["padding"] = std::string(room, 'x');
  const int bigPort = native.start(largest, echo.port());
  EXPECT_GE(bigPort, 1);
  native.stop(bigPort);
  RemoteNative::setLibraryBaseName({});
}

}  // namespace
}  // namespace cdl
