// Reading who runs a job, on which host, and when.
#include "backend/core/job_origin.h"

#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

JobOrigin read_job_origin(uid_t user_id) {
  JobOrigin origin;
  memset(&origin, 0, sizeof origin);
  origin.now = time(nullptr);
  localtime_r(&origin.now, &origin.local);

  struct passwd record;
  struct passwd *entry = nullptr;
  char entry_buffer[1024];
  if (getpwuid_r(user_id, &record, entry_buffer, sizeof entry_buffer, &entry) == 0 &&
      entry != nullptr && entry->pw_name != nullptr) {
    origin.user_known = true;
    snprintf(origin.user, sizeof origin.user, "%s", entry->pw_name);
  }

  // gethostname refuses a name that does not fit the buffer, whole and terminated.
  origin.host_known = gethostname(origin.host, sizeof origin.host) == 0;
  origin.host[sizeof origin.host - 1] = '\0';
  if (!origin.host_known) origin.host[0] = '\0';
  return origin;
}
