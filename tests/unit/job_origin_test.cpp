// Who runs a job, on which host, and when, as the job information and the audit line read them.
#include <pwd.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "backend/core/job_origin.h"

namespace {

// A user id that the user database does not know.
uid_t unknown_user_id() {
  for (uid_t id = 54321;; ++id)
    if (getpwuid(id) == nullptr) return id;
}

TEST(JobOrigin, NamesTheUserTheHostAndTheLocalTimeNow) {
  setenv("TZ", "CST-8", 1);
  tzset();
  const time_t before = time(nullptr);
  const JobOrigin origin = read_job_origin(getuid());
  const time_t after = time(nullptr);

  const passwd *entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(origin.user_known);
  EXPECT_EQ(std::string(origin.user), std::string(entry->pw_name).substr(0, 255));

  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  EXPECT_TRUE(origin.host_known);
  EXPECT_STREQ(origin.host, host);

  EXPECT_GE(origin.now, before);
  EXPECT_LE(origin.now, after);
  EXPECT_EQ(origin.local.tm_gmtoff, 8 * 3600);
  struct tm expected;
  localtime_r(&origin.now, &expected);
  EXPECT_EQ(origin.local.tm_year, expected.tm_year);
  EXPECT_EQ(origin.local.tm_yday, expected.tm_yday);
  EXPECT_EQ(origin.local.tm_hour, expected.tm_hour);
  EXPECT_EQ(origin.local.tm_min, expected.tm_min);
  EXPECT_EQ(origin.local.tm_sec, expected.tm_sec);
  unsetenv("TZ");
  tzset();
}

// Each text puts its own stand-in where the user is missing: it has to be able to tell.
TEST(JobOrigin, AUserWithoutAnEntryIsNotKnownAndHasNoName) {
  const JobOrigin origin = read_job_origin(unknown_user_id());
  EXPECT_FALSE(origin.user_known);
  EXPECT_STREQ(origin.user, "");
  EXPECT_TRUE(origin.host_known);
}

}  // namespace
