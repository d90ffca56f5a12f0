// The TCP transport: one connection to port 9200 per open network device, carrying the device
// protocol as a plain byte stream.
#include "transport/tcp_transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "backend/core/api.h"
#include "backend/core/job_deadline.h"
#include "backend/core/scan_device.h"
#include "backend/job/job_end.h"
#include "support/config.h"
#include "support/device_name.h"
#include "support/monotonic_clock.h"
#include "support/posix_owners.h"
#include "support/tcp_client.h"
#include "transport/debug.h"
#include "transport/supported_discovery.h"

extern char **environ;

namespace {

constexpr const char *kDevicePort = "9200";
constexpr int kConnectTimeoutSeconds = 6;
constexpr time_t kReceiveTimeoutSeconds = 180;
constexpr size_t kDeviceNameSize = 256;
// A waiting receive looks at the job's deadline this often.
constexpr int64_t kReceiveStepMs = 100;

using AddrInfoOwner = posix_owner::AddrInfo;
using TextOwner = posix_owner::Text;
// Closes the socket on every path but the one that hands it out.
using PendingSocket = posix_owner::Fd;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The host word of a "tcp <host> ..." name, or none when the name has no "tcp" prefix, nothing
// after it or an unclosed quote. *after is set to the position after the host word.
TextOwner host_of(const char *name, const char **after) {
  if (!is_tcp_device_name(name)) return nullptr;
  const char *rest = name + 3;
  const char *p = rest;
  while (*p != '\0' && is_space(*p)) ++p;
  if (*p == '\0') return nullptr;
  char *word = nullptr;
  const char *end = sanei_config_get_string(rest, &word);
  if (after != nullptr) *after = end;
  return TextOwner(word);
}

// Waits until the connection in progress completes or the time runs out; true when it did.
bool wait_connected(int fd, int timeout_seconds) {
  const int64_t deadline = monotonic_ms() + int64_t{timeout_seconds} * 1000;
  for (;;) {
    int wait_ms = -1;
    if (timeout_seconds > 0) {
      const int64_t left = deadline - monotonic_ms();
      if (left <= 0) return false;
      wait_ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    // poll rather than select: a descriptor above FD_SETSIZE must not overrun an fd_set.
    struct pollfd watch = {fd, POLLIN | POLLOUT, 0};
    int ready = poll(&watch, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      DBG(1, "select error\n");
      return false;
    }
    if (ready == 0) return false;
    if ((watch.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) == 0) {
      DBG(1, "some error occur in tcp_connect()\n");
      return false;
    }
    return true;
  }
}

// Waits until the socket has data (or an end or error to report), for at most the receive
// time-out, and never past the job's deadline when the job is to end: a device that goes silent,
// or drips bytes past the end of the job's patience, does not hold a job that was asked to end.
// False when the time ran out.
bool wait_readable(const ScanDevice *dev, int fd) {
  // The socket's own receive time-out (180 s as opened; none when 0).
  struct timeval patience = {kReceiveTimeoutSeconds, 0};
  socklen_t length = sizeof patience;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, &length) != 0) {
    patience.tv_sec = kReceiveTimeoutSeconds;
    patience.tv_usec = 0;
  }
  const int64_t patience_ms = int64_t{patience.tv_sec} * 1000 + patience.tv_usec / 1000;
  const int64_t give_up = patience_ms > 0 ? monotonic_ms() + patience_ms : 0;
  for (;;) {
    int64_t until = give_up;
    const int64_t deadline = dev->transfer_deadline_ms;
    if (deadline != 0 && (until == 0 || deadline < until)) until = deadline;
    int64_t step = kReceiveStepMs;
    if (until != 0) {
      const int64_t left = until - monotonic_ms();
      if (left <= 0) return false;
      if (left < step) step = left;
    }
    // In steps, so that a deadline armed meanwhile (by the front end's thread) is seen.
    struct pollfd watch = {fd, POLLIN, 0};
    const int ready = poll(&watch, 1, static_cast<int>(step));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // recv reports the error
  }
}

}  // namespace

extern "C" {

SANE_Status ret_cancel(ScanDevice *, int) { return SANE_STATUS_GOOD; }

int tcp_connect(const char *address, const char *port, int timeout_seconds, int family) {
  DBG(3, "%s: ip=%s, port=%s, timeout=%d\n", "tcp_connect", address ? address : "",
      port ? port : "", timeout_seconds);
  if (address == nullptr || port == nullptr) return -1;

  struct sockaddr_storage target = {};
  socklen_t target_length = 0;
  if (family == AF_INET) {
    struct sockaddr_in *v4 = reinterpret_cast<struct sockaddr_in *>(&target);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(atoi(port)));
    if (inet_pton(AF_INET, address, &v4->sin_addr) != 1) {
      // A host name: resolve it for IPv4 rather than connecting to a misread address.
      struct addrinfo hints = {};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      struct addrinfo *found = nullptr;
      if (getaddrinfo(address, nullptr, &hints, &found) != 0 || found == nullptr) return -1;
      AddrInfoOwner owner(found);
      v4->sin_addr = reinterpret_cast<struct sockaddr_in *>(found->ai_addr)->sin_addr;
    }
    target_length = sizeof(struct sockaddr_in);
  } else {
    struct addrinfo hints = {};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(address, port, &hints, &found) != 0 || found == nullptr) return -1;
    AddrInfoOwner owner(found);
    memcpy(&target, found->ai_addr, found->ai_addrlen);
    target_length = found->ai_addrlen;
    family = AF_INET6;
  }

  PendingSocket sock(socket(family, SOCK_STREAM, IPPROTO_TCP));
  if (sock.get() < 0) {
    DBG(4, "socket error\n");
    return -1;
  }
  int flags = fcntl(sock.get(), F_GETFL, 0);
  if (flags < 0) {
    DBG(1, "fcntl( F_GETFL ) error\n");
    return -1;
  }
  if (fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    DBG(1, "fcntl( F_SETFL ) error\n");
    return -1;
  }

  int pending_error = 0;
  if (connect(sock.get(), reinterpret_cast<struct sockaddr *>(&target), target_length) == 0) {
    DBG(4, "即使是非阻塞的套接字，connect()也有可能立即成功返回\n");
  } else if (errno == EINPROGRESS) {
    if (!wait_connected(sock.get(), timeout_seconds)) return -1;
    socklen_t length = sizeof pending_error;
    if (getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &pending_error, &length) < 0) return -1;
  } else {
    if (family == AF_INET)
      DBG(4, "ipv4 connect - error: Connection refused, %s\n", address);
    else
      DBG(4, "ipv6 connect - error: Connection refused\n");
    return -1;
  }

  if (fcntl(sock.get(), F_SETFL, flags) < 0) {
    DBG(1, "fcntl( F_SETFL ) error\n");
    return -1;
  }
  if (pending_error != 0) {
    DBG(1, "Error: %s\n", strerror(pending_error));
    return -1;
  }
  int on = 1;
  (void)setsockopt(sock.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  return sock.release();
}

SANE_Status tcp_dev_open(ScanDevice *dev) {
  const char *fn = "tcp_dev_open";
  if (dev == nullptr) return SANE_STATUS_INVAL;
  if (dev->handle != -1) {
    DBG(3, "%s: has been opened %p\n", fn, static_cast<void *>(dev));
    return SANE_STATUS_GOOD;
  }
  const char *name = dev->sane.name;
  DBG(3, "%s: dev->sane.name = %s\n", fn, name ? name : "");
  const char *after = nullptr;
  TextOwner host = host_of(name, &after);
  if (host == nullptr) return SANE_STATUS_INVAL;

  struct addrinfo hints = {};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  struct addrinfo *found = nullptr;
  int ret = getaddrinfo(host.get(), nullptr, &hints, &found);
  if (ret != 0 || found == nullptr) {
    DBG(4, "[%s] getaddrinfo error, ret = %d", fn, ret);
    return SANE_STATUS_INVAL;
  }
  const int family = found->ai_family;
  freeaddrinfo(found);

  int fd = tcp_connect(host.get(), kDevicePort, kConnectTimeoutSeconds, family);
  if (fd == -1) return SANE_STATUS_INVAL;
  dev->handle = fd;
  struct timeval patience = {kReceiveTimeoutSeconds, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) < 0) {
    DBG(1, "%s: setsockopts %s", fn, strerror(errno));
    close(fd);
    dev->handle = -1;
    return SANE_STATUS_INVAL;
  }
  // What follows the host word and the word after it (the port part of discovered names).
  char *second = nullptr;
  const char *tail = sanei_config_get_string(after, &second);
  free(second);
  tail = sanei_config_skip_whitespace(tail);
  DBG(4, "%s: open %s open socket success and return status good.\n", fn, tail ? tail : "");
  return SANE_STATUS_GOOD;
}

SANE_Status tcp_dev_request(ScanDevice *dev, const void *command, size_t command_length,
                            void *reply, size_t *reply_length) {
  const char *fn = "tcp_dev_request";
  if (dev == nullptr || dev->handle == -1) return SANE_STATUS_IO_ERROR;
  // A job given up on makes no further exchange (the abandoned job's unlock gets a new deadline).
  if (deadline_passed(dev->transfer_deadline_ms)) {
    DBG(1, "%s: the job was given up on, no further exchange\n", fn);
    return SANE_STATUS_IO_ERROR;
  }
  const int fd = dev->handle;
  if (command != nullptr && command_length != 0) {
    if (command_length > static_cast<size_t>(INT_MAX)) return SANE_STATUS_IO_ERROR;
    int sent = sanei_tcp_write(fd, command, static_cast<int>(command_length));
    if (sent < 0 || static_cast<size_t>(sent) != command_length) {
      DBG(1, "%s: sent only %lu bytes of %lu\n", fn, static_cast<unsigned long>(sent),
          static_cast<unsigned long>(command_length));
      return SANE_STATUS_IO_ERROR;
    }
  }
  if (reply == nullptr || reply_length == nullptr) return SANE_STATUS_GOOD;
  const size_t wanted = *reply_length;
  DBG(3, "%s: wait for %i bytes\n", fn, static_cast<int>(wanted));
  size_t got = 0;
  unsigned char *into = static_cast<unsigned char *>(reply);
  while (got < wanted) {
    ssize_t n = recv(fd, into + got, wanted - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      note_device_sent(dev);
      continue;
    }
    if (n == 0) {
      DBG(1, "%s: error %s, bytes requested: %i, bytes read: %i. connection closed.\n", fn,
          strerror(errno), static_cast<int>(wanted), static_cast<int>(got));
      return SANE_STATUS_IO_ERROR;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (wait_readable(dev, fd)) continue;
      DBG(1, "%s: error %s, bytes requested: %i, bytes read: %i\n", fn, strerror(EAGAIN),
          static_cast<int>(wanted), static_cast<int>(got));
      return SANE_STATUS_IO_ERROR;
    }
    DBG(1, "%s: error %s, bytes requested: %i, bytes read: %i\n", fn, strerror(error),
        static_cast<int>(wanted), static_cast<int>(got));
    if (error == EINTR) continue;
    return SANE_STATUS_IO_ERROR;
  }
  return SANE_STATUS_GOOD;
}

void tcp_dev_close(ScanDevice *dev) {
  if (dev == nullptr) return;
  DBG(3, "%s: closing dev %p\n", "tcp_dev_close", static_cast<void *>(dev));
  // A job thread may still be receiving, sending the cancel, or unlocking the scanner after its
  // job on this socket: it is ended (within the job's patience) before the descriptor is given
  // back, so that a reused number is never read as the device's connection. The cancel's own join
  // then finds no thread.
  if (dev->scanning) {
    dev->cancel_started = 1;
    end_job_before_close(dev);
    // The read side's cancel path, for a front end that has begun reading (the job is over now).
    if (dev->reading) (void)sane_xelu_printer_read(dev, nullptr, 1, nullptr);
    if (dev->state != SANE_STATUS_CANCELLED) ret_cancel(dev, 0);
  }
  end_job_before_close(dev);
  if (dev->handle >= 0) sanei_tcp_close(dev->handle);
  dev->handle = -1;
}

int tcp_dev_conn_state(ScanDevice *dev) {
  DBG(4, "tcp_dev_conn_state\n");
  if (dev == nullptr) return 0;
  TextOwner host = host_of(dev->sane.name, nullptr);
  // An empty host or one that ping would take for an option is not a host.
  if (host == nullptr || host.get()[0] == '\0' || host.get()[0] == '-') return 0;

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return 0;
  // The front end's streams are not ping's to write on (scanimage writes the image to stdout).
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "ping", count_flag[] = "-c", count[] = "3", end_of_options[] = "--";
  char *argv[] = {arg0, count_flag, count, end_of_options, host.get(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, "ping", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 0;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

int tcp_configure_device(const char *, DeviceAttachFn attach) {
  printer_info records[kMaxDiscoveredPrinters];
  memset(records, 0, sizeof records);
  search_net_mfp(records);
  for (int i = 0; i < kMaxDiscoveredPrinters && records[i].ip[0] != '\0'; ++i) {
    char name[kDeviceNameSize];
    snprintf(name, sizeof name, "tcp %s 9200-%s", records[i].ip, records[i].model);
    if (attach != nullptr) (void)attach(name);
  }
  return 0;
}
}
