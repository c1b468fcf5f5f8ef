#include "capabilities/sources/relay_transport_bridge.h"

#include "data/sources/common/relay_transport.h"
#include "platform/channels/method_channel.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace cdl {
namespace {

TEST(RelayTransportBridge, NetworkNoticesReachListenersUntilTheyCancel) {
  auto transport = std::make_shared<RelayTransport>();
  RelayTransportBridge bridge(transport);
  int heard = 0;
  const auto cancel = bridge.subscribeNetworkChanges([&heard] { ++heard; });
  transport->noticeNetworkChange();
  EXPECT_EQ(heard, 1);
  cancel();
  transport->noticeNetworkChange();
  EXPECT_EQ(heard, 1);
  EXPECT_FALSE(bridge.selectedPath("anything"));

  // The process bridge is the transport the sources lease their paths from.
  const auto process = RelayTransportBridge::process();
  EXPECT_EQ(std::static_pointer_cast<RemoteTransport>(process->transport()), remoteTransport());
  EXPECT_EQ(RelayTransportBridge::process(), process);
  setRemoteTransport(nullptr);
}

TEST(RelayTransportBridge, ThePlatformsNetworkNoticeReachesTheTransportOnceSomeoneListens) {
  auto transport = std::make_shared<RelayTransport>();
  platform::BinaryMessenger host;
  RelayTransportBridge bridge(transport, [&host] { return &host; });
  platform::MethodChannel channel(RelayTransportBridge::kNetworkPolicyChannel, &host);
  const auto call = [&channel](const char* method) {
    return test::run(channel.invokeMethod(QString::fromLatin1(method)));
  };
  // Nobody listens yet: the channel is not answered.
  EXPECT_THROW(call("networkChanged"), platform::MissingPluginException);

  int heard = 0;
  const auto cancel = bridge.subscribeNetworkChanges([&heard] { ++heard; });
  const int generation = transport->selector().generation();
  EXPECT_FALSE(call("networkChanged").isValid());
  EXPECT_EQ(heard, 1);
  // Other methods get an empty answer and change nothing.
  EXPECT_FALSE(call("somethingElse").isValid());
  EXPECT_EQ(heard, 1);
  // The notice itself resets nothing; the listeners act on it.
  EXPECT_EQ(transport->selector().generation(), generation);
  // A second subscriber does not answer twice.
  int second = 0;
  const auto cancelSecond = bridge.subscribeNetworkChanges([&second] { ++second; });
  call("networkChanged");
  EXPECT_EQ(heard, 2);
  EXPECT_EQ(second, 1);
  cancel();
  cancelSecond();
}

}  // namespace
}  // namespace cdl
