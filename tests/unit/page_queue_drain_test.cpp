// The drain of the page queue when a job ends and at exit: pages leave from the front, in page
// order, each destroyed under the rules of the device whose pool it belongs to.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/scan_device.h"
#include "backend/job/page_release.h"
#include "backend/pages/page_fifo.h"
#include "backend/pages/secure.h"
#include "common/test_device.h"
#include "support/debug.h"

namespace {

std::string page_file(int32_t page) { return "/tmp/com.xelu_printer." + std::to_string(page); }

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> g_cleared;
void record_clearing(const char *, const char *path, const void *, int32_t) {
  if (path != nullptr) g_cleared.push_back(path);
}

// The dequeue lines of a drain: the page files in the order they left the queue.
std::vector<std::string> dequeued(const std::string &log) {
  std::vector<std::string> names;
  const std::string mark = ",/tmp/com.xelu_printer.";
  for (size_t at = log.find("dequeue this file: "); at != std::string::npos;
       at = log.find("dequeue this file: ", at + 1)) {
    const size_t name = log.find(mark, at);
    const size_t end = log.find('\n', name);
    names.push_back(log.substr(name + 1, end - name - 1));
  }
  return names;
}

class PageQueueDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_queue_ = g_file_queue;
    g_file_queue = creat_queue();
    ASSERT_NE(g_file_queue, nullptr);
    a_->next = b_.get();
    b_->secure_mode = 1;  // B's pages are overwritten and audited, A's only removed
    g_cleared.clear();
    set_clearing_observer(record_clearing);
  }
  void TearDown() override {
    set_clearing_observer(nullptr);
    for (ScanDevice *dev : {a_.get(), b_.get()})
      for (PageFifo &slot : dev->fifo_pool) fifo_destroy(dev, &slot);
    fifo_destroy(a_.get(), &other_);
    while (!is_empty(g_file_queue)) dequeue(g_file_queue, popqueue(g_file_queue));
    pthread_mutex_destroy(&g_file_queue->lock);
    free(g_file_queue);
    g_file_queue = saved_queue_;
  }
  // A page buffer of `dev` (or, without one, of no device) for page `n`, queued.
  PageFifo *queue_page(ScanDevice *dev, int32_t n) {
    PageFifo *fifo = dev != nullptr ? get_available_fifo(dev) : &other_;
    if (dev == nullptr) other_.in_use = 1;
    EXPECT_NE(fifo, nullptr);
    EXPECT_EQ(fifo_init(fifo, n), 1);
    EXPECT_EQ(enqueue(g_file_queue, fifo), 1);
    return fifo;
  }
  std::string drain(void (*how)(ScanDevice *)) {
    sanei_debug_xelu_printer = 4;
    testing::internal::CaptureStderr();
    how(a_.get());
    std::string log = testing::internal::GetCapturedStderr();
    sanei_debug_xelu_printer = 0;
    return log;
  }

  FileQueue *saved_queue_ = nullptr;
  test_device::DevicePtr a_ = test_device::make_device();
  test_device::DevicePtr b_ = test_device::make_device();
  PageFifo other_;
};

TEST_F(PageQueueDrain, AJobsEndTakesItsPagesFromTheFrontAndFreesItsWholePool) {
  queue_page(a_.get(), 1);
  queue_page(a_.get(), 2);
  PageFifo *b1 = queue_page(b_.get(), 11);
  PageFifo *a3 = queue_page(a_.get(), 3);
  const std::string log = drain(release_pages);

  // The queue gives up A's pages up to the first of another device's; that page and those behind
  // it stay queued, but none of A's pool stays taken.
  EXPECT_EQ(dequeued(log), (std::vector<std::string>{page_file(1), page_file(2)}));
  EXPECT_EQ(g_file_queue->count, 2);
  EXPECT_EQ(popqueue(g_file_queue), b1);
  EXPECT_FALSE(a3->in_use);
  for (int32_t page : {1, 2, 3}) EXPECT_FALSE(exists(page_file(page))) << page;
  EXPECT_TRUE(exists(page_file(11)));
  EXPECT_TRUE(b1->in_use);
  EXPECT_TRUE(g_cleared.empty());
}

TEST_F(PageQueueDrain, AtExitEveryPageGoesUnderItsOwnersRulesAndOthersOnlyLeaveTheQueue) {
  queue_page(a_.get(), 1);
  queue_page(b_.get(), 11);
  queue_page(nullptr, 21);
  queue_page(a_.get(), 2);
  queue_page(b_.get(), 12);
  const std::string log = drain(release_queued_pages);

  EXPECT_EQ(dequeued(log), (std::vector<std::string>{page_file(1), page_file(11), page_file(21),
                                                     page_file(2), page_file(12)}));
  EXPECT_TRUE(is_empty(g_file_queue));
  for (int32_t page : {1, 2, 11, 12}) EXPECT_FALSE(exists(page_file(page))) << page;
  // Only B's pages were overwritten (each page: ones, zeros, the deletion), in queue order.
  EXPECT_EQ(g_cleared, (std::vector<std::string>{page_file(11), page_file(11), page_file(11),
                                                 page_file(12), page_file(12), page_file(12)}));
  // A page of no device of the list is not destroyed: its file is still there.
  EXPECT_TRUE(other_.in_use);
  EXPECT_TRUE(exists(page_file(21)));
  for (ScanDevice *dev : {a_.get(), b_.get()})
    for (const PageFifo &slot : dev->fifo_pool) EXPECT_FALSE(slot.in_use);
}

}  // namespace
