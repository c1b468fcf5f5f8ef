#include "capabilities/sources/relay_transport_bridge.h"

#include "data/sources/common/relay_transport.h"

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

}  // namespace
}  // namespace cdl
