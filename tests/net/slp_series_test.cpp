// Discovery keeps the devices of the series its caller names: with a list of its own, a device of
// the model table's series is passed over and one of the list is kept.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/netns_helper.h"
#include "transport/slp_discovery.h"

namespace {

TEST(SlpDiscovery, KeepsTheSeriesItIsGiven) {
  nettest::PeerNetwork net(false);  // IPv4 only: one probe
  ASSERT_TRUE(net.ok());
  const struct {
    const char *address;
    const char *model;
  } devices[] = {
      {"10.77.0.2", "QTRX7700ADN"},  // of the model table's series, not of the list
      {"10.77.0.3", "R5365DN"},
      {"10.77.0.4", "TV8850"},
  };
  for (const auto &d : devices) {
    ASSERT_TRUE(net.add_peer_address(std::string(d.address) + "/24"));
    ASSERT_GT(net.start_responder(d.address, {"--model", d.model}), 0) << d.address;
  }
  const char *const series[] = {"R53", nullptr};
  std::vector<printer_info> records(kMaxDiscoveredPrinters);
  discover_series_devices(records.data(), series);
  EXPECT_EQ(p_cnt, 1);
  EXPECT_STREQ(records[0].ip, "10.77.0.3");
  EXPECT_STREQ(records[0].model, "R5365DN");
  EXPECT_STREQ(records[1].ip, "");
}

}  // namespace
