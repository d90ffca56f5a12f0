// Ending a job before its connection or its record goes: used by the transports' close, which
// must not release a connection the job thread still uses, by sane_close and by sane_exit.
#ifndef BACKEND_JOB_JOB_END_H
#define BACKEND_JOB_JOB_END_H

#include "backend/core/scan_device.h"

// Before a device's connection is released (its transport's close): a job thread still running on
// the device is asked to stop and joined, within the job's patience.
void end_job_before_close(ScanDevice *dev);

// Ends whatever job the device has (as end_job_before_close) and releases every page of it, so
// nothing of a scan stays on disk.
void release_device_job(ScanDevice *dev);

#endif
