// Whole transfers on a descriptor, resumed after an interrupting signal.
#include "support/fd_io.h"

#include <errno.h>
#include <unistd.h>

namespace {

// Runs `step` (bytes done so far -> result of one system call) until `count` bytes are done, a
// call fails other than by an interruption, or it moves nothing. The bytes done.
template <typename Step>
size_t transfer(size_t count, Step step) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = step(done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

size_t read_full(int fd, void *data, size_t count) {
  unsigned char *bytes = static_cast<unsigned char *>(data);
  return transfer(count, [&](size_t done) { return read(fd, bytes + done, count - done); });
}

bool write_full(int fd, const void *data, size_t count) {
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  return transfer(count, [&](size_t done) { return write(fd, bytes + done, count - done); }) ==
         count;
}

size_t pread_full(int fd, void *data, size_t count, off_t offset) {
  unsigned char *bytes = static_cast<unsigned char *>(data);
  return transfer(count, [&](size_t done) {
    return pread(fd, bytes + done, count - done, offset + static_cast<off_t>(done));
  });
}

bool pwrite_full(int fd, const void *data, size_t count, off_t offset) {
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  return transfer(count, [&](size_t done) {
           return pwrite(fd, bytes + done, count - done, offset + static_cast<off_t>(done));
         }) == count;
}
