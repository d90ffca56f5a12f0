// The scanner's job protocol: building and reading messages and blocks, and one exchange per step.
#include "backend/protocol/protocol.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include "backend/core/debug.h"
#include "backend/core/job_origin.h"
#include "backend/core/scan_device.h"
#include "backend/core/temp_names.h"
#include "support/fd_io.h"
#include "support/fresh_file.h"
#include "transport/transport.h"

extern "C" {
int64_t g_unlockTick = 0;
}

namespace {

SANE_Status request(ScanDevice *dev, const void *command, size_t command_length, void *reply,
                    size_t reply_length) {
  if (dev == nullptr || dev->transport == nullptr || dev->transport->dev_request == nullptr)
    return SANE_STATUS_IO_ERROR;
  size_t length = reply_length;
  return dev->transport->dev_request(dev, command, command_length, reply,
                                     reply != nullptr ? &length : nullptr);
}

// Writes the tick file afresh (create_fresh_file: whatever of ours stood under that name, a file or
// a planted link, is removed, and the new file is owner-only and not reached through a link).
void save_unlock_tick(int64_t tick) {
  posix_owner::Fd fd = create_fresh_file(kUnlockTickPath);
  if (fd.get() < 0) return;
  DBG(4, "%s: save g_unlockTick = %d\n", "dev_unlock_scan", static_cast<int>(tick));
  (void)write_full(fd.get(), &tick, sizeof tick);
  fsync(fd.get());
}

}  // namespace

void build_command(uint32_t code, uint8_t out[kScanMessageSize]) {
  memset(out, 0, kScanMessageSize);
  memcpy(out, kScanMessageMagic, sizeof kScanMessageMagic);
  put_be32(out + 4, code);
  if (code == e_SetScanJobSettings) put_be32(out + 20, kScanJobSettingsSize);
}

ScanMessage decode_scan_message(const uint8_t in[kScanMessageSize]) {
  ScanMessage m;
  m.magic = get_be32(in);
  m.msg_code = get_be32(in + 4);
  m.msg_param = get_be32(in + 8);
  m.reserved0 = get_be32(in + 12);
  m.resp_type = get_be32(in + 16);
  m.data_len = get_be32(in + 20);
  m.reserved1 = get_be32(in + 24);
  m.reserved2 = get_be32(in + 28);
  return m;
}

JobInformation make_job_information(const char *host_name, const char *user_name,
                                    uint32_t local_seconds) {
  JobInformation info;
  memset(&info, 0, sizeof info);
  // Cut to the field; no terminator when the name fills it (the record starts zeroed).
  memcpy(info.host_name, host_name, strnlen(host_name, sizeof info.host_name));
  memcpy(info.user_name, user_name, strnlen(user_name, sizeof info.user_name));
  info.scan_time = local_seconds;
  return info;
}

void encode_job_information(const JobInformation &info, uint8_t out[kJobInformationSize]) {
  memset(out, 0, kJobInformationSize);
  memcpy(out, info.host_name, sizeof info.host_name);
  memcpy(out + 64, info.user_name, sizeof info.user_name);
  out[96] = static_cast<uint8_t>(info.scan_time);
  out[97] = static_cast<uint8_t>(info.scan_time >> 8);
  out[98] = static_cast<uint8_t>(info.scan_time >> 16);
  out[99] = static_cast<uint8_t>(info.scan_time >> 24);
}

ScanDataHeader decode_scan_data_header(const uint8_t in[kScanDataHeaderSize]) {
  ScanDataHeader h;
  h.dataType = get_be32(in);
  h.word1 = get_be32(in + 4);
  h.rows = get_be32(in + 8);
  h.word3 = get_be32(in + 12);
  h.word4 = get_be32(in + 16);
  h.pixels_per_row_padded = get_be32(in + 20);
  return h;
}

extern "C" {

SANE_Status sendMessage(ScanDevice *dev, uint32_t code) {
  DBG(3, "%s: %p\n", "sendMessage", static_cast<void *>(dev));
  DBG(4, "sendMessage: message %d\n", static_cast<int>(code));
  uint8_t command[kScanMessageSize];
  build_command(code, command);
  return request(dev, command, sizeof command, nullptr, 0);
}

int sendMessageAndReturn(ScanDevice *dev, uint32_t code) {
  DBG(3, "%s: %p\n", "sendMessageAndReturn", static_cast<void *>(dev));
  DBG(4, "sendMessageAndReturn: message %d\n", static_cast<int>(code));
  uint8_t command[kScanMessageSize];
  uint8_t reply[kScanMessageSize] = {};
  build_command(code, command);
  if (request(dev, command, sizeof command, reply, sizeof reply) != SANE_STATUS_GOOD)
    return kAnswerFailed;
  ScanMessage answer = decode_scan_message(reply);
  if (answer.msg_code == code) {
    DBG(4, "receive message equals to the request one.\n");
    return static_cast<int>(answer.resp_type);
  }
  DBG(4, "return message [%d] not equal to org message [%d]\n", static_cast<int>(answer.msg_code),
      static_cast<int>(code));
  return (code == e_LockScanner && answer.msg_code == e_CancelScanJob) ? kAnswerBusy
                                                                       : kAnswerFailed;
}

int sendMessageDataAndReturn(ScanDevice *dev, uint32_t code, const uint8_t *block,
                             size_t block_length) {
  DBG(3, "%s: %p\n", "sendMessageDataAndReturn", static_cast<void *>(dev));
  sendMessage(dev, code);
  if (request(dev, block, block_length, nullptr, 0) != SANE_STATUS_GOOD) return kAnswerFailed;
  uint8_t reply[kScanMessageSize] = {};
  if (request(dev, nullptr, 0, reply, sizeof reply) != SANE_STATUS_GOOD) return kAnswerFailed;
  return static_cast<int>(decode_scan_message(reply).resp_type);
}

int sendMessageAndReturnData(ScanDevice *dev, uint32_t code, uint8_t *block, size_t block_length) {
  DBG(3, "%s: %p\n", "sendMessageAndReturnData", static_cast<void *>(dev));
  int answer = sendMessageAndReturn(dev, code);
  if (answer != kAnswerDone) return answer;
  // The block read's own status is not acted on: a short block leaves what was there.
  request(dev, nullptr, 0, block, block_length);
  return kAnswerDone;
}

int dev_unlock_scan(ScanDevice *dev) {
  DBG(3, "%s: %p\n", "dev_unlock_scan", static_cast<void *>(dev));
  int answer = sendMessageAndReturn(dev, e_UnlockScanner);
  g_unlockTick = static_cast<int64_t>(time(nullptr));
  save_unlock_tick(g_unlockTick);
  return answer;
}

int dev_lock_scan(ScanDevice *dev) {
  DBG(3, "%s: %p\n", "dev_lock_scan", static_cast<void *>(dev));
  int answer = sendMessageAndReturn(dev, e_LockScanner);
  DBG(4, "lock scanner: resp_type = %d\n", answer);
  return answer;
}

int cmdSetJobInformation(ScanDevice *dev) {
  DBG(4, "cmdSetJobInformation::start...\n");
  // The block names the real user; "UN" stands for a name that cannot be had (an empty login name
  // is sent empty).
  const JobOrigin origin = read_job_origin(getuid());
  const struct tm &local = origin.local;
  long offset = local.tm_gmtoff;
  DBG(4, "SystemTime: %04d-%02d-%02d %02d:%02d:%02d\n", local.tm_year + 1900, local.tm_mon + 1,
      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  DBG(4, "scanTime: %ld, %ld\n", static_cast<long>(origin.now), offset);
  long local_seconds = static_cast<long>(origin.now) + offset;
  DBG(4, "scanTime2: %ld\n", local_seconds);

  const char *user = origin.user_known ? origin.user : "UN";
  const char *host = origin.host_known ? origin.host : "UN";
  DBG(4, "Username: %s; Hostname: %s\n", user, host);

  JobInformation info =
      make_job_information(host, user, static_cast<uint32_t>(static_cast<uint64_t>(local_seconds)));
  uint8_t block[kJobInformationSize];
  encode_job_information(info, block);
  int answer = sendMessageDataAndReturn(dev, e_SetJobInformation, block, sizeof block);
  DBG(4, "cmdSendUserInfo::end(ret=%d)...\n", answer);
  return answer;
}

int dev_check_adfstatus(ScanDevice *dev) {
  uint8_t command[kScanMessageSize];
  uint8_t reply[kScanMessageSize] = {};
  build_command(e_CheckADFStatus, command);
  if (request(dev, command, sizeof command, reply, sizeof reply) != SANE_STATUS_GOOD)
    return kAdfNoAnswer;
  DBG(4, "dev_check_adfstatus returns status good\n");
  ScanMessage answer = decode_scan_message(reply);
  if (answer.msg_code != e_CheckADFStatus) {
    DBG(4, "Return message [%d] not equals to origin message [%d]\n",
        static_cast<int>(answer.msg_code), static_cast<int>(e_CheckADFStatus));
    return kAdfNoAnswer;
  }
  if (answer.resp_type != kAnswerDone) {
    DBG(4, "No feeder or other errors.\n");
    return kAdfNoFeeder;
  }
  DBG(4, "Read the adf status successfully: %d.\n", answer.msg_param == 1 ? 0 : 1);
  return answer.msg_param == 1 ? kAdfPaperPresent : kAdfNoPaper;
}

int dev_set_default_setting(ScanDevice *dev) {
  DBG(3, "%s: %p\n", "dev_set_default_setting", static_cast<void *>(dev));
  return sendMessageAndReturn(dev, e_SetDefaultSetting);
}

int dev_get_scan_job_settings(ScanDevice *dev, ScanJobSettings *settings) {
  DBG(3, "%s: %p\n", "dev_get_scan_job_settings", static_cast<void *>(dev));
  return sendMessageAndReturnData(dev, e_GetScanJobSettings, settings->bytes,
                                  sizeof settings->bytes);
}

int dev_set_scan_job_settings(ScanDevice *dev, const ScanJobSettings *settings) {
  DBG(4, "sendMessage: message %d\n", static_cast<int>(e_SetScanJobSettings));
  uint8_t command[kScanMessageSize + kScanJobSettingsSize];
  build_command(e_SetScanJobSettings, command);
  memcpy(command + kScanMessageSize, settings->bytes, kScanJobSettingsSize);
  uint8_t reply[kScanMessageSize] = {};
  if (request(dev, command, sizeof command, reply, sizeof reply) != SANE_STATUS_GOOD)
    return kAnswerFailed;
  return decode_scan_message(reply).resp_type == kAnswerDone ? kAnswerDone : kAnswerFailed;
}

int dev_start_scan(ScanDevice *dev) {
  DBG(3, "%s: %p\n", "dev_start_scan", static_cast<void *>(dev));
  return sendMessageAndReturn(dev, e_StartScanJob);
}

void dev_send_cancel(ScanDevice *dev) { sendMessage(dev, e_CancelScanJob); }

SANE_Status dev_read_event(ScanDevice *dev, ScanMessage *event) {
  uint8_t reply[kScanMessageSize] = {};
  SANE_Status status = request(dev, nullptr, 0, reply, sizeof reply);
  if (status != SANE_STATUS_GOOD) return status;
  *event = decode_scan_message(reply);
  DBG(4, "reader_process: message %d\n", static_cast<int>(event->msg_code));
  return SANE_STATUS_GOOD;
}

SANE_Status dev_read_settings_report(ScanDevice *dev, ScanJobSettings *settings) {
  SANE_Status status = request(dev, nullptr, 0, settings->bytes, sizeof settings->bytes);
  if (status != SANE_STATUS_GOOD) return status;
  DBG(4, "scan window: top %d, left %d, bottom %d, right %d\n",
      static_cast<int>(settings_get(*settings, kSettingsTop)),
      static_cast<int>(settings_get(*settings, kSettingsLeft)),
      static_cast<int>(settings_get(*settings, kSettingsBottom)),
      static_cast<int>(settings_get(*settings, kSettingsRight)));
  DBG(4, "scan type %d, data type %d\n",
      static_cast<int>(settings_get(*settings, kSettingsDataType)),
      static_cast<int>(settings_get(*settings, kSettingsColorType)));
  return SANE_STATUS_GOOD;
}

SANE_Status lock_answer_status(int answer, int from_job_information) {
  switch (answer) {
    case kAnswerDone: return SANE_STATUS_GOOD;
    case kAnswerBusy: return SANE_STATUS_DEVICE_BUSY;
    case RESP_JOB_INFO_REQUIRED: return from_job_information ? SANE_STATUS_INVAL : SANE_STATUS_GOOD;
    case kAnswerNoDocs: return SANE_STATUS_NO_DOCS;
    case kAnswerJammed:
    case kAnswerJammedOther: return SANE_STATUS_JAMMED;
    case kAnswerCoverOpen: return SANE_STATUS_COVER_OPEN;
    default: return SANE_STATUS_INVAL;  // failed, 3, invalid, 9 and above, negative
  }
}

SANE_Status abort_reason_status(uint32_t reason) {
  switch (reason) {
    case kAnswerInvalid: return SANE_STATUS_INVAL;
    case kAnswerNoDocs: return SANE_STATUS_NO_DOCS;
    case kAnswerJammed:
    case kAnswerJammedOther: return SANE_STATUS_JAMMED;
    case kAnswerCoverOpen: return SANE_STATUS_COVER_OPEN;
    default: return SANE_STATUS_CANCELLED;
  }
}
}
