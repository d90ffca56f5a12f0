// Temporary files of a scan job: created afresh under a fixed name, and removed only while that
// name is still the job's own file.
#ifndef BACKEND_PAGES_TEMP_FILE_H
#define BACKEND_PAGES_TEMP_FILE_H

#include <stdio.h>

struct ScanDevice;

// Creates a temporary file afresh: an existing file or link of that name is removed when it is
// this process's user's (another user's makes the creation fail), the file is created
// exclusively without following a link, owner read/write only, opened for update.
FILE *create_temp_file(const char *path);

// The same for a stream of the job's image data: on a secure model (dev->secure_mode) the stream
// keeps no buffer of its own, so every byte goes straight between the caller's memory (cleared
// when released) and the file (overwritten when removed); the C library's buffer, which fclose
// frees as it is, never holds any of the image.
FILE *create_temp_file(ScanDevice *dev, const char *path);

// Ends a temporary file the job created as `path` and still holds open in *stream: through
// secure_remove_open_file (overwritten through the stream's own descriptor on secure models,
// the name removed only while it still names this file), then closed; *stream becomes null.
// Nothing happens when *stream is null: a name the job does not hold is never touched.
void discard_temp_file(ScanDevice *dev, FILE **stream, const char *path);

#endif
