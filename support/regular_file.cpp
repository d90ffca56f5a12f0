// Opening an existing regular file for reading without blocking on what else a name may be.
#include "support/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/posix_owners.h"

namespace {

int open_regular(const char *path, int link_flags) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer; O_NOCTTY: a name
  // that leads to a terminal must not make it the process's controlling terminal.
  posix_owner::Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | link_flags));
  if (fd.get() < 0) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  return fd.release();
}

}  // namespace

int open_regular_file(const char *path) { return open_regular(path, O_NOFOLLOW); }

FILE *open_regular_stream(const char *path) {
  posix_owner::Fd fd(open_regular(path, 0));
  if (fd.get() < 0) return nullptr;
  FILE *stream = fdopen(fd.get(), "r");
  if (stream != nullptr) fd.release();
  return stream;
}
