// Creating a file afresh under a fixed name.
#include "support/fresh_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Removes what stands at `path` when it is this process's own (a stale file of an earlier job);
// true when the name is free for an exclusive creation. Another user's entry is not ours to
// remove, not even as root: the name counts as taken. In a sticky directory such as /tmp nobody
// else can replace an entry of ours between the check and the removal.
bool clear_own_entry(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT;
  if (st.st_uid != geteuid()) {
    errno = EEXIST;
    return false;
  }
  // What cannot be removed (a directory, a read-only /tmp) could not be created anew either.
  return unlink(path) == 0 || errno == ENOENT;
}

}  // namespace

posix_owner::Fd create_fresh_file(const char *path) {
  if (!clear_own_entry(path)) return posix_owner::Fd();
  // O_EXCL: whatever appeared at the name since is never opened, nor followed if a link.
  return posix_owner::Fd(
      open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
}
