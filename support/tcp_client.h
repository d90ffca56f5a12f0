// A small TCP client: connect, send, receive, close.
#ifndef SUPPORT_TCP_CLIENT_H
#define SUPPORT_TCP_CLIENT_H

#include <sane/sane.h>

#include "support/export.h"

extern "C" {
// Connects a new IPv4 stream socket to host:port and stores it in *fd; every failure is
// SANE_STATUS_INVAL with *fd unchanged.
SANE_EXPORT SANE_Status sanei_tcp_open(const char *host, int port, int *fd);
SANE_EXPORT int sanei_tcp_close(int fd);
// One send of count bytes, never raising SIGPIPE: bytes sent or -1.
SANE_EXPORT int sanei_tcp_write(int fd, const void *buffer, int count);
// Receives until count bytes are in, the peer closes or an error occurs: the bytes received.
SANE_EXPORT int sanei_tcp_read(int fd, void *buffer, int count);
}

#endif
