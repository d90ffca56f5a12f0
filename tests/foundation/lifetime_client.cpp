// A stand-in front end for the ends of a job and of the library: loads the built library by path
// and scans from the simulated scanner on 127.0.0.2:9200, in one of three ways.
//
//   lifetime_client close-exit ITERATIONS
//     Each iteration starts a job, then closes and exits (after the job, during it, or after a
//     cancel) while a signal every 300 us cancels the handle from its handler, as scanimage's
//     SIGINT handler does, on until after the exit.
//   lifetime_client between-reads JOBS
//     Each job is read while the signal cancels from its handler, most often while the client does
//     its own work between reads (allocating, writing a stream); then a cancel of its own must
//     leave no page file.
//   lifetime_client exit-during-job DEVICE
//     Starts a feeder job, reads a little of the first page and calls exit() without sane_exit.
//
// Exit status 0 when every check held; the reason of a failure goes to standard error.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sane/sane.h>

namespace {

constexpr const char kDevice[] = "tcp 127.0.0.2 9200-QTRX7700ADN";
constexpr useconds_t kSignalEveryUs = 300;

struct Library {
  decltype(&sane_init) init;
  decltype(&sane_exit) exit;
  decltype(&sane_open) open;
  decltype(&sane_close) close;
  decltype(&sane_get_option_descriptor) descriptor;
  decltype(&sane_control_option) control;
  decltype(&sane_start) start;
  decltype(&sane_read) read;
  decltype(&sane_cancel) cancel;
};

Library g_sane{};
// The handle the handler cancels; none while it is to leave the library alone.
std::atomic<SANE_Handle> g_cancel_target{nullptr};
std::atomic<long> g_handler_cancels{0};
std::atomic<long> g_errno_changed{0};

void cancel_from_handler(int) {
  SANE_Handle handle = g_cancel_target.load();
  if (handle == nullptr) return;
  const int before = errno;
  g_sane.cancel(handle);
  if (errno != before) ++g_errno_changed;
  ++g_handler_cancels;
}

// Sends SIGALRM to the thread that made it every 300 us, for its whole life.
class SignalTimer {
 public:
  SignalTimer() : target_(pthread_self()) {
    struct sigaction action {};
    action.sa_handler = cancel_from_handler;
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
    sigset_t alarm, saved;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &saved);  // the sender never takes the signal itself
    thread_ = std::thread([this] {
      while (!done_) {
        usleep(kSignalEveryUs);
        pthread_kill(target_, SIGALRM);
      }
    });
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  SignalTimer(const SignalTimer &) = delete;
  SignalTimer &operator=(const SignalTimer &) = delete;
  ~SignalTimer() {
    done_ = true;
    thread_.join();
  }

 private:
  pthread_t target_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

bool load(Library *sane) {
  void *library = dlopen(SANE_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return false;
  }
  auto entry = [library](auto *slot, const char *name) {
    *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(dlsym(library, name));
    return *slot != nullptr;
  };
  return entry(&sane->init, "sane_init") && entry(&sane->exit, "sane_exit") &&
         entry(&sane->open, "sane_open") && entry(&sane->close, "sane_close") &&
         entry(&sane->descriptor, "sane_get_option_descriptor") &&
         entry(&sane->control, "sane_control_option") && entry(&sane->start, "sane_start") &&
         entry(&sane->read, "sane_read") && entry(&sane->cancel, "sane_cancel");
}

bool set_option(SANE_Handle handle, const char *name, void *value) {
  for (SANE_Int i = 1;; ++i) {
    const SANE_Option_Descriptor *d = g_sane.descriptor(handle, i);
    if (d == nullptr) return false;
    if (d->name != nullptr && strcmp(d->name, name) == 0)
      return g_sane.control(handle, i, SANE_ACTION_SET_VALUE, value, nullptr) == SANE_STATUS_GOOD;
  }
}

// A small gray window (large enough for the feeder), so that jobs are quick.
bool small_gray(SANE_Handle handle, const char *source) {
  SANE_Fixed width = SANE_FIX(60), height = SANE_FIX(60);
  SANE_Int resolution = 75;
  char gray[] = "Gray";
  if (source != nullptr && !set_option(handle, "source", const_cast<char *>(source))) return false;
  return set_option(handle, "br-x", &width) && set_option(handle, "br-y", &height) &&
         set_option(handle, "mode", gray) && set_option(handle, "resolution", &resolution);
}

// The backend's page files in /tmp (the unlock tick file aside).
std::vector<std::string> page_files() {
  std::vector<std::string> out;
  if (DIR *d = opendir("/tmp")) {
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if ((name.rfind("com.xelu_printer.", 0) == 0 && name != "com.xelu_printer.unlockTick") ||
          name.rfind("xelu_printer.", 0) == 0)
        out.push_back(name);
    }
    closedir(d);
  }
  return out;
}

bool fail(const char *what, long at) {
  fprintf(stderr, "lifetime_client: %s (at %ld)\n", what, at);
  return false;
}

SANE_Handle open_device(const char *device, const char *source) {
  SANE_Handle handle = nullptr;
  if (g_sane.open(device, &handle) != SANE_STATUS_GOOD || !small_gray(handle, source))
    return nullptr;
  return handle;
}

// The front end's own work between two reads: the allocator and a stream, where a handler must
// not enter.
void own_work(FILE *out) {
  timespec begin, now;
  clock_gettime(CLOCK_MONOTONIC, &begin);
  do {
    for (size_t size = 16; size <= 4096; size *= 4) {
      auto *block = static_cast<char *>(malloc(size));
      if (block == nullptr) continue;
      memset(block, 'x', size);
      fwrite(block, 1, size < 32 ? size : 32, out);
      fputc('\n', out);
      free(block);
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((now.tv_sec - begin.tv_sec) * 1000000000L + (now.tv_nsec - begin.tv_nsec) < 500000L);
}

bool close_and_exit(long iterations) {
  SignalTimer timer;
  for (long i = 0; i < iterations; ++i) {
    if (g_sane.init(nullptr, nullptr) != SANE_STATUS_GOOD) return fail("init", i);
    SANE_Handle handle = open_device(kDevice, nullptr);
    if (handle == nullptr) return fail("open", i);
    if (g_sane.start(handle) != SANE_STATUS_GOOD) return fail("start", i);
    SANE_Byte buffer[4096];
    SANE_Int length = 0;
    if (g_sane.read(handle, buffer, sizeof buffer, &length) != SANE_STATUS_GOOD)
      return fail("first read", i);
    switch (i % 3) {
      case 0: break;  // the job still runs at the close
      case 1:
        while (g_sane.read(handle, buffer, sizeof buffer, &length) == SANE_STATUS_GOOD) {
        }
        break;
      case 2: g_sane.cancel(handle); break;
    }
    g_cancel_target = handle;
    g_sane.close(handle);
    g_sane.exit();
    usleep(2000);  // the handler goes on cancelling the handle of the library that has exited
    g_cancel_target = nullptr;
    if (!page_files().empty()) return fail("a page file stayed", i);
  }
  return true;
}

bool between_reads(long jobs) {
  FILE *out = fopen("/dev/null", "w");
  if (out == nullptr) return fail("/dev/null", 0);
  SignalTimer timer;
  if (g_sane.init(nullptr, nullptr) != SANE_STATUS_GOOD) return fail("init", 0);
  SANE_Handle handle = open_device(kDevice, nullptr);
  if (handle == nullptr) return fail("open", 0);
  for (long i = 0; i < jobs; ++i) {
    if (g_sane.start(handle) != SANE_STATUS_GOOD) return fail("start", i);
    SANE_Byte buffer[512];
    SANE_Int length = 0;
    SANE_Status status;
    while ((status = g_sane.read(handle, buffer, sizeof buffer, &length)) == SANE_STATUS_GOOD) {
      // The handler cancels only while no call of ours runs.
      g_cancel_target = handle;
      own_work(out);
      g_cancel_target = nullptr;
    }
    // Cancelled, or the page ended; or, for a cancel after the job's end, the page was gone.
    if (status != SANE_STATUS_CANCELLED && status != SANE_STATUS_EOF &&
        status != SANE_STATUS_NO_DOCS)
      return fail("a read ended with an unexpected status", i);
    // What a handler could not do is done by now: this cancel leaves nothing of the job.
    g_sane.cancel(handle);
    if (!page_files().empty()) return fail("a page file stayed after the cancel", i);
  }
  g_sane.close(handle);
  g_sane.exit();
  fclose(out);
  return true;
}

bool exit_during_job(const char *device) {
  if (g_sane.init(nullptr, nullptr) != SANE_STATUS_GOOD) return fail("init", 0);
  SANE_Handle handle = open_device(device, "Automatic Document Feeder");
  if (handle == nullptr) return fail("open", 0);
  const SANE_Status started = g_sane.start(handle);
  if (started != SANE_STATUS_GOOD) return fail("start", started);
  SANE_Byte buffer[1024];
  SANE_Int length = 0;
  if (g_sane.read(handle, buffer, sizeof buffer, &length) != SANE_STATUS_GOOD)
    return fail("read", 0);
  // The front end ends here, as a program that calls exit() on an error does.
  exit(0);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 || !load(&g_sane)) return 2;
  const std::string mode = argv[1];
  if (mode == "exit-during-job") return exit_during_job(argv[2]) ? 0 : 1;
  const long count = strtol(argv[2], nullptr, 10);
  bool ok = false;
  if (mode == "close-exit")
    ok = close_and_exit(count);
  else if (mode == "between-reads")
    ok = between_reads(count);
  else
    return 2;
  fprintf(stderr, "lifetime_client: %ld cancels from the handler\n", g_handler_cancels.load());
  if (g_errno_changed != 0) {
    fprintf(stderr, "lifetime_client: %ld cancels changed errno\n", g_errno_changed.load());
    ok = false;
  }
  return ok ? 0 : 1;
}
