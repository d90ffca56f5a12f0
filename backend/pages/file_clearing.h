// Removing temporary files that may hold image data: on a secure model each file is overwritten
// with 0xFF, then 0x00, in whole blocks, and each pass and the deletion leave an audit line.
#ifndef BACKEND_PAGES_FILE_CLEARING_H
#define BACKEND_PAGES_FILE_CLEARING_H

#include <stdint.h>

#include "support/export.h"

struct ScanDevice;

extern "C" {
// Deletes a file; in secure mode it is overwritten with 0xFF, then 0x00, each step audited.
SANE_EXPORT void secure_remove(ScanDevice *dev, const char *path);
// Overwrites the whole file in blocks of kImageBlockSize bytes of `value`; the file's length
// before the pass, or 0 when it cannot be opened or measured.
SANE_EXPORT int64_t OverWriteFile(const char *path, unsigned char value);
}

// secure_remove for a temporary file the caller created and still holds open as `fd`: the same
// passes and audit lines, but written through that descriptor, so a name that was replaced
// (another file, a hard or symbolic link) is never written through; the name is removed only
// while it still names that file (same device and inode), else it stays and no deletion line
// is written.
void secure_remove_open_file(ScanDevice *dev, const char *path, int fd);

#endif
