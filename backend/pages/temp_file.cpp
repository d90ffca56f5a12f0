#include "backend/pages/temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend/pages/secure.h"

FILE *create_temp_file(const char *path) {
  if (unlink(path) != 0 && errno != ENOENT) return nullptr;
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return nullptr;
  FILE *stream = fdopen(fd, "w+b");
  if (stream == nullptr) {
    close(fd);
    unlink(path);  // just created, still empty
  }
  return stream;
}

void discard_temp_file(ScanDevice *dev, FILE **stream, const char *path) {
  FILE *file = *stream;
  if (file == nullptr) return;
  *stream = nullptr;
  // Nothing may reach the file after the overwrite: what the stream could not write out is
  // dropped rather than written at fclose.
  fflush(file);
  __fpurge(file);
  secure_remove_open_file(dev, path, fileno(file));
  fclose(file);
}
