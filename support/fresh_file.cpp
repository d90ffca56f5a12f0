// Creating a file afresh under a fixed name.
#include "support/fresh_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

posix_owner::Fd create_fresh_file(const char *path) {
  // What cannot be removed (a directory, a read-only /tmp) could not be created anew either.
  if (unlink(path) != 0 && errno != ENOENT) return posix_owner::Fd();
  return posix_owner::Fd(
      open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
}
