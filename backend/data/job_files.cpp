// The temporary files a job holds besides its page buffers.
#include "backend/data/job_files.h"

#include "backend/core/scan_device.h"
#include "backend/core/temp_names.h"
#include "backend/data/sheet.h"
#include "backend/pages/temp_file.h"

bool stream_failed(FILE *stream) {
  if (stream == nullptr) return false;
  bool flushed = fflush(stream) == 0;
  return !flushed || ferror(stream) != 0;
}

void release_scan_data_files(ScanDevice *dev) {
  discard_sheet_files(dev);  // the side files and the back-side raw file
  discard_temp_file(dev, &dev->file_300_odd, kFile300OddPath);
  discard_temp_file(dev, &dev->file_300_even, kFile300EvenPath);
  discard_temp_file(dev, &dev->file_200, kFile200Path);
}
