// The scan job thread: window checks, unlock pause, lock, feeder status, settings, start, and the
// event loop that turns the scanner's pages into page buffers.
#include "backend/job/scan_job.h"

#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "backend/core/composition.h"
#include "backend/core/debug.h"
#include "backend/core/document_source.h"
#include "backend/core/feeder_state.h"
#include "backend/core/job_deadline.h"
#include "backend/core/job_origin.h"
#include "backend/core/model_table.h"
#include "backend/core/scan_device.h"
#include "backend/core/scan_resolution.h"
#include "backend/core/temp_names.h"
#include "backend/data/duplex.h"
#include "backend/data/job_files.h"
#include "backend/data/page_bounds.h"
#include "backend/data/resize_200.h"
#include "backend/data/scan_data.h"
#include "backend/data/sheet.h"
#include "backend/devices/window.h"
#include "backend/pages/page_fifo.h"
#include "backend/pages/secure.h"
#include "backend/protocol/protocol.h"
#include "support/fd_io.h"
#include "support/posix_owners.h"
#include "support/regular_file.h"

namespace {

constexpr int kLockAttempts = 5;
constexpr unsigned kBusyPauseSeconds = 2;
constexpr uint32_t kUnlockPauseSeconds = 5;

// The largest scan window the job settings carry, in 1/100 inch: the same left and right limits
// for every source, and top and bottom limits of the flatbed or (longer) of the feeder.
constexpr int32_t kLeftLimit = 835;
constexpr int32_t kRightLimit = 850;
constexpr int32_t kFlatbedTopLimit = 1154;
constexpr int32_t kFlatbedBottomLimit = 1169;
constexpr int32_t kFeederTopLimit = 1385;
constexpr int32_t kFeederBottomLimit = 1400;
// The smallest window width and length of a job, and of a feeder job.
constexpr int32_t kWindowMinimum = 15;
constexpr double kFeederWindowMinimum = 196.8503937007874;  // 50 mm in 1/100 inch

int32_t clamp_window(int32_t value, int32_t limit) {
  if (value > limit) value = limit;
  return value < 0 ? 0 : value;
}

// The front end wants the job to end: a cancel request, or a close or exit waiting for it.
bool asked_to_end(const ScanDevice *dev) {
  return dev->cancel_started != 0 || dev->transfer_deadline_ms != 0;
}

// Sleeps in short steps so that a request to end the job ends the wait early; true when it did.
bool sleep_unless_cancelled(ScanDevice *dev, unsigned seconds) {
  for (unsigned step = 0; step < seconds * 100; ++step) {
    if (asked_to_end(dev)) return true;
    usleep(10000);
  }
  return asked_to_end(dev);
}

// The device was asked to end the job and did not end it within its patience, so the job thread
// stops waiting for it. The job ends CANCELLED. A locked scanner is still sent an unlock, which
// gets a little time of its own, in case the connection still carries it. The device may go on
// sending what it had for the job; job_given_up tells the next job not to take that for its
// replies.
void abandon_job(ScanDevice *dev, bool locked) {
  DBG(1, "%s: the scanner did not end the job in time, it is given up\n", "reader_process");
  dev->state = SANE_STATUS_CANCELLED;
  if (locked) {
    arm_abandoned_unlock(dev);
    dev_unlock_scan(dev);
  }
  dev->job_given_up = 1;
}

bool window_acceptable(const ScanDevice *dev) {
  if (dev->win_width < kWindowMinimum || dev->win_len < kWindowMinimum) return false;
  if (is_feeder_source(dev->doc_source)) {
    if (static_cast<double>(dev->win_width) < kFeederWindowMinimum ||
        static_cast<double>(dev->win_len) < kFeederWindowMinimum)
      return false;
    if (dev->win_off_x != 0 || dev->win_off_y != 0) {
      DBG(4, " (dev->win_off_x!=0 || dev->win_off_y!=0)\n");
      return false;
    }
  }
  return true;
}

// Locks the scanner, sending the job information when asked. GOOD when locked; otherwise the
// status the job ends with (the scanner is not locked then).
SANE_Status lock_scanner(ScanDevice *dev) {
  for (int attempts = kLockAttempts;;) {
    uint32_t pause = unlock_guard_wait(static_cast<int64_t>(time(nullptr)));
    if (pause > 0) {
      DBG(4, "%s: before lock scanner sleep %d sec\n", "reader_process", static_cast<int>(pause));
      if (sleep_unless_cancelled(dev, pause)) return SANE_STATUS_CANCELLED;
    }
    int answer = dev_lock_scan(dev);
    if (answer == kAnswerBusy) {
      --attempts;
      if (sleep_unless_cancelled(dev, kBusyPauseSeconds)) return SANE_STATUS_CANCELLED;
      if (attempts > 0) continue;
      DBG(4, "return because of response type: %d.\n", answer);
      return SANE_STATUS_DEVICE_BUSY;
    }
    bool from_job_information = false;
    if (answer == RESP_JOB_INFO_REQUIRED) {
      answer = cmdSetJobInformation(dev);
      from_job_information = true;
    }
    if (answer == kAnswerDone) return SANE_STATUS_GOOD;
    DBG(4, "return because of response type: %d.\n", answer);
    // No answer came because the job was given up on. That is not the scanner refusing the lock,
    // and the answer may still arrive after the job.
    if (job_deadline_passed(dev)) {
      dev->job_given_up = 1;
      return SANE_STATUS_CANCELLED;
    }
    return lock_answer_status(answer, from_job_information);
  }
}

void fill_settings(ScanDevice *dev, ScanJobSettings &settings) {
  settings_set(settings, kSettingsDocSource, static_cast<uint32_t>(dev->doc_source));
  settings_set(settings, kSettingsColorType, dev->composition == kColourComposition ? 1 : 0);
  settings_set(settings, kSettingsResolution,
               static_cast<uint32_t>(scanner_resolution(dev->resolution)));
  settings_set(settings, kSettingsWord34, 0);

  DBG(4, "Max scan window: top %d, left %d, bottom %d, right %d\n",
      static_cast<int>(settings_get(settings, kSettingsMaxTop)),
      static_cast<int>(settings_get(settings, kSettingsMaxLeft)),
      static_cast<int>(settings_get(settings, kSettingsMaxBottom)),
      static_cast<int>(settings_get(settings, kSettingsMaxRight)));
  DBG(4, "default scan window: top %d, left %d, bottom %d, right %d\n",
      static_cast<int>(settings_get(settings, kSettingsTop)),
      static_cast<int>(settings_get(settings, kSettingsLeft)),
      static_cast<int>(settings_get(settings, kSettingsBottom)),
      static_cast<int>(settings_get(settings, kSettingsRight)));
  DBG(4, "data type %d, color type %d\n",
      static_cast<int>(settings_get(settings, kSettingsDataType)),
      static_cast<int>(settings_get(settings, kSettingsColorType)));

  const bool feeder_window = is_feeder_source(dev->doc_source);
  const int32_t left = clamp_window(dev->win_off_x, kLeftLimit);
  const int32_t right = clamp_window(dev->win_off_x + dev->win_width, kRightLimit);
  const int32_t top =
      clamp_window(dev->win_off_y, feeder_window ? kFeederTopLimit : kFlatbedTopLimit);
  const int32_t bottom = clamp_window(dev->win_off_y + dev->win_len,
                                      feeder_window ? kFeederBottomLimit : kFlatbedBottomLimit);
  settings_set(settings, kSettingsTop, static_cast<uint32_t>(top));
  settings_set(settings, kSettingsLeft, static_cast<uint32_t>(left));
  settings_set(settings, kSettingsBottom, static_cast<uint32_t>(bottom));
  settings_set(settings, kSettingsRight, static_cast<uint32_t>(right));
  DBG(4, "scan window set to scanner: top %d, left %d, bottom %d, right %d\n", top, left, bottom,
      right);
}

void end_page(ScanDevice *dev) {
  if (dev->resolution == 200) {
    handle_end_page_300_to_200(dev);
    return;
  }
  if (dev->write_fifo == nullptr) return;  // an end of page without a page start
  if (g_duplex && g_jpeg_duplex) duplex_decode_front(dev);
  fill_missing_bytes(dev);
  complete_page(dev);
  if (g_duplex) duplex_back_page(dev);
}

// How the event loop ended.
enum class LoopEnd {
  kDeviceEnded,  // an end of job or an abort from the scanner
  kFailed,       // state tells why
  kAbandoned,    // the scanner did not end the job in time after being asked to
};

LoopEnd failed_or_abandoned(ScanDevice *dev, SANE_Status status) {
  if (job_deadline_passed(dev)) return LoopEnd::kAbandoned;
  dev->state = status;
  return LoopEnd::kFailed;
}

// The event loop; returns when the job is over or cannot go on.
LoopEnd run_events(ScanDevice *dev, ScanJobSettings &settings) {
  while (dev->state == SANE_STATUS_GOOD) {
    if (job_deadline_passed(dev)) return LoopEnd::kAbandoned;
    if (dev->cancel_started && !dev->cancel_sent) {
      dev_send_cancel(dev);
      dev->cancel_sent = 1;
      count_patience_from_cancel(dev);
    }
    ScanMessage event;
    if (dev_read_event(dev, &event) != SANE_STATUS_GOOD)
      return failed_or_abandoned(dev, SANE_STATUS_INVAL);
    switch (event.msg_code) {
      case e_StartPage:
        // A new page starts while the last one is still open: the open page is ended first, as
        // its own end of page would have ended it. Nothing of it is lost, and its reader does not
        // wait for bytes that never come.
        if (dev->write_fifo != nullptr && !dev->write_fifo->complete) {
          DBG(4, "%s: page start with a page open, that page is ended first\n", "reader_process");
          end_page(dev);
          if (dev->state != SANE_STATUS_GOOD) break;
        }
        if (!start_page(dev)) {
          dev_unlock_scan(dev);
          dev->state = SANE_STATUS_INVAL;
          return LoopEnd::kFailed;
        }
        break;
      case e_ScanJobSettings:
        dev->scanning = 1;
        if (dev_read_settings_report(dev, &settings) != SANE_STATUS_GOOD)
          return failed_or_abandoned(dev, SANE_STATUS_INVAL);
        break;
      case e_ScanData:
        duplexScanParam = static_cast<int32_t>(event.msg_param);
        DBG(4, "duplexScanParam = %d\n", duplexScanParam);
        if (dev->write_fifo == nullptr) {
          // Data outside any page has nowhere to go, and skipping it blindly could lose our place
          // in the stream, so the job cannot go on.
          dev_unlock_scan(dev);
          dev->state = SANE_STATUS_IO_ERROR;
          return LoopEnd::kFailed;
        }
        if (dev->resolution == 200)
          handle_scan_data_300_to_200(dev, event.data_len);
        else
          handle_scan_data(dev, event.data_len);
        break;
      case e_EndPage:
        DBG(4, "e_EndPage\n");
        end_page(dev);
        break;
      case e_EndJob:
        DBG(4, "e_EndJob\n");
        dev_unlock_scan(dev);
        if (dev->cancel_started) dev->cancel_ended = 1;
        return LoopEnd::kDeviceEnded;
      case e_AbortScanJob:
        DBG(4, "e_AbortScanJob returns status: %d\n", static_cast<int>(event.resp_type));
        dev_unlock_scan(dev);
        dev->state = abort_reason_status(event.resp_type);
        if (dev->cancel_started) dev->cancel_ended = 1;
        return LoopEnd::kDeviceEnded;
      default: break;  // other codes carry nothing the job needs
    }
    // A page whose bytes could not be written (a full disk) cannot be delivered whole.
    if (dev->state == SANE_STATUS_GOOD && dev->write_fifo != nullptr &&
        dev->write_fifo->write_failed)
      dev->state = SANE_STATUS_IO_ERROR;
  }
  return job_deadline_passed(dev) ? LoopEnd::kAbandoned : LoopEnd::kFailed;
}

// The host field of the audit line: a name that does not fit its 128 bytes is left out.
constexpr size_t kAuditHostSize = 128;

void write_job_audit_line(ScanDevice *dev, bool ended_well) {
  // The line names the effective user; a blank stands for a name that is missing or empty.
  const JobOrigin origin = read_job_origin(geteuid());
  const char *user = origin.user_known && origin.user[0] != '\0' ? origin.user : " ";
  const char *host = origin.host_known && strlen(origin.host) < kAuditHostSize ? origin.host : "";

  char date[128] = "";
  const struct tm &local = origin.local;
  snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

  char line[1024];
  format_job_audit_line(line, sizeof line, date, host,
                        dev->sane.model != nullptr ? dev->sane.model : "", user,
                        dev->scan_page_count, ended_well);
  DBG(4, "%s\n", line);
  const char *ident = "";
  if (dev->model_index >= 0 && dev->model_index < kModelRowCount)
    ident = printerInfoMap[dev->model_index].syslog_ident;
  write_audit_line(ident, line);
}

void run_job(ScanDevice *dev) {
  DBG(4, "%s: %p\n", "reader_process", static_cast<void *>(dev));
  if (!window_acceptable(dev)) {
    dev->state = SANE_STATUS_INVAL;
    return;
  }
  dev->secure_mode = (dev->model_index >= 0 && dev->model_index < kModelRowCount &&
                      printerInfoMap[dev->model_index].model_type >= kSecureModelType)
                         ? 1
                         : 0;

  SANE_Status locked = lock_scanner(dev);
  if (locked != SANE_STATUS_GOOD) {
    dev->state = locked;
    return;
  }

  if (is_feeder_source(dev->doc_source) && !dev->scanning) {
    switch (dev_check_adfstatus(dev)) {
      case kAdfNoFeeder: g_adf_present = 0; break;
      case kAdfPaperPresent: g_adf_present = 1; break;
      case kAdfNoPaper:
        g_adf_present = 1;
        DBG(4, "return because no paper in feeder.\n");
        dev->state = SANE_STATUS_NO_DOCS;
        dev_unlock_scan(dev);
        return;
      default: break;
    }
  }

  ScanJobSettings settings;
  memset(&settings, 0, sizeof settings);
  bool prepared = false;
  if (dev_set_default_setting(dev) != kAnswerDone) {
    DBG(4, "%s: set default settings fail.\n", "reader_process");
  } else if (dev_get_scan_job_settings(dev, &settings) != kAnswerDone) {
    DBG(4, "%s: get scan job settings fail.\n", "reader_process");
  } else {
    fill_settings(dev, settings);
    // The data events and page ends follow the sides of the job from here on.
    g_duplex = is_duplex_source(dev->doc_source) ? 1 : 0;
    if (dev_set_scan_job_settings(dev, &settings) != kAnswerDone) {
      DBG(4, "%s: set scan job settings fail.\n", "reader_process");
    } else {
      set_parameters(dev);
      if (dev_start_scan(dev) != kAnswerDone)
        DBG(4, "%s: start scan job fail.\n", "reader_process");
      else
        prepared = true;
    }
  }
  if (!prepared) {
    if (job_deadline_passed(dev)) {
      abandon_job(dev, true);
      return;
    }
    dev->state = SANE_STATUS_INVAL;
    dev_unlock_scan(dev);
    return;
  }

  if (run_events(dev, settings) == LoopEnd::kAbandoned) abandon_job(dev, true);

  // A job that ends with a page still open did not end well: the read side would wait for bytes
  // that never come. After a cancel, though, the scanner ended the job as it was asked to, so the
  // audit line reports success; only the reader of the unfinished page is told CANCELLED.
  bool ended_well = dev->state == SANE_STATUS_GOOD;
  if (ended_well && dev->write_fifo != nullptr && !dev->write_fifo->complete) {
    dev->state = dev->cancel_started ? SANE_STATUS_CANCELLED : SANE_STATUS_IO_ERROR;
    ended_well = dev->cancel_started != 0;
  }

  release_scan_data_files(dev);
  if (dev->secure_mode == 1) write_job_audit_line(dev, ended_well);
  dev->scanning = 0;
  DBG(4, "%s: thread exit.\n", "reader_process");
}

}  // namespace

uint32_t unlock_guard_wait(int64_t now) {
  if (g_unlockTick != 0) return 0;
  // Anyone may plant something at the fixed name in /tmp: only a regular file is read.
  posix_owner::Fd fd(open_regular_file(kUnlockTickPath));
  if (fd.get() < 0) return 0;
  uint8_t bytes[sizeof(int64_t)];
  const size_t got = read_full(fd.get(), bytes, sizeof bytes);
  fd.reset();
  if (got != sizeof bytes) return 0;  // a short or foreign file says nothing about an unlock
  memcpy(&g_unlockTick, bytes, sizeof bytes);
  DBG(4, "%s: read g_unlockTick = %d\n", "reader_process", static_cast<int>(g_unlockTick));
  const uint32_t elapsed = static_cast<uint32_t>(now - g_unlockTick);
  return elapsed < kUnlockPauseSeconds ? kUnlockPauseSeconds - elapsed : 0;
}

void format_job_audit_line(char *out, size_t size, const char *date, const char *host,
                           const char *model, const char *user, int32_t pages, bool success) {
  snprintf(out, size, "[scan_log] [%s %s]:扫描仪=%s, 用户名=%s, 扫描单次作业页数=%d, 扫描结果=%s",
           date, host, model, user, pages, success ? "成功" : "失败");
}

extern "C" void reader_process(ScanDevice *dev) {
  run_job(dev);
  dev->job_thread_ended = 1;
}
