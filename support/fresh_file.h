// Creating a file afresh under a fixed name that others may control (a name in /tmp): the file
// that results is a new one of this process, which nobody else can read or redirect.
#ifndef SUPPORT_FRESH_FILE_H
#define SUPPORT_FRESH_FILE_H

#include "support/posix_owners.h"

// Whatever of this process's user has the name (a file, a link) is removed first; then the file is
// created exclusively, without following a link, owner read/write only, open for reading and
// writing, closed on exec. None (errno tells why) when another user's entry has the name (EEXIST),
// when the name cannot be removed for another reason than being free, or the file cannot be
// created.
posix_owner::Fd create_fresh_file(const char *path);

#endif
