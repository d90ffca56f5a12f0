// The patience of a job that is to end: when a device is given up on (its silence since the
// cancel, or the time since the cancel, whichever ends first), and how the request, the cancel
// message and the device's receives move the deadline the transports watch.
#include "backend/core/job_deadline.h"

#include <memory>

#include <gtest/gtest.h>

#include "backend/core/scan_device.h"
#include "support/monotonic_clock.h"

namespace {

TEST(JobDeadline, GivesUpOnSilenceOrOnAJobThatDoesNotEnd) {
  constexpr int64_t from = 1000000;  // the cancel went out here
  const struct Case {
    const char *what;
    int64_t heard;
    int64_t given_up_at;
  } cases[] = {
      {"nothing heard since the job began", 0, from + 30000},
      {"heard only before the cancel", from - 5000, from + 30000},
      {"heard at the cancel", from, from + 30000},
      {"heard 20 s after the cancel", from + 20000, from + 50000},
      {"heard 59 s after the cancel", from + 59000, from + 89000},
      {"heard 60 s after the cancel: the end is due then", from + 60000, from + 90000},
      {"still heard 80 s after the cancel", from + 80000, from + 90000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(patience_deadline(from, c.heard), c.given_up_at);
  }
}

TEST(JobDeadline, TheRequestTheCancelAndTheReceivesMoveIt) {
  std::unique_ptr<ScanDevice> dev(new ScanDevice());

  // Heard while the job runs: nothing to move yet.
  note_device_sent(dev.get());
  EXPECT_NE(dev->device_heard_ms, 0);
  EXPECT_EQ(dev->transfer_deadline_ms, 0);

  // The request to end the job starts the patience; a second request keeps it.
  const int64_t before_request = monotonic_ms();
  arm_job_deadline(dev.get());
  const int64_t requested = dev->patience_from_ms;
  EXPECT_GE(requested, before_request);
  EXPECT_EQ(dev->transfer_deadline_ms, requested + kSilencePatienceMs);
  arm_job_deadline(dev.get());
  EXPECT_EQ(dev->patience_from_ms, requested);

  // Each receive counts the silence again, within the end of the patience.
  dev->patience_from_ms = requested - 20000;  // as if the request came 20 s ago, unheard since
  dev->transfer_deadline_ms = patience_deadline(dev->patience_from_ms, 0);
  const int64_t unheard = dev->transfer_deadline_ms;
  note_device_sent(dev.get());
  EXPECT_GE(dev->device_heard_ms, requested);
  EXPECT_EQ(dev->transfer_deadline_ms,
            patience_deadline(dev->patience_from_ms, dev->device_heard_ms));
  EXPECT_GT(dev->transfer_deadline_ms, unheard);

  // The cancel message: the patience counts from it.
  count_patience_from_cancel(dev.get());
  EXPECT_GE(dev->patience_from_ms, requested);
  EXPECT_EQ(dev->transfer_deadline_ms,
            patience_deadline(dev->patience_from_ms, dev->device_heard_ms));

  // Given up on: no receive and no cancel revives the job.
  dev->transfer_deadline_ms = monotonic_ms() - 1;
  const int64_t passed = dev->transfer_deadline_ms;
  note_device_sent(dev.get());
  count_patience_from_cancel(dev.get());
  EXPECT_EQ(dev->transfer_deadline_ms, passed);

  // The unlock of a job given up on has its own time, which receives do not move.
  arm_abandoned_unlock(dev.get());
  const int64_t unlock_deadline = dev->transfer_deadline_ms;
  EXPECT_EQ(dev->patience_from_ms, 0);
  note_device_sent(dev.get());
  EXPECT_EQ(dev->transfer_deadline_ms, unlock_deadline);

  // A new job starts with none of it.
  clear_job_deadline(dev.get());
  EXPECT_EQ(dev->transfer_deadline_ms, 0);
  EXPECT_EQ(dev->patience_from_ms, 0);
  EXPECT_EQ(dev->device_heard_ms, 0);
}

TEST(JobDeadline, ACancelSentBeforeTheRequestArmsThePatience) {
  std::unique_ptr<ScanDevice> dev(new ScanDevice());
  const int64_t before = monotonic_ms();
  count_patience_from_cancel(dev.get());
  EXPECT_GE(dev->patience_from_ms, before);
  EXPECT_EQ(dev->transfer_deadline_ms, dev->patience_from_ms + kSilencePatienceMs);
  // The front end's request that follows keeps it.
  const int64_t deadline = dev->transfer_deadline_ms;
  arm_job_deadline(dev.get());
  EXPECT_EQ(dev->transfer_deadline_ms, deadline);
}

}  // namespace
