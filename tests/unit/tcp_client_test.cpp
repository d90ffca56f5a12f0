// The TCP client against a loopback listener.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/test_support.h"
#include "support/tcp_client.h"

namespace {

// A listening socket on 127.0.0.1 at a port the system chose.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
    listen(fd_, 4);
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<struct sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  int accept_one() { return accept(fd_, nullptr, nullptr); }

 private:
  int fd_;
  int port_;
};

int open_fd_count() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

TEST(TcpClient, ConnectsWritesAndReads) {
  Listener listener;
  int fd = -1;
  setenv("SANE_DEBUG_SANEI_TCP", "1", 1);
  std::string err = test_support::capture_stderr(
      [&] { ASSERT_EQ(sanei_tcp_open("127.0.0.1", listener.port(), &fd), SANE_STATUS_GOOD); });
  unsetenv("SANE_DEBUG_SANEI_TCP");
  EXPECT_EQ(err,
            "[sanei_debug] Setting debug level of sanei_tcp to 1.\n[sanei_tcp] "
            "sanei_tcp_open: host = 127.0.0.1, port = " +
                std::to_string(listener.port()) + "\n");
  ASSERT_GE(fd, 0);
  int peer = listener.accept_one();
  ASSERT_GE(peer, 0);

  EXPECT_EQ(sanei_tcp_write(fd, "hello", 5), 5);
  char received[8] = {};
  ASSERT_EQ(recv(peer, received, 5, MSG_WAITALL), 5);
  EXPECT_STREQ(received, "hello");

  // The reader collects until the count is in, across several sends.
  std::thread sender([peer] {
    send(peer, "0123", 4, 0);
    send(peer, "456789abcdef", 12, 0);
  });
  char buffer[16];
  EXPECT_EQ(sanei_tcp_read(fd, buffer, 16), 16);
  sender.join();
  EXPECT_EQ(std::string(buffer, 16), "0123456789abcdef");
  EXPECT_EQ(sanei_tcp_read(fd, buffer, 0), 0);

  // The peer sends 10 of the 32 bytes asked for and closes.
  send(peer, "0123456789", 10, 0);
  close(peer);
  char big[32];
  EXPECT_EQ(sanei_tcp_read(fd, big, 32), 10);
  EXPECT_EQ(sanei_tcp_close(fd), 0);
}

TEST(TcpClient, WriteToAClosedPeerFailsWithoutSignal) {
  signal(SIGPIPE, SIG_DFL);
  Listener listener;
  int fd = -1;
  ASSERT_EQ(sanei_tcp_open("localhost", listener.port(), &fd), SANE_STATUS_GOOD);
  close(listener.accept_one());
  char byte;
  EXPECT_EQ(sanei_tcp_read(fd, &byte, 1), 0);  // the peer's end of stream
  // The first send draws the peer's reset; wait for it, then the next send fails.
  sanei_tcp_write(fd, "x", 1);
  struct pollfd wait_reset = {fd, POLLIN, 0};
  poll(&wait_reset, 1, 10000);
  EXPECT_EQ(sanei_tcp_write(fd, "y", 1), -1);
  EXPECT_EQ(sanei_tcp_write(fd, "y", -1), -1);
  sanei_tcp_close(fd);
}

TEST(TcpClient, FailuresAreInvalAndLeaveFdAlone) {
  int port;
  {
    Listener closed;
    port = closed.port();
  }
  struct Case {
    const char *host;
    int port;
  } cases[] = {{"127.0.0.1", port}, {"no-such-host.invalid", 9200}, {"::1", port}, {"", port}};
  for (const Case &c : cases) {
    int fd = -77;
    int before = open_fd_count();
    EXPECT_EQ(sanei_tcp_open(c.host, c.port, &fd), SANE_STATUS_INVAL) << c.host;
    EXPECT_EQ(fd, -77) << c.host;
    EXPECT_EQ(open_fd_count(), before) << c.host;
  }
}

// A name that resolves to IPv6 addresses only gives no IPv4 answer. /etc/hosts is replaced only in
// a child's own mount namespace.
TEST(TcpClient, HostWithOnlyIpv6AddressesIsInval) {
  test_support::ChildResult child = test_support::run_in_child([](int out) {
    if (!test_support::enter_private_mount_namespace()) return 10;
    FILE *hosts = fopen("/tmp/tcp-client-hosts", "w");
    if (hosts == nullptr) return 11;
    // Not ::1, which the host-file lookup maps to 127.0.0.1 for IPv4 callers.
    fputs("2001:db8::1 v6only.test\n127.0.0.1 v4.test\n", hosts);
    fclose(hosts);
    if (mount("/tmp/tcp-client-hosts", "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return 12;
    Listener listener;
    int fd = -77;
    int before = open_fd_count();
    SANE_Status v6 = sanei_tcp_open("v6only.test", listener.port(), &fd);
    int after = open_fd_count();
    SANE_Status v4 = sanei_tcp_open("v4.test", listener.port(), &fd);
    std::string report = std::to_string(v6) + " " + std::to_string(after - before) + " " +
                         std::to_string(v4) + " " + std::to_string(fd >= 0);
    test_support::write_all(out, report);
    return 0;
  });
  ASSERT_EQ(child.exit_code, 0);
  // v6only.test: SANE_STATUS_INVAL and no socket; v4.test connects.
  EXPECT_EQ(child.output, "4 0 0 1");
}

}  // namespace
