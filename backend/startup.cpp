// Start-up and shut-down of the backend, the front-end and language recognition, and the two
// unsupported I/O-mode calls.
#include "backend/startup.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sane/sane.h>

#include "backend/core/api.h"
#include "backend/core/debug.h"
#include "backend/core/lifecycle.h"
#include "backend/core/scan_device.h"
#include "backend/core/signal_context.h"
#include "backend/devices/device_list.h"
#include "backend/job/job_end.h"
#include "backend/job/page_release.h"
#include "backend/pages/page_fifo.h"
#include "support/thread.h"
#include "support/usb.h"

namespace {

constexpr int kBuild = 17;
constexpr size_t kProcessNameSize = 1024;
// Start-up's lines name the SANE function the front end called.
constexpr char kInitName[] = "sane_xelu_printer_init";

int32_t front_end_of(const char *name) {
  if (strcmp(name, "simple-scan") == 0) return FRONT_END_SIMPLE_SCAN;
  if (strcmp(name, "xsane") == 0) return FRONT_END_XSANE;
  if (strstr(name, "EFileApp") != nullptr) return FRONT_END_EFILEAPP;
  return FRONT_END_OTHERS;
}

// "zh_CN" anywhere in the text, ignoring ASCII case.
bool contains_zh_cn(const char *text) {
  static constexpr char kZhCn[] = "zh_cn";
  for (; *text != '\0'; ++text) {
    size_t i = 0;
    while (kZhCn[i] != '\0' && text[i] != '\0' &&
           (text[i] == kZhCn[i] ||
            (text[i] >= 'A' && text[i] <= 'Z' && text[i] - 'A' + 'a' == kZhCn[i])))
      ++i;
    if (kZhCn[i] == '\0') return true;
  }
  return false;
}

void recognise_front_end() {
  char *name = get_process_name_by_pid(getpid());
  g_front_end = name != nullptr ? front_end_of(name) : FRONT_END_OTHERS;
  switch (g_front_end) {
    case FRONT_END_SIMPLE_SCAN: DBG(3, "%s: FRONT_END_SIMPLE_SCAN\n", kInitName); break;
    case FRONT_END_XSANE: DBG(3, "%s:FRONT_END_XSANE\n", kInitName); break;
    case FRONT_END_EFILEAPP: DBG(3, "%s:FRONT_END_EFILEAPP\n", kInitName); break;
    default: DBG(3, "%s:FRONT_END_OTHERS\n", kInitName); break;
  }
  free(name);
}

void recognise_language() {
  const char *lang = getenv("LANG");
  if (lang == nullptr) return;
  DBG(3, "%s:LANG = %s\n", kInitName, lang);
  if (contains_zh_cn(lang)) g_is_lang_zh = true;
  DBG(3, "%s:g_is_lang_zh = %d\n", kInitName, g_is_lang_zh ? 1 : 0);
}

// A front end that ends its process with exit() (or unloads the library) during a job, without
// sane_exit: the job is ended and its pages removed as sane_exit would, so no page file stays in
// /tmp. A process killed, or ended with _exit, runs nothing of ours. Made at the first init, as a
// static of the library's own, so it runs at the process's exit or at the library's unloading,
// whichever comes first, and before the statics made earlier are destroyed.
struct ExitTimeCleanUp {
  ~ExitTimeCleanUp() {
    if (g_library_phase.load() == kLibraryRunning) sane_xelu_printer_exit();
  }
};

}  // namespace

extern "C" char *get_process_name_by_pid(pid_t pid) {
  char *name = static_cast<char *>(calloc(kProcessNameSize, 1));
  if (name == nullptr) return nullptr;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/cmdline", static_cast<int>(pid));
  FILE *file = fopen(path, "r");
  if (file == nullptr) return name;  // empty: matches no front end
  size_t count = fread(name, 1, kProcessNameSize - 1, file);
  if (count > 0 && name[count - 1] == '\n') name[count - 1] = '\0';
  fclose(file);
  return name;
}

extern "C" SANE_Status sane_xelu_printer_init(SANE_Int *version_code,
                                              SANE_Auth_Callback authorize) {
  sanei_init_debug("xelu_printer", &sanei_debug_xelu_printer);
  DBG(2, "sane_init: kibrel backend (build %d), version %s null, authorize %s null\n", kBuild,
      version_code != nullptr ? "!=" : "==", authorize != nullptr ? "!=" : "==");
  if (version_code != nullptr) *version_code = SANE_VERSION_CODE(1, 0, kBuild);

  com_kibrel_sanei_usb_init();

  sanei_thread_init();
  // Made once and kept: an init again without exit must not lose the pages a running job queued.
  if (g_file_queue == nullptr) g_file_queue = creat_queue();
  recognise_front_end();
  recognise_language();
  note_front_end_thread();
  static ExitTimeCleanUp clean_up_at_exit;
  (void)clean_up_at_exit;
  g_library_phase = kLibraryRunning;
  return SANE_STATUS_GOOD;
}

extern "C" void sane_xelu_printer_exit(void) {
  // From here on a cancel (a signal handler's) touches no record: they are about to be freed.
  g_library_phase = kLibraryExiting;
  for (ScanDevice *dev = g_first_dev; dev != nullptr;) {
    ScanDevice *next = dev->next;
    // No job thread may outlive the record it runs on, and no page of a job stays on disk.
    release_device_job(dev);
    if (dev->handle != -1) sane_xelu_printer_close(dev);
    dev = next;
  }
  // Whatever the queue still holds (pages behind another device's) goes with its owner's rules.
  release_queued_pages(g_first_dev);
  free_devices();
  if (g_file_queue != nullptr) {
    // creat_queue allocates the record with malloc.
    pthread_mutex_destroy(&g_file_queue->lock);
    free(g_file_queue);
    g_file_queue = nullptr;
  }

  com_kibrel_sanei_usb_exit();
  g_library_phase = kLibraryExited;
}

extern "C" SANE_Status sane_xelu_printer_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking) {
  DBG(3, "%s: %p, %d\n", __func__, handle, non_blocking);
  return non_blocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

extern "C" SANE_Status sane_xelu_printer_get_select_fd(SANE_Handle handle, SANE_Int *fd) {
  DBG(3, "%s: %p, %p\n", __func__, handle, static_cast<void *>(fd));
  return SANE_STATUS_UNSUPPORTED;
}
