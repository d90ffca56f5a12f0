// The one way the data handlers end a job: which failures unlock the scanner, that the unlock
// goes out before the failure is stored, and the cancel a failure becomes once the job was given
// up on.
#include "backend/data/data_failure.h"

#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "backend/core/scan_device.h"
#include "backend/core/temp_names.h"
#include "backend/protocol/protocol.h"
#include "common/test_device.h"
#include "support/monotonic_clock.h"
#include "transport/transport.h"

namespace {

using scan_data_io::Unlock;

int g_unlocks = 0;
SANE_Status g_state_at_unlock = SANE_STATUS_GOOD;

SANE_Status recording_request(ScanDevice *dev, const void *command, size_t command_length,
                              void *reply, size_t *reply_length) {
  if (command != nullptr && command_length >= kScanMessageSize &&
      get_be32(static_cast<const uint8_t *>(command) + 4) == e_UnlockScanner) {
    ++g_unlocks;
    g_state_at_unlock = dev->state;
  }
  if (reply != nullptr && reply_length != nullptr) memset(reply, 0, *reply_length);
  return SANE_STATUS_GOOD;
}

const DeviceTransport kRecording = {"recording", recording_request, nullptr,
                                    nullptr,     nullptr,           nullptr};

TEST(DataFailure, UnlocksAsAskedThenStoresTheStatus) {
  struct Case {
    SANE_Status status;
    Unlock unlock;
    bool given_up;  // the job's patience has run out
    int unlocks;
    SANE_Status stored;
  } cases[] = {
      {SANE_STATUS_IO_ERROR, Unlock::kNo, false, 0, SANE_STATUS_IO_ERROR},
      {SANE_STATUS_NO_MEM, Unlock::kNo, false, 0, SANE_STATUS_NO_MEM},
      {SANE_STATUS_INVAL, Unlock::kYes, false, 1, SANE_STATUS_INVAL},
      {SANE_STATUS_NO_MEM, Unlock::kYes, false, 1, SANE_STATUS_NO_MEM},
      {SANE_STATUS_IO_ERROR, Unlock::kUnlessNoMemory, false, 1, SANE_STATUS_IO_ERROR},
      {SANE_STATUS_INVAL, Unlock::kUnlessNoMemory, false, 1, SANE_STATUS_INVAL},
      {SANE_STATUS_NO_MEM, Unlock::kUnlessNoMemory, false, 0, SANE_STATUS_NO_MEM},
      // Given up on: a cancel, the unlock still decided by the failure itself.
      {SANE_STATUS_IO_ERROR, Unlock::kNo, true, 0, SANE_STATUS_CANCELLED},
      {SANE_STATUS_IO_ERROR, Unlock::kYes, true, 1, SANE_STATUS_CANCELLED},
      {SANE_STATUS_NO_MEM, Unlock::kUnlessNoMemory, true, 0, SANE_STATUS_CANCELLED},
      {SANE_STATUS_JAMMED, Unlock::kUnlessNoMemory, true, 1, SANE_STATUS_CANCELLED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(&c - cases));
    unlink(kUnlockTickPath);
    g_unlockTick = 0;
    test_device::DevicePtr dev = test_device::make_device();
    dev->transport = &kRecording;
    dev->state = SANE_STATUS_GOOD;
    if (c.given_up) dev->transfer_deadline_ms = monotonic_ms() - 1;
    g_unlocks = 0;
    g_state_at_unlock = SANE_STATUS_EOF;

    EXPECT_EQ(scan_data_io::end_job_failed(dev.get(), c.status, c.unlock), c.stored);
    EXPECT_EQ(dev->state, c.stored);
    EXPECT_EQ(g_unlocks, c.unlocks);
    if (c.unlocks > 0) {
      EXPECT_EQ(g_state_at_unlock, SANE_STATUS_GOOD) << "unlocked first";
    }
    // The unlock is an unlock like every other: its time is kept.
    EXPECT_EQ(g_unlockTick != 0, c.unlocks > 0);
  }
  unlink(kUnlockTickPath);
  g_unlockTick = 0;
}

}  // namespace
