// Owners of plain C resources: a descriptor, memory from malloc, an address list. Each releases
// what it holds on every path out of its scope.
#ifndef SUPPORT_POSIX_OWNERS_H
#define SUPPORT_POSIX_OWNERS_H

#include <netdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

namespace posix_owner {

// A file or socket descriptor; release() hands it out instead of closing it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};
template <typename T>
using Malloced = std::unique_ptr<T, FreeDeleter>;
using Text = Malloced<char>;

struct AddrInfoFree {
  void operator()(struct addrinfo *ai) const { freeaddrinfo(ai); }
};
using AddrInfo = std::unique_ptr<struct addrinfo, AddrInfoFree>;

}  // namespace posix_owner

#endif
