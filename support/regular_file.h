// Opening a file found by a name that others may control (a directory of the configuration search,
// a fixed name in /tmp): only an existing regular file is opened, never through a link and never
// waiting, so that a FIFO, a device or a directory planted at the name is passed over.
#ifndef SUPPORT_REGULAR_FILE_H
#define SUPPORT_REGULAR_FILE_H

#include <stdio.h>

// A close-on-exec descriptor for reading `path` with ordinary blocking reads, or -1 when the name
// does not exist, is a symbolic link or is not a regular file.
int open_regular_file(const char *path);

// The same as a stream for reading, or none.
FILE *open_regular_stream(const char *path);

#endif
