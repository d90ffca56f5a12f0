/*
 * Builds a throwaway network out of child processes: one child holds a new network namespace open,
 * and the ip tool joins that namespace to the caller's by a veth pair. Programs start through
 * spawn, whose child enters the namespace after the fork, so the caller stays in its own. The
 * PeerNetwork constructor works step by step and sets ok_ at its very end, so check ok() before
 * using the object. Processes started through start are remembered in children_, and the
 * destructor stops them before it removes the pair and the holder.
 */
#include "net/netns_helper.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#ifndef SLP_RESPONDER
#error "SLP_RESPONDER names the responder executable"
#endif
#ifndef SCANNER_SIM
#error "SCANNER_SIM names the scanner simulator executable"
#endif

namespace nettest {

namespace {

void redirect(const std::string &path, int target) {
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // This runs between fork and exec, so a failure ends the child with _exit, which skips the exit
  // handlers and stdio buffers copied from the test.
  if (fd < 0) _exit(126);
  dup2(fd, target);
  close(fd);
}

bool link_running(const char *name) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  struct ifreq request = {};
  strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  // IFF_RUNNING reports that the link is operational, which an interface merely set up need not be
  // yet.
  bool running = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0;
  close(fd);
  return running;
}

}  // namespace

pid_t spawn(const std::vector<std::string> &argv, const SpawnOptions &options) {
  std::vector<char *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The setting survives the exec. The kernel ties it to the thread that forked, so a child
  // started from a short-lived thread dies with that thread.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (options.netns_fd >= 0 && setns(options.netns_fd, CLONE_NEWNET) != 0) _exit(125);
  // putenv keeps the pointer instead of copying; the strings stay valid in the child until the
  // exec.
  for (const std::string &entry : options.env) putenv(const_cast<char *>(entry.c_str()));
  redirect(options.stdout_file, 1);
  redirect(options.stderr_file, 2);
  execvp(args[0], args.data());
  // Reached only when execvp fails; run then returns 127, which its callers here treat as a failed
  // step.
  _exit(127);
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(const std::vector<std::string> &argv, int netns_fd) {
  SpawnOptions options;
  options.netns_fd = netns_fd;
  return wait_exit(spawn(argv, options));
}

// Polls 2000 times at 10 ms, so it gives up after about 20 seconds.
bool wait_for_file(const std::string &path) {
  for (int i = 0; i < 2000; ++i) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return true;
    usleep(10000);
  }
  return false;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

PeerNetwork::PeerNetwork(bool ipv6) {
  int ready[2];
  if (pipe(ready) != 0) return;
  holder_ = fork();
  if (holder_ == 0) {
    // Holds the second namespace open; dies with the test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(ready[0]);
    // The parent waits for this answer, because before unshare the child's /proc entry still names
    // the old namespace.
    char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  // With the parent's write end closed, a holder that dies early ends the read, and answer stays
  // 'n'.
  close(ready[1]);
  char answer = 'n';
  (void)!read(ready[0], &answer, 1);
  close(ready[0]);
  if (holder_ < 0 || answer != 'y') return;
  const std::string ns_path = "/proc/" + std::to_string(holder_) + "/ns/net";
  // Close-on-exec keeps the descriptor out of the started programs; spawn uses it before the exec.
  netns_fd_ = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (netns_fd_ < 0) return;

  const std::string pid = std::to_string(holder_);
  linked_ = run({"ip", "link", "add", kHostInterface, "type", "veth", "peer", "name",
                 kPeerInterface, "netns", pid}) == 0;
  // From here the first failing step makes && skip the later commands.
  bool good = linked_;
  // No automatic link-local addresses: the tests choose every address themselves.
  good = good && run({"ip", "link", "set", kHostInterface, "addrgenmode", "none"}) == 0;
  good = good && run({"ip", "link", "set", kPeerInterface, "addrgenmode", "none"}, netns_fd_) == 0;
  good = good && run({"ip", "addr", "add", "10.77.0.1/24", "dev", kHostInterface}) == 0;
  if (ipv6) {
    good =
        good && run({"ip", "-6", "addr", "add", "fe80::1/64", "dev", kHostInterface, "nodad"}) == 0;
  }
  good = good && run({"ip", "link", "set", "lo", "up"}, netns_fd_) == 0;
  good = good && run({"ip", "link", "set", kPeerInterface, "up"}, netns_fd_) == 0;
  good = good && run({"ip", "link", "set", kHostInterface, "up"}) == 0;
  // The multicast leaves only once the link has its carrier.
  bool up = false;
  // Waits at most about 5 seconds (500 times 10 ms).
  for (int i = 0; good && !up && i < 500; ++i) {
    up = link_running(kHostInterface);
    if (!up) usleep(10000);
  }
  ok_ = good && up;
}

PeerNetwork::~PeerNetwork() {
  for (pid_t child : children_) {
    kill(child, SIGTERM);
    // Blocks until the child is gone, so a started program has to end on SIGTERM.
    wait_exit(child);
  }
  // The pair goes at once, so that the next network of the same test can take its names; the
  // end of the second namespace alone would free them only some time later.
  if (linked_) run({"ip", "link", "del", kHostInterface});
  if (netns_fd_ >= 0) close(netns_fd_);
  // holder_ is -1 when the pipe or the fork failed, and kill(-1) would signal every process within
  // reach.
  if (holder_ > 0) {
    kill(holder_, SIGKILL);
    wait_exit(holder_);
  }
}

bool PeerNetwork::add_peer_address(const std::string &cidr) {
  std::vector<std::string> argv = {"ip"};
  if (cidr.find(':') != std::string::npos) argv.push_back("-6");
  for (const char *word : {"addr", "add"}) argv.push_back(word);
  argv.push_back(cidr);
  argv.push_back("dev");
  argv.push_back(kPeerInterface);
  if (cidr.find(':') != std::string::npos) argv.push_back("nodad");
  return run(argv, netns_fd_) == 0;
}

// Overwrites any namespace set in options. A positive result means that the fork worked, not that
// the program could be executed.
pid_t PeerNetwork::start(const std::vector<std::string> &argv, SpawnOptions options) {
  options.netns_fd = netns_fd_;
  pid_t pid = spawn(argv, options);
  if (pid > 0) children_.push_back(pid);
  return pid;
}

pid_t PeerNetwork::start_responder(const std::string &address,
                                   const std::vector<std::string> &extra) {
  const std::string ready =
      "/tmp/slp-ready-" + std::to_string(getpid()) + "-" + std::to_string(++started_);
  std::vector<std::string> argv = {SLP_RESPONDER, "--address", address, "--ready-file", ready};
  argv.insert(argv.end(), extra.begin(), extra.end());
  pid_t pid = start(argv);
  // On a timeout the result is -1, but the process stays in children_ and is still stopped by the
  // destructor.
  return pid > 0 && wait_for_file(ready) ? pid : -1;
}

pid_t PeerNetwork::start_scanner(const std::string &address) {
  const std::string ready =
      "/tmp/sim-ready-" + std::to_string(getpid()) + "-" + std::to_string(++started_);
  pid_t pid = start({SCANNER_SIM, "--listen", address, "--ready-file", ready});
  return pid > 0 && wait_for_file(ready) ? pid : -1;
}

}  // namespace nettest
