// Opening an existing regular file for reading without blocking on what else a name may be.
#include "support/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/posix_owners.h"

int open_regular_file(const char *path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  posix_owner::Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  return fd.release();
}

FILE *open_regular_stream(const char *path) {
  posix_owner::Fd fd(open_regular_file(path));
  if (fd.get() < 0) return nullptr;
  FILE *stream = fdopen(fd.get(), "r");
  if (stream != nullptr) fd.release();
  return stream;
}
