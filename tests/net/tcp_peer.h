// A scripted TCP peer for transport tests: listens on address:port and runs a script on each
// connection it accepts, on a thread of its own.
#ifndef TESTS_NET_TCP_PEER_H
#define TESTS_NET_TCP_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace nettest {

// Serves one connection at a time: a second client waits in the backlog until the script for the
// first returns. The script must not close its connection, as serve does that.
class TcpPeer {
 public:
  using Script = std::function<void(int connection)>;

  // family AF_INET or AF_INET6; backlog as for listen(2).
  TcpPeer(const char *address, int port, Script script, int family = AF_INET, int backlog = 8)
      : script_(std::move(script)) {
    // The socket belongs to the network namespace the calling thread is in at this moment, and
    // stays there if the thread moves on. The discovery test uses this to listen on the peer side.
    fd_ = socket(family, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage where = {};
    socklen_t length;
    if (family == AF_INET) {
      auto *v4 = reinterpret_cast<sockaddr_in *>(&where);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, address, &v4->sin_addr);
      length = sizeof *v4;
    } else {
      auto *v6 = reinterpret_cast<sockaddr_in6 *>(&where);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, address, &v6->sin6_addr);
      length = sizeof *v6;
    }
    ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&where), length) == 0 && listen(fd_, backlog) == 0;
    // Without a script nothing is accepted, though the kernel still completes connections up to
    // the backlog.
    if (ok_ && script_) thread_ = std::thread([this] { serve(); });
  }
  ~TcpPeer() {
    stop_ = true;
    // The join comes before the close because serve still uses fd_. It waits for a running script,
    // so a script has to end by itself.
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  TcpPeer(const TcpPeer &) = delete;
  TcpPeer &operator=(const TcpPeer &) = delete;

  bool ok() const { return ok_; }
  int accepted() const { return accepted_; }

  // Reads exactly n bytes (or until the connection ends).
  static std::string receive(int connection, size_t n) {
    std::string data(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(connection, &data[got], n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    // A result shorter than n tells the caller that the connection ended or failed.
    data.resize(got);
    return data;
  }
  static void send_all(int connection, const std::string &data) {
    size_t sent = 0;
    while (sent < data.size()) {
      // MSG_NOSIGNAL turns a vanished peer into an error return; SIGPIPE would end the test
      // process.
      ssize_t w = send(connection, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) return;
      sent += static_cast<size_t>(w);
    }
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd watch = {fd_, POLLIN, 0};
      // The 20 ms timeout lets the loop notice stop_ when no client comes.
      if (poll(&watch, 1, 20) <= 0) continue;
      int connection = accept(fd_, nullptr, nullptr);
      if (connection < 0) continue;
      ++accepted_;
      script_(connection);
      close(connection);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  Script script_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace nettest

#endif
