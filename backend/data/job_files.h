// The temporary files a job holds besides its page buffers: the side files of a sheet
// (backend/data/sheet.h) and the 300 dpi and 200 dpi files of the 200 dpi path; their release
// when a job ends, and the write check that a full disk fails.
#ifndef BACKEND_DATA_JOB_FILES_H
#define BACKEND_DATA_JOB_FILES_H

#include <stdio.h>

struct ScanDevice;

// Whether writing to a temporary file failed (a full disk): flushes the stream and looks at its
// error indicator.
bool stream_failed(FILE *stream);

// Removes every temporary file of the scan-data handlers, the duplex sides and the 200 dpi path
// that this job created and still holds open (side files, back-side raw file, 300 and 200 dpi
// files); a file of such a name that the job does not hold is left alone. The scan job thread
// calls it when a job ends, however it ended.
void release_scan_data_files(ScanDevice *dev);

#endif
