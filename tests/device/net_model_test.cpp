// The model of a network device named without one, learned by a real discovery: simulated
// devices answer over a veth pair to a second namespace inside the test's own.
#include <string>

#include <gtest/gtest.h>

#include "backend/core/model_table.h"
#include "common/test_device.h"
#include "net/netns_helper.h"

namespace {

using test_device::DevicePtr;
using test_device::FrontEndScope;
using test_device::inquire;

// Every record whose address occurs in the name matches, and the one discovery reported last
// gives the model: 10.77.0.2 (answering late) lies inside "tcp 10.77.0.20".
TEST(NetModelLookup, LastMatchingAddressGivesTheModel) {
  nettest::PeerNetwork net(false);
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(net.add_peer_address("10.77.0.20/24"));
  ASSERT_TRUE(net.add_peer_address("10.77.0.2/24"));
  ASSERT_TRUE(net.add_peer_address("10.77.0.3/24"));
  ASSERT_GT(net.start_responder("10.77.0.20", {"--model", "QTRX8100ADN"}), 0);
  ASSERT_GT(net.start_responder("10.77.0.2", {"--model", "QTRX6400N", "--delay-ms", "400"}), 0);
  ASSERT_GT(net.start_responder("10.77.0.3", {"--model", "QTRX7700ADN"}), 0);

  FrontEndScope scope(FRONT_END_XSANE, false);
  DevicePtr dev = inquire("tcp 10.77.0.20");
  EXPECT_STREQ(dev->sane.model, "QTRX6400N");
  EXPECT_EQ(dev->source_cap, 0);
  EXPECT_EQ(find_model_index(dev->sane.model), 32);
}

}  // namespace
