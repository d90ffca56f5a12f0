// Discovery for real: the broadcast and the multicast leave the test's namespace over a veth pair
// and simulated devices in the second namespace answer them.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/scan_device.h"
#include "net/netns_helper.h"
#include "net/slp_request.h"
#include "net/tcp_peer.h"
#include "transport/slp_discovery.h"
#include "transport/tcp_transport.h"

namespace {

std::vector<std::string> g_attached;

SANE_Status remember(const char *name) {
  g_attached.push_back(name);
  return SANE_STATUS_GOOD;
}

int entries(const char *folder) {
  int count = 0;
  DIR *dir = opendir(folder);
  while (dir != nullptr && readdir(dir) != nullptr) ++count;
  if (dir != nullptr) closedir(dir);
  return count;
}

// The threads of the process once a thread has come and gone: a runtime that starts a thread of
// its own with the process's first one (ThreadSanitizer does) has it by then.
int settled_threads() {
  pid_t tid = 0;
  std::thread([&tid] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  for (int i = 0; i < 1000 && access(task.c_str(), F_OK) == 0; ++i) usleep(1000);
  return entries("/proc/self/task");
}

std::string link_local(const char *address) {
  return std::string(address) + "%" + nettest::kHostInterface;
}

TEST(SlpDiscovery, ManyDevicesOnBothFamilies) {
  nettest::PeerNetwork net(true);
  ASSERT_TRUE(net.ok());
  struct Device {
    const char *address;  // on the peer end
    std::vector<std::string> options;
  };
  const std::string record = "/tmp/requests-" + std::to_string(getpid());
  const std::vector<Device> devices = {
      {"10.77.0.2", {"--model", "QTRX7700ADN", "--record", record}},
      {"10.77.0.20", {"--model", "QTRX8100ADN", "--delay-ms", "300"}},  // .2 is a prefix of it
      {"10.77.0.3", {"--model", "QTRX6400N"}},
      {"fe80::3", {"--model", "QTRX6400N"}},  // the same device on IPv6
      {"10.77.0.4", {"--model", "R5365"}},    // a model of no supported series
      {"10.77.0.5", {"--mode", "garbage"}},
      {"10.77.0.6", {"--mode", "silent"}},
      {"10.77.0.7", {"--model", "XELU QTRX7707ADN", "--mode", "nul-prefix"}},
      {"10.77.0.8", {"--model", "QTRX7700ADN", "--mode", "no-end"}},
      {"fe80::9", {"--model", "QTRX7700ADN"}},
  };
  for (const Device &d : devices) {
    const bool v6 = strchr(d.address, ':') != nullptr;
    ASSERT_TRUE(net.add_peer_address(std::string(d.address) + (v6 ? "/64" : "/24")));
    const std::string listen_on =
        v6 ? std::string(d.address) + "%" + nettest::kPeerInterface : d.address;
    ASSERT_GT(net.start_responder(listen_on, d.options), 0) << d.address;
  }

  g_attached.clear();
  const int descriptors = entries("/proc/self/fd"), threads = settled_threads();
  EXPECT_EQ(tcp_configure_device("tcp", remember), 0);
  EXPECT_EQ(entries("/proc/self/fd"), descriptors) << "every probe closed its socket";
  EXPECT_EQ(entries("/proc/self/task"), threads) << "every probe thread was joined";

  const std::multiset<std::string> expected = {
      "tcp 10.77.0.2 9200-QTRX7700ADN",      "tcp 10.77.0.20 9200-QTRX8100ADN",
      "tcp 10.77.0.3 9200-QTRX6400N",        "tcp " + link_local("fe80::3") + " 9200-QTRX6400N",
      "tcp 10.77.0.7 9200-XELU QTRX7707ADN", "tcp " + link_local("fe80::9") + " 9200-QTRX7700ADN",
  };
  EXPECT_EQ(std::multiset<std::string>(g_attached.begin(), g_attached.end()), expected);
  EXPECT_EQ(p_cnt, static_cast<int>(expected.size()));

  // A discovered link-local name opens: its scope names the host's interface.
  {
    int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    ASSERT_EQ(setns(net.netns_fd(), CLONE_NEWNET), 0);
    nettest::TcpPeer device(
        "::", 9200, [](int) {}, AF_INET6);  // listens in the peer namespace
    ASSERT_EQ(setns(own, CLONE_NEWNET), 0);
    close(own);
    ASSERT_TRUE(device.ok());
    ScanDevice dev{};
    const std::string name = "tcp " + link_local("fe80::3") + " 9200-QTRX6400N";
    dev.sane.name = name.c_str();
    dev.handle = -1;
    EXPECT_EQ(tcp_dev_open(&dev), SANE_STATUS_GOOD);
    tcp_dev_close(&dev);
    EXPECT_EQ(dev.handle, -1);
  }

  // Each probe sent the fixed request four times; the IPv4 device heard every one of them.
  std::istringstream lines(nettest::read_file(record));
  const std::string request =
      nettest::to_hex(nettest::slp_attr_request("service:printer:raw-tcp", "DEFAULT", 0x31CC));
  int requests = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line, request);
    ++requests;
  }
  EXPECT_EQ(requests, 4);
}

}  // namespace
