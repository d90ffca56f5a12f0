// A device that never stops answering: the probe's receive phase still comes to an end.
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/netns_helper.h"
#include "transport/supported_discovery.h"

namespace {

TEST(SlpDiscovery, ReceivingEndsWhileAPeerKeepsAnswering) {
  nettest::PeerNetwork net(false);  // IPv4 only: one probe
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(net.add_peer_address("10.77.0.2/24"));
  // Never four seconds of silence: the answer comes again every half second.
  const pid_t chatter =
      net.start_responder("10.77.0.2", {"--model", "QTRX7700ADN", "--repeat-ms", "500"});
  ASSERT_GT(chatter, 0);

  std::vector<printer_info> records(kMaxDiscoveredPrinters);
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread discovery([&] {
    search_net_mfp(records.data());
    done.set_value();
  });
  // A guard against hanging, far above any sensible length of a discovery.
  const bool returned = finished.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  if (!returned) kill(chatter, SIGKILL);  // silence ends the probe, so the test itself ends
  discovery.join();
  EXPECT_TRUE(returned) << "the discovery went on for as long as the peer kept answering";

  EXPECT_EQ(p_cnt, 1);
  EXPECT_STREQ(records[0].ip, "10.77.0.2");
  EXPECT_STREQ(records[0].model, "QTRX7700ADN");
}

}  // namespace
