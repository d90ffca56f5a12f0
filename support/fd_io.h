// Whole transfers on a descriptor: each call goes on until all its bytes are moved, resuming
// where a signal interrupted it, and stops at the end of the file or at an error.
#ifndef SUPPORT_FD_IO_H
#define SUPPORT_FD_IO_H

#include <stddef.h>
#include <sys/types.h>

// The bytes read into `data`; fewer than `count` only when the file ends first or a read fails.
size_t read_full(int fd, void *data, size_t count);

// Whether all `count` bytes were written; a write that fails or writes nothing ends it (errno
// then tells why, when the system set it).
bool write_full(int fd, const void *data, size_t count);

// The same at a file offset (`offset` onwards), leaving the descriptor's own position alone.
size_t pread_full(int fd, void *data, size_t count, off_t offset);
bool pwrite_full(int fd, const void *data, size_t count, off_t offset);

#endif
