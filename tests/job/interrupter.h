// Cancels from a signal handler, as scanimage does from its SIGINT handler, while a start or a read
// waits.
//
// The handler cancels only while a start or read of the device runs. There a cancel only raises
// the request and the interrupted call finishes it, which is what makes it safe in a handler; a
// cancel between calls ends the whole job at once (joins the thread, frees the pages), which must
// not run in the middle of whatever the interrupted code was doing (the test's own allocations).
#ifndef TESTS_JOB_INTERRUPTER_H
#define TESTS_JOB_INTERRUPTER_H

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "backend/core/api.h"
#include "backend/core/scan_device.h"

inline std::atomic<ScanDevice *> g_interrupted_device{nullptr};

inline void cancel_while_a_call_runs(int) {
  ScanDevice *dev = g_interrupted_device.load();
  if (dev != nullptr && dev->front_busy > 0) sane_xelu_printer_cancel(dev);
}

// Sends SIGUSR1 (whose handler cancels) to the constructing thread every 20 ms until destroyed.
class Interrupter {
 public:
  explicit Interrupter(SANE_Handle handle) : target_(pthread_self()) {
    g_interrupted_device = static_cast<ScanDevice *>(handle);
    struct sigaction action {};
    action.sa_handler = cancel_while_a_call_runs;
    sigaction(SIGUSR1, &action, &saved_);
    thread_ = std::thread([this] {
      while (!done_) {
        usleep(20000);
        if (!done_) pthread_kill(target_, SIGUSR1);
      }
    });
  }
  Interrupter(const Interrupter &) = delete;
  Interrupter &operator=(const Interrupter &) = delete;
  ~Interrupter() {
    done_ = true;
    thread_.join();
    sigaction(SIGUSR1, &saved_, nullptr);
    g_interrupted_device = nullptr;
  }

 private:
  pthread_t target_;
  struct sigaction saved_ {};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

#endif
