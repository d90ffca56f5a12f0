// Opening a file found by a name that others may control (a directory of the configuration search,
// a fixed name in /tmp): only an existing regular file is opened, never waiting, so that a FIFO, a
// device or a directory planted at the name is passed over.
#ifndef SUPPORT_REGULAR_FILE_H
#define SUPPORT_REGULAR_FILE_H

#include <stdio.h>

// A close-on-exec descriptor for reading `path` with ordinary blocking reads, or -1 when the name
// does not exist, is a symbolic link or is not a regular file. For fixed names in /tmp, where a
// link may lead anywhere.
int open_regular_file(const char *path);

// A stream for reading the regular file that `path` names, a symbolic link followed (where a user
// keeps a configuration file), or none when it names nothing or no regular file.
FILE *open_regular_stream(const char *path);

#endif
