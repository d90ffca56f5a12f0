// Temporary files of a job: created exclusively under their fixed names, unbuffered on secure
// models, and removed through the descriptor the job holds.
#include "backend/pages/temp_file.h"

#include <stdio_ext.h>
#include <unistd.h>

#include "backend/core/scan_device.h"
#include "backend/pages/file_clearing.h"
#include "support/fresh_file.h"

FILE *create_temp_file(const char *path) {
  posix_owner::Fd fd = create_fresh_file(path);
  if (fd.get() < 0) return nullptr;
  FILE *stream = fdopen(fd.get(), "w+b");
  if (stream == nullptr) {
    fd.reset();
    unlink(path);  // just created, still empty
    return nullptr;
  }
  fd.release();  // the stream's now
  return stream;
}

FILE *create_temp_file(ScanDevice *dev, const char *path) {
  FILE *stream = create_temp_file(path);
  if (stream != nullptr && dev != nullptr && dev->secure_mode != 0)
    setvbuf(stream, nullptr, _IONBF, 0);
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
