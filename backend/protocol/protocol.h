// The scanner's job protocol: building and reading messages and blocks (their wire formats are
// in backend/core/wire_types.h), and one exchange per step of a job.
#ifndef BACKEND_PROTOCOL_PROTOCOL_H
#define BACKEND_PROTOCOL_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include <sane/sane.h>

#include "backend/core/wire_types.h"
#include "support/export.h"

struct ScanDevice;

// The wire form of a command: zeros, the magic, the code, and data_len 100 for
// e_SetScanJobSettings.
void build_command(uint32_t code, uint8_t out[kScanMessageSize]);
ScanMessage decode_scan_message(const uint8_t in[kScanMessageSize]);

void encode_job_information(const JobInformation &info, uint8_t out[kJobInformationSize]);
// Fills the record from the names and the local time (seconds since the epoch plus the zone
// offset).
JobInformation make_job_information(const char *host_name, const char *user_name,
                                    uint32_t local_seconds);

ScanDataHeader decode_scan_data_header(const uint8_t in[kScanDataHeaderSize]);

// What the feeder status step found.
enum AdfStatus : int {
  kAdfNoAnswer = 0,  // transport failure or a foreign reply code
  kAdfNoFeeder = 1,
  kAdfPaperPresent = 2,
  kAdfNoPaper = 3,
};

extern "C" {
// Time of the last unlock in this process; 0 while none is known.
SANE_EXPORT extern int64_t g_unlockTick;

SANE_EXPORT SANE_Status sendMessage(ScanDevice *dev, uint32_t code);
// The int results but the feeder status are ScanAnswer values: kAnswerDone when the step was done.
SANE_EXPORT int sendMessageAndReturn(ScanDevice *dev, uint32_t code);
SANE_EXPORT int sendMessageDataAndReturn(ScanDevice *dev, uint32_t code, const uint8_t *block,
                                         size_t block_length);
SANE_EXPORT int sendMessageAndReturnData(ScanDevice *dev, uint32_t code, uint8_t *block,
                                         size_t block_length);
SANE_EXPORT int dev_unlock_scan(ScanDevice *dev);
SANE_EXPORT int dev_lock_scan(ScanDevice *dev);
SANE_EXPORT int cmdSetJobInformation(ScanDevice *dev);
SANE_EXPORT int dev_check_adfstatus(ScanDevice *dev);  // an AdfStatus
SANE_EXPORT int dev_set_default_setting(ScanDevice *dev);
SANE_EXPORT int dev_get_scan_job_settings(ScanDevice *dev, ScanJobSettings *settings);
SANE_EXPORT int dev_set_scan_job_settings(ScanDevice *dev, const ScanJobSettings *settings);
SANE_EXPORT int dev_start_scan(ScanDevice *dev);  // kAnswerDone: the job runs
void dev_send_cancel(ScanDevice *dev);
SANE_Status dev_read_event(ScanDevice *dev, ScanMessage *event);
SANE_Status dev_read_settings_report(ScanDevice *dev, ScanJobSettings *settings);

// The lock-answer table (first lock, or the job-information answer) and the abort reasons.
SANE_Status lock_answer_status(int answer, int from_job_information);
SANE_Status abort_reason_status(uint32_t reason);
}

#endif
