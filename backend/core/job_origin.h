// Who runs a job, on which host, and when: read from the system in one place for the two texts that
// name them, the job information block that the lock sends and the audit line that ends a job on a
// secure model. Each of them formats the facts its own way, with its own stand-ins for what is
// missing.
#ifndef BACKEND_CORE_JOB_ORIGIN_H
#define BACKEND_CORE_JOB_ORIGIN_H

#include <sys/types.h>
#include <time.h>

struct JobOrigin {
  bool user_known;  // the user database has an entry with a login name for the id
  char user[256];   // that name, cut to 255 bytes (it may be empty); empty when not known
  bool host_known;  // the host name could be read whole into `host`
  char host[256];   // empty when not known
  time_t now;       // seconds since the epoch
  struct tm local;  // `now` in local time; tm_gmtoff is the zone's offset from UTC
};

// Reads the time now, the login name of `user_id` and the host name.
JobOrigin read_job_origin(uid_t user_id);

#endif
