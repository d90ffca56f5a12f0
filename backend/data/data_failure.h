// How the data handlers of a job (data events, page ends, duplex sheets, JPEG pages) end it: the
// one place that stores their failure and, when the failure leaves the scanner in the job,
// unlocks it. Internal to the library.
#ifndef BACKEND_DATA_DATA_FAILURE_H
#define BACKEND_DATA_DATA_FAILURE_H

#include <sane/sane.h>

struct ScanDevice;

namespace scan_data_io {

// Whether a failure releases the scanner. A job that cannot go on while the scanner is still in
// it (a page that cannot be decoded or ended, data beyond what the page can hold) unlocks it;
// memory that cannot be had leaves it as it is, and so do the failures of a data event's read.
enum class Unlock {
  kNo,
  kYes,
  kUnlessNoMemory,  // kYes for every status but SANE_STATUS_NO_MEM
};

// Ends the job with a failure: unlocks the scanner when `unlock` says so, then stores the failure
// in dev->state and hands it back. A failure that comes after the job was given up on (its
// patience ran out) ends the job as a cancel.
SANE_Status end_job_failed(ScanDevice *dev, SANE_Status status, Unlock unlock = Unlock::kNo);

}  // namespace scan_data_io

#endif
