// Owners of plain C resources: a descriptor, memory from malloc, an address list. Each releases
// what it holds on every path out of its scope.
#ifndef SUPPORT_POSIX_OWNERS_H
#define SUPPORT_POSIX_OWNERS_H

#include <netdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

namespace posix_owner {

// A file or socket descriptor (none: -1). It can be handed on (moved), given up without being
// closed (release) or closed early and replaced (reset).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what it holds (unless that is `fd` itself) and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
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
