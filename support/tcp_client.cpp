// A small TCP client: connect, send, receive, close.
#include "support/tcp_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/debug.h"

// *fd is set only on success; the caller then owns the socket and ends it with sanei_tcp_close.
// Every failure, from lookup to connect, gives SANE_STATUS_INVAL.
extern "C" SANE_Status sanei_tcp_open(const char *host, int port, int *fd) {
  sanei_init_debug("sanei_tcp", &sanei_debug_sanei_tcp);
  sanei_debug_sanei_tcp_call(1, "%s: host = %s, port = %d\n", "sanei_tcp_open", host, port);

  struct hostent *entry = gethostbyname(host);
  // The type and length are checked before the copy below, which takes exactly one IPv4 address.
  if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr ||
      entry->h_addrtype != AF_INET || entry->h_length != static_cast<int>(sizeof(in_addr)))
    return SANE_STATUS_INVAL;

  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof(address.sin_addr));

  int sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock < 0) return SANE_STATUS_INVAL;
  if (connect(sock, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) < 0) {
    close(sock);
    return SANE_STATUS_INVAL;
  }
  *fd = sock;
  return SANE_STATUS_GOOD;
}

extern "C" int sanei_tcp_close(int fd) { return close(fd); }

extern "C" int sanei_tcp_write(int fd, const void *buffer, int count) {
  // A negative count would turn into a huge size in the cast below.
  if (count < 0) return -1;
  // MSG_NOSIGNAL makes a broken connection return -1 instead of raising SIGPIPE. The result may be
  // less than count.
  return static_cast<int>(send(fd, buffer, static_cast<size_t>(count), MSG_NOSIGNAL));
}

extern "C" int sanei_tcp_read(int fd, void *buffer, int count) {
  int received = 0;
  while (received < count) {
    ssize_t n =
        recv(fd, static_cast<char *>(buffer) + received, static_cast<size_t>(count - received), 0);
    // The peer's close and an error both end the loop, and the bytes received so far are returned:
    // 60 of 100 if the stream ends there.
    if (n <= 0) break;
    received += static_cast<int>(n);
  }
  return received;
}
