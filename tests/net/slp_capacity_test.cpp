// Discovery keeps at most 16 devices: seventeen supported devices answer over a veth pair.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/netns_helper.h"
#include "transport/supported_discovery.h"

namespace {

TEST(SlpDiscovery, SeventeenthDeviceIsDropped) {
  nettest::PeerNetwork net(false);  // IPv4 only: one probe
  ASSERT_TRUE(net.ok());
  std::set<std::string> answering;
  // 101 to 117 makes seventeen addresses, one more than the limit.
  for (int host = 101; host <= 117; ++host) {
    const std::string address = "10.77.0." + std::to_string(host);
    ASSERT_TRUE(net.add_peer_address(address + "/24"));
    ASSERT_GT(net.start_responder(address, {"--model", "QTRX7700ADN"}), 0);
    answering.insert(address);
  }
  // Room for 64 records, so that a record stored past the limit lands in memory the test can
  // inspect.
  std::vector<printer_info> records(64);
  search_net_mfp(records.data());
  EXPECT_EQ(p_cnt, kMaxDiscoveredPrinters);
  std::set<std::string> listed;
  for (int i = 0; i < kMaxDiscoveredPrinters; ++i) {
    EXPECT_STREQ(records[i].model, "QTRX7700ADN");
    // Which device is dropped depends on the order of the answers, so each record is only checked
    // for membership.
    EXPECT_EQ(answering.count(records[i].ip), 1u) << records[i].ip;
    listed.insert(records[i].ip);
  }
  EXPECT_EQ(listed.size(), 16u) << "each address once";
  // Index 16 is the seventeenth record and must still be empty.
  EXPECT_STREQ(records[16].ip, "");
  EXPECT_STREQ(records[16].model, "");
}

}  // namespace
