// Start-up and shut-down in process: the process name, the version, the page queue, and closing
// the devices still open at exit.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/api.h"
#include "backend/core/scan_device.h"
#include "backend/devices/device_list.h"
#include "backend/pages/page_fifo.h"
#include "backend/startup.h"
#include "common/test_device.h"
#include "transport/transport.h"

namespace {

struct FreeText {
  void operator()(char *p) const { free(p); }
};

TEST(ProcessName, IsTheFirstArgumentOfTheCommandLine) {
  std::unique_ptr<char, FreeText> own(get_process_name_by_pid(getpid()));
  ASSERT_NE(own, nullptr);
  EXPECT_STREQ(own.get(), program_invocation_name);

  // No such process: an empty text, which matches no front end.
  std::unique_ptr<char, FreeText> none(get_process_name_by_pid(0x7ffffff0));
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(none.get(), "");
}

// Starts /bin/sleep with the given first argument and returns once it has been executed.
pid_t start_sleeper(const std::string &first_argument) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    char *argv[] = {const_cast<char *>(first_argument.c_str()), const_cast<char *>("60"), nullptr};
    execv("/bin/sleep", argv);
    _exit(127);
  }
  close(ready[1]);
  char byte;
  while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  return pid;
}

TEST(ProcessName, LongNamesAreCutAt1023Bytes) {
  struct Case {
    std::string argument;
    std::string name;
  } cases[] = {
      {std::string(2000, 'n'), std::string(1023, 'n')},
      {"short", "short"},
      // A line feed that ends the bytes read is dropped.
      {std::string(1022, 'm') + "\n", std::string(1022, 'm')},
  };
  for (const Case &c : cases) {
    pid_t pid = start_sleeper(c.argument);
    ASSERT_GT(pid, 0);
    std::unique_ptr<char, FreeText> name(get_process_name_by_pid(pid));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name.get()), c.name);
  }
}

TEST(Startup, InitCreatesTheQueueAndExitReleasesIt) {
  SANE_Int version = 0;
  ASSERT_EQ(sane_xelu_printer_init(&version, nullptr), SANE_STATUS_GOOD);
  EXPECT_EQ(version, 0x01000011);
  EXPECT_EQ(g_front_end, FRONT_END_OTHERS);
  ASSERT_NE(g_file_queue, nullptr);
  EXPECT_EQ(g_file_queue->count, 0);
  EXPECT_EQ(g_file_queue->front, nullptr);
  // The queue's lock works: exit destroys it, so it must not be held then.
  EXPECT_EQ(pthread_mutex_trylock(&g_file_queue->lock), 0);
  pthread_mutex_unlock(&g_file_queue->lock);
  sane_xelu_printer_exit();
  EXPECT_EQ(g_file_queue, nullptr);
  EXPECT_EQ(g_first_dev, nullptr);
  // Exit twice finds nothing to release.
  sane_xelu_printer_exit();
  EXPECT_EQ(g_file_queue, nullptr);
}

std::vector<ScanDevice *> g_closed;
std::vector<bool> g_still_listed;
void record_close(ScanDevice *dev) {
  g_closed.push_back(dev);
  bool listed = false;
  for (ScanDevice *d = g_first_dev; d != nullptr; d = d->next) listed |= d == dev;
  g_still_listed.push_back(listed);
  dev->handle = -1;
}

TEST(Startup, ExitClosesOpenDevicesBeforeFreeingThem) {
  ASSERT_EQ(sane_xelu_printer_init(nullptr, nullptr), SANE_STATUS_GOOD);
  static const DeviceTransport recording = {"test",       nullptr, nullptr,
                                            record_close, nullptr, nullptr};
  // The device list owns its records and frees them at exit.
  ScanDevice *open = test_device::make_device().release();
  ScanDevice *closed = test_device::make_device().release();
  ScanDevice *also_open = test_device::make_device().release();
  for (ScanDevice *dev : {also_open, closed, open}) {
    dev->transport = &recording;
    dev->next = g_first_dev;
    g_first_dev = dev;
  }
  open->handle = 7;
  also_open->handle = 0;  // a USB table index: 0 is open
  g_closed.clear();
  g_still_listed.clear();
  sane_xelu_printer_exit();
  EXPECT_EQ(g_closed, (std::vector<ScanDevice *>{open, also_open}));
  EXPECT_EQ(g_still_listed, (std::vector<bool>{true, true}));
  EXPECT_EQ(g_first_dev, nullptr);
  EXPECT_EQ(g_devlist, nullptr);
}

}  // namespace
