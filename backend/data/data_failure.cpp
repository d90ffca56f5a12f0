// The data handlers' failures.
#include "backend/data/data_failure.h"

#include "backend/core/job_deadline.h"
#include "backend/core/scan_device.h"
#include "backend/protocol/protocol.h"

namespace scan_data_io {

SANE_Status end_job_failed(ScanDevice *dev, SANE_Status status, Unlock unlock) {
  if (unlock == Unlock::kYes || (unlock == Unlock::kUnlessNoMemory && status != SANE_STATUS_NO_MEM))
    dev_unlock_scan(dev);
  // A request that failed because the job was given up on ends the job as a cancel.
  if (job_deadline_passed(dev)) status = SANE_STATUS_CANCELLED;
  dev->state = status;
  return status;
}

}  // namespace scan_data_io
