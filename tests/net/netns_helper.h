// Test networks: a second network namespace joined to the test's own by a veth pair, and the
// processes (responders, simulated scanners) that run inside it. Everything lives inside the
// namespace that the test runner gave the test, and goes away with it.
#ifndef TESTS_NET_NETNS_HELPER_H
#define TESTS_NET_NETNS_HELPER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace nettest {

// The host end lives in the test's namespace, the peer end in the second one.
constexpr const char *kHostInterface = "veth-h";
constexpr const char *kPeerInterface = "veth-p";

struct SpawnOptions {
  int netns_fd = -1;             // namespace to run in; -1: the caller's
  std::vector<std::string> env;  // "NAME=value" entries added to the environment
  std::string stdout_file;       // empty: inherited
  std::string stderr_file;
};

// Starts argv[0] (looked up in PATH) without a shell; the child dies with the test.
pid_t spawn(const std::vector<std::string> &argv, const SpawnOptions &options = {});
// Waits for the child; its exit status, or -1 when it did not exit normally.
int wait_exit(pid_t pid);
// spawn + wait_exit.
int run(const std::vector<std::string> &argv, int netns_fd = -1);
// Waits (bounded) until the file exists.
bool wait_for_file(const std::string &path);
std::string read_file(const std::string &path);

class PeerNetwork {
 public:
  // Host end: 10.77.0.1/24 and, with ipv6, fe80::1/64 (no stable-privacy address, no DAD).
  explicit PeerNetwork(bool ipv6);
  ~PeerNetwork();
  PeerNetwork(const PeerNetwork &) = delete;
  PeerNetwork &operator=(const PeerNetwork &) = delete;

  bool ok() const { return ok_; }
  int netns_fd() const { return netns_fd_; }
  // "10.77.0.2/24" or "fe80::2/64" on the peer end.
  bool add_peer_address(const std::string &cidr);
  // A process in the peer namespace, stopped by the destructor.
  pid_t start(const std::vector<std::string> &argv, SpawnOptions options = {});
  // tests/sim/slp_responder for one device address, started and listening.
  pid_t start_responder(const std::string &address, const std::vector<std::string> &extra = {});
  // tests/sim/scanner_sim listening on address:9200.
  pid_t start_scanner(const std::string &address);

 private:
  bool ok_ = false;
  bool linked_ = false;  // the veth pair exists
  pid_t holder_ = -1;
  int netns_fd_ = -1;
  int started_ = 0;
  std::vector<pid_t> children_;
};

}  // namespace nettest

#endif
