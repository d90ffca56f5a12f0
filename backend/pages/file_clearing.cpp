// Temporary files of secure models overwritten before they are removed, each pass audited.
#include "backend/pages/file_clearing.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend/core/debug.h"
#include "backend/pages/image_buffer.h"
#include "backend/pages/secure.h"
#include "support/fd_io.h"
#include "support/posix_owners.h"

namespace {

// One pass over an open file: whole blocks of `value` from its start, covering at least its
// former length. The length found, or 0 when it cannot be measured.
int64_t overwrite_open_file(int fd, unsigned char value) {
  // The block holds only the fill value, no image byte: no device, nothing to clear.
  ImageBuffer block(nullptr, kImageBlockSize, Fill::kAsTaken);
  if (!block) return 0;
  memset(block.get(), value, kImageBlockSize);
  const off_t length = lseek(fd, 0, SEEK_END);
  if (length < 0 || lseek(fd, 0, SEEK_SET) != 0) return 0;
  const int64_t blocks = length / static_cast<off_t>(kImageBlockSize) + 1;
  int64_t written = 0;
  for (int64_t i = 0; i < blocks; ++i) {
    if (write_full(fd, block.get(), kImageBlockSize)) ++written;
  }
  // The overwrite has to reach the disk before the name goes, or the file system may simply
  // drop the dirty pages together with the file.
  fsync(fd);
  if (written * static_cast<int64_t>(kImageBlockSize) < length) {
    DBG(4, "OverWriteFIle  %d failed! \n", value);
  } else {
    DBG(4, "OverWriteFIle %d OK!\n", value);
  }
  return length;
}

// Whether `path` still names the open file `fd` (not followed when it is a link).
bool names_open_file(const char *path, int fd) {
  struct stat held;
  struct stat named;
  return fstat(fd, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

void secure_remove_open_file(ScanDevice *dev, const char *path, int fd) {
  if (path == nullptr || fd < 0) return;
  if (!is_secure(dev)) {
    if (names_open_file(path, fd)) unlink(path);
    return;
  }
  clearMemLog(dev, path, nullptr, static_cast<int32_t>(overwrite_open_file(fd, 0xFF)), kWroteOnes);
  const int32_t length = static_cast<int32_t>(overwrite_open_file(fd, 0x00));
  clearMemLog(dev, path, nullptr, length, kWroteZeros);
  if (!names_open_file(path, fd) || unlink(path) != 0) return;
  clearMemLog(dev, path, nullptr, length, kFileDeleted);
}

extern "C" {

void secure_remove(ScanDevice *dev, const char *path) {
  if (path == nullptr) return;
  if (!is_secure(dev)) {
    unlink(path);
    return;
  }
  struct stat st;
  if (lstat(path, &st) != 0) return;
  clearMemLog(dev, path, nullptr, static_cast<int32_t>(OverWriteFile(path, 0xFF)), kWroteOnes);
  const int32_t length = static_cast<int32_t>(OverWriteFile(path, 0x00));
  clearMemLog(dev, path, nullptr, length, kWroteZeros);
  if (unlink(path) != 0) return;
  clearMemLog(dev, path, nullptr, length, kFileDeleted);
}

int64_t OverWriteFile(const char *path, unsigned char value) {
  if (path == nullptr) return 0;
  // A link planted under a temporary name must not turn the overwrite onto its target.
  posix_owner::Fd file(open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) {
    DBG(4, "open file error! \n");
    return 0;
  }
  return overwrite_open_file(file.get(), value);
}

}  // extern "C"
