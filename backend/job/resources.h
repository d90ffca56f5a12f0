// Before a job and before each further feeder page: is there room on disk and in memory?
#ifndef BACKEND_JOB_RESOURCES_H
#define BACKEND_JOB_RESOURCES_H

#include <stdint.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>

#include "support/export.h"

struct ScanDevice;

extern "C" {
// True when the file system mounted at "/" has room for the job's temporary files, and whenever
// that cannot be found out.
SANE_EXPORT bool bHave_enough_space(const int32_t *bytes_per_line, const int32_t *lines);
// True when free memory and swap cover the job sized by dev->para; false without a record.
SANE_EXPORT bool bHave_enough_memory(ScanDevice *dev);
}

// Where the two checks get their figures: the mount table file read with setmntent/getmntent,
// the file-system and the memory statistics.
struct ResourceSources {
  const char *mount_table;
  int (*file_system_stats)(const char *dir, struct statfs *out);
  int (*memory_stats)(struct sysinfo *out);
};

// Replaces the sources (tests); nullptr restores the system's own: "/etc/mtab", statfs(2),
// sysinfo(2).
void set_resource_sources(const ResourceSources *sources);

#endif
