// Releasing the pages of a job: the page being read, the pages of a device (its queued pages and
// the page buffers of its pool still taken), and whatever the queue holds at exit.
#ifndef BACKEND_JOB_PAGE_RELEASE_H
#define BACKEND_JOB_PAGE_RELEASE_H

#include "backend/core/scan_device.h"

// Destroys the page being read (read_fifo), if any, and forgets it.
void destroy_read_fifo(ScanDevice *dev);

// Destroys the device's queued pages (the queue holds one job's pages, in page order) and any page
// buffer of its pool still taken, through the page buffers' own destroy.
void release_pages(ScanDevice *dev);

// Whatever pages the queue still holds, in page order, each destroyed under the rules of its
// device among the list that starts at `devices`; a page of none is only taken out.
void release_queued_pages(ScanDevice *devices);

#endif
