// Ending a job before its connection or its record goes.
#include "backend/job/job_end.h"

#include "backend/job/cancel.h"
#include "backend/job/page_release.h"

void end_job_before_close(ScanDevice *dev) {
  // Whatever the job kind, a job whose connection goes away is cancelled.
  if (dev != nullptr) wait_for_job_thread(dev, CancelOnWait::kAlways);
}

void release_device_job(ScanDevice *dev) {
  if (dev == nullptr) return;
  end_job_before_close(dev);
  release_pages(dev);
  dev->reading = 0;
}
