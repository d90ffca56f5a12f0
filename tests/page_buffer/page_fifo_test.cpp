// Page buffers across the two job threads, their temporary files, and the page queue.
#include "backend/pages/page_fifo.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/scan_device.h"
#include "common/test_device.h"
#include "support/debug.h"

namespace {

const std::string kPageFile = "/tmp/com.xelu_printer.";

std::set<std::string> tmp_entries() {
  std::set<std::string> names;
  if (DIR *dir = opendir("/tmp")) {
    while (dirent *e = readdir(dir)) names.insert(e->d_name);
    closedir(dir);
  }
  return names;
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string contents(const std::string &path) {
  std::string out;
  if (FILE *fp = fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    fclose(fp);
  }
  return out;
}

void write_file(const std::string &path, const std::string &data) {
  FILE *fp = fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr) << path;
  fwrite(data.data(), 1, data.size(), fp);
  fclose(fp);
}

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 131 + seed * 7) >> 3);
  return v;
}

// Runs `body` in a child process with a mount namespace of its own, so that what it mounts is
// seen by nobody else; the child's exit code is the result (-1: no namespace could be had).
template <typename Body>
int in_own_mount_namespace(Body body) {
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(255);
    _exit(body());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

class PageFifoTest : public ::testing::Test {
 protected:
  void SetUp() override { dev_ = test_device::make_device(); }
  void TearDown() override {
    for (PageFifo &slot : dev_->fifo_pool) fifo_destroy(dev_.get(), &slot);
  }
  // A taken and initialised buffer for page `n`.
  PageFifo *open_page(int32_t n) {
    PageFifo *fifo = get_available_fifo(dev_.get());
    EXPECT_NE(fifo, nullptr);
    EXPECT_EQ(fifo_init(fifo, n), 1);
    return fifo;
  }
  test_device::DevicePtr dev_;
};

TEST_F(PageFifoTest, PoolHandsOutTheLowestFreeSlotAndNoneWhenFull) {
  std::vector<PageFifo *> taken;
  for (int i = 0; i < kFifoPoolSize; ++i) {
    PageFifo *fifo = get_available_fifo(dev_.get());
    ASSERT_EQ(fifo, &dev_->fifo_pool[i]);
    EXPECT_EQ(fifo->in_use, 1);
    taken.push_back(fifo);
  }
  sanei_debug_xelu_printer = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_available_fifo(dev_.get()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[xelu_printer] Error: no available fifo file! return NULL.");
  sanei_debug_xelu_printer = 0;

  ASSERT_EQ(fifo_init(taken[5], 6), 1);
  fifo_destroy(dev_.get(), taken[5]);
  EXPECT_EQ(get_available_fifo(dev_.get()), taken[5]);
  EXPECT_EQ(get_available_fifo(dev_.get()), nullptr);
  EXPECT_EQ(get_available_fifo(nullptr), nullptr);
}

// Whatever already has the page's name, the buffer gets a new, empty, private regular file and
// nothing behind a link is touched.
TEST_F(PageFifoTest, InitCreatesAFreshPrivateFileWhateverHadTheName) {
  const std::string name = kPageFile + "7";
  const std::string victim = "/tmp/victim";
  struct Case {
    const char *what;
    void (*prepare)(const std::string &name, const std::string &victim);
  } cases[] = {
      {"nothing", [](const std::string &, const std::string &) {}},
      {"old file", [](const std::string &n, const std::string &) { write_file(n, "old page"); }},
      {"link to a file", [](const std::string &n,
                            const std::string &v) { ASSERT_EQ(symlink(v.c_str(), n.c_str()), 0); }},
      {"dangling link",
       [](const std::string &n, const std::string &) {
         ASSERT_EQ(symlink("/tmp/nowhere", n.c_str()), 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(victim, "keep me");
    c.prepare(name, victim);
    PageFifo *fifo = get_available_fifo(dev_.get());
    ASSERT_NE(fifo, nullptr);
    fifo->read_pos = 3;
    fifo->write_pos = 9;
    fifo->complete = 1;
    fifo->reader_started = 1;
    fifo->waiting = 1;
    fifo->wanted = 4;
    ASSERT_EQ(fifo_init(fifo, 7), 1);
    EXPECT_STREQ(fifo->file_name, name.c_str());
    EXPECT_EQ(fifo->page_id, 7);
    EXPECT_EQ(fifo->read_pos, 0);
    EXPECT_EQ(fifo->write_pos, 0);
    EXPECT_EQ(fifo->complete, 0);
    EXPECT_EQ(fifo->reader_started, 0);
    EXPECT_EQ(fifo->waiting, 0);
    EXPECT_EQ(fifo->wanted, 0);
    EXPECT_EQ(fifo->in_use, 1);
    ASSERT_NE(fifo->fp, nullptr);

    struct stat st;
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(contents(victim), "keep me");
    EXPECT_FALSE(exists("/tmp/nowhere"));
    fifo_destroy(dev_.get(), fifo);
    EXPECT_FALSE(exists(name));
  }
}

TEST_F(PageFifoTest, InitRetriesUnderTheSecondNameThenGivesUp) {
  const std::string first = kPageFile + "1";
  const std::string second = first + "_1";
  ASSERT_EQ(mkdir(first.c_str(), 0700), 0);  // a name that can be neither removed nor created

  sanei_debug_xelu_printer = 4;
  testing::internal::CaptureStderr();
  PageFifo *fifo = open_page(1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("open file " + first + " fail, try again with another file name.\n"),
            std::string::npos);
  EXPECT_STREQ(fifo->file_name, second.c_str());
  fifo_write(fifo, "abc", 3);
  EXPECT_EQ(contents(second), "abc");
  fifo_destroy(dev_.get(), fifo);
  EXPECT_FALSE(exists(second));

  ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
  const std::set<std::string> before = tmp_entries();
  fifo = get_available_fifo(dev_.get());
  testing::internal::CaptureStderr();
  EXPECT_EQ(fifo_init(fifo, 1), 0);
  log = testing::internal::GetCapturedStderr();
  sanei_debug_xelu_printer = 0;
  EXPECT_NE(log.find("fifo_init failed after 2 attempts!\n"), std::string::npos);
  EXPECT_EQ(fifo->fp, nullptr);
  EXPECT_EQ(fifo->in_use, 1);  // stays taken, as the job fails
  EXPECT_EQ(tmp_entries(), before);
  rmdir(first.c_str());
  rmdir(second.c_str());
}

// A file of another user at the page's name is not the job's to remove, also when the job runs
// as root: the page takes the second name and the file stays as it was.
TEST_F(PageFifoTest, InitTakesTheSecondNameWhenAnotherUserHasTheFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  const passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string first = kPageFile + "1";
  write_file(first, "another user's page");
  ASSERT_EQ(chown(first.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chmod(first.c_str(), 0644), 0);

  PageFifo *fifo = open_page(1);
  EXPECT_STREQ(fifo->file_name, (first + "_1").c_str());
  fifo_write(fifo, "abc", 3);
  EXPECT_EQ(contents(first + "_1"), "abc");
  fifo_destroy(dev_.get(), fifo);

  struct stat st;
  ASSERT_EQ(lstat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(contents(first), "another user's page");
  unlink(first.c_str());
}

TEST_F(PageFifoTest, InitFailsCleanlyOnAnUnwritableTmp) {
  PageFifo *fifo = get_available_fifo(dev_.get());
  const int result = in_own_mount_namespace([fifo] {
    // A read-only file system over /tmp, in the child's namespace only.
    if (mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, "mode=1777") != 0) return 255;
    int failures = 0;
    if (fifo_init(fifo, 1) != 0) failures |= 1;
    if (fifo->fp != nullptr) failures |= 2;
    if (fifo->in_use != 1) failures |= 4;
    if (tmp_entries() != std::set<std::string>({".", ".."})) failures |= 8;
    return failures;
  });
  if (result == -1) GTEST_SKIP() << "no mount namespace to be had";
  EXPECT_EQ(result, 0);
}

TEST_F(PageFifoTest, CompletePageDeliversWhatIsLeftThenNothing) {
  PageFifo *fifo = open_page(1);
  const std::vector<unsigned char> page = pattern(500, 1);
  fifo_write(fifo, page.data(), 500);
  std::vector<unsigned char> out(1000, 0xEE);
  fifo_read(dev_.get(), fifo, out.data(), 200);
  EXPECT_TRUE(std::equal(page.begin(), page.begin() + 200, out.begin()));
  fifo->complete = 1;

  std::fill(out.begin(), out.end(), 0xEE);
  fifo_read(dev_.get(), fifo, out.data(), 1000);
  EXPECT_TRUE(std::equal(page.begin() + 200, page.end(), out.begin()));
  EXPECT_EQ(out[300], 0xEE);
  EXPECT_EQ(fifo->read_pos, fifo->write_pos);
  EXPECT_EQ(fifo->read_pos, 500);

  std::fill(out.begin(), out.end(), 0xEE);
  fifo_read(dev_.get(), fifo, out.data(), 1000);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), 1000);
  EXPECT_EQ(fifo->read_pos, 500);
}

TEST_F(PageFifoTest, WaitingReaderIsReleasedOnlyOnceTheWantedBytesAreThere) {
  PageFifo *fifo = open_page(1);
  const std::vector<unsigned char> page = pattern(200, 2);
  fifo_write(fifo, page.data(), 60);
  std::vector<unsigned char> out(100, 0xEE);
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    fifo_read(dev_.get(), fifo, out.data(), 100);
    returned = true;
  });
  while (!fifo->waiting) std::this_thread::yield();
  EXPECT_EQ(fifo->wanted, 100);

  fifo_write(fifo, page.data() + 60, 30);  // 90 of 100: still short
  EXPECT_EQ(fifo->waiting, 1);
  EXPECT_FALSE(returned);
  fifo_write(fifo, page.data() + 90, 10);
  reader.join();
  EXPECT_EQ(out, std::vector<unsigned char>(page.begin(), page.begin() + 100));
  EXPECT_EQ(fifo->read_pos, 100);
  EXPECT_EQ(fifo->waiting, 0);
}

TEST_F(PageFifoTest, WaitingReaderGivesUpWhenTheJobFails) {
  PageFifo *fifo = open_page(1);
  fifo_write(fifo, "0123456789", 10);
  std::vector<unsigned char> out(100, 0xEE);
  std::thread reader([&] { fifo_read(dev_.get(), fifo, out.data(), 100); });
  while (!fifo->waiting) std::this_thread::yield();
  dev_->state = SANE_STATUS_CANCELLED;  // set without telling the reader, as the job thread does
  reader.join();
  EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), 100);
  EXPECT_EQ(fifo->read_pos, 0);
}

TEST_F(PageFifoTest, EmptyOrMissingRequestsReturnAtOnce) {
  PageFifo *fifo = open_page(1);
  unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  fifo_read(dev_.get(), fifo, out, 0);  // incomplete, nothing written: must not wait
  fifo_read(nullptr, fifo, out, 4);
  fifo_read(dev_.get(), fifo, nullptr, 4);
  fifo_read(dev_.get(), fifo, out, -1);
  fifo_write(fifo, nullptr, 4);
  fifo_write(fifo, out, -4);
  EXPECT_EQ(fifo->read_pos, 0);
  EXPECT_EQ(fifo->write_pos, 0);
  EXPECT_EQ(out[0], 0xEE);
}

// A whole page streamed by the scan job thread in uneven bands while the read side drains it in
// front-end sized reads, before and after the page is marked complete.
TEST_F(PageFifoTest, PageStreamsIntactBetweenTheTwoThreads) {
  PageFifo *fifo = open_page(3);
  const size_t page_size = 3 * 1000 * 1000 + 17;
  const std::vector<unsigned char> page = pattern(page_size, 3);
  std::thread writer([&] {
    size_t done = 0;
    for (size_t band = 1; done < page_size; band = band * 3 % 70001 + 1) {
      const size_t n = std::min(band, page_size - done);
      fifo_write(fifo, page.data() + done, static_cast<int32_t>(n));
      done += n;
    }
    fifo->complete = 1;
  });
  std::vector<unsigned char> got;
  std::vector<unsigned char> chunk(32768);
  while (got.size() < page_size) {
    const size_t n = std::min(chunk.size(), page_size - got.size());
    fifo_read(dev_.get(), fifo, chunk.data(), static_cast<int32_t>(n));
    got.insert(got.end(), chunk.begin(), chunk.begin() + n);
  }
  writer.join();
  EXPECT_TRUE(got == page);
  EXPECT_EQ(fifo->read_pos, static_cast<int32_t>(page_size));
}

TEST_F(PageFifoTest, DestroyRemovesTheFileOnceAndIgnoresTheRest) {
  PageFifo *fifo = open_page(2);
  const std::string name = fifo->file_name;
  fifo_write(fifo, "data", 4);
  fifo_destroy(dev_.get(), fifo);
  EXPECT_FALSE(exists(name));
  EXPECT_EQ(fifo->in_use, 0);
  EXPECT_EQ(fifo->page_id, -1);
  EXPECT_EQ(fifo->fp, nullptr);

  write_file(name, "someone else's");  // the slot is free: a second destroy must not touch it
  fifo_destroy(dev_.get(), fifo);
  EXPECT_EQ(contents(name), "someone else's");
  unlink(name.c_str());
  fifo_destroy(dev_.get(), nullptr);
}

// A slot taken again but never initialised still carries its last page's name, which may be the
// live file of another slot by now: giving the slot back must leave that file alone.
TEST_F(PageFifoTest, DestroyRemovesOnlyAFileTheSlotCreated) {
  PageFifo *old_page = open_page(3);
  fifo_destroy(dev_.get(), old_page);
  PageFifo *taken = get_available_fifo(dev_.get());
  ASSERT_EQ(taken, old_page);
  PageFifo *live = open_page(3);
  fifo_write(live, "live", 4);
  fifo_destroy(dev_.get(), taken);
  EXPECT_EQ(taken->in_use, 0);
  EXPECT_EQ(contents(live->file_name), "live");
}

// The read side destroys the page when the job fails, possibly while the scan job thread is
// still writing to it: the writer must find the buffer closed, not a freed stream.
TEST_F(PageFifoTest, WritesAfterTheReadSideDestroyedThePageAreDropped) {
  PageFifo *fifo = open_page(1);
  const std::string name = fifo->file_name;
  const std::vector<unsigned char> band = pattern(4096, 4);
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    while (!stop) {
      fifo_write(fifo, band.data(), static_cast<int32_t>(band.size()));
      ++writes;
    }
  });
  while (writes < 10) std::this_thread::yield();
  fifo_destroy(dev_.get(), fifo);
  const int at_destroy = writes;
  while (writes < at_destroy + 10) std::this_thread::yield();
  stop = true;
  writer.join();
  EXPECT_FALSE(exists(name));
}

TEST(PageQueueTest, KeepsPageOrderAndRemovesOnlyTheFront) {
  test_device::DevicePtr dev = test_device::make_device();
  PageFifo *pages[3];
  for (int i = 0; i < 3; ++i) {
    pages[i] = get_available_fifo(dev.get());
    snprintf(pages[i]->file_name, sizeof pages[i]->file_name, "page%d", i);
  }
  FileQueue *queue = creat_queue();
  ASSERT_NE(queue, nullptr);
  EXPECT_TRUE(is_empty(queue));
  EXPECT_EQ(enqueue(queue, nullptr), 0);
  for (PageFifo *p : pages) EXPECT_EQ(enqueue(queue, p), 1);
  EXPECT_EQ(queue->count, 3);
  EXPECT_FALSE(is_empty(queue));

  EXPECT_EQ(popqueue(queue), pages[0]);
  EXPECT_EQ(popqueue(queue), pages[0]);    // stays queued while being read
  EXPECT_EQ(dequeue(queue, pages[2]), 1);  // the front goes whatever buffer is named
  EXPECT_EQ(popqueue(queue), pages[1]);
  EXPECT_EQ(dequeue(queue, pages[1]), 1);
  EXPECT_EQ(popqueue(queue), pages[2]);
  EXPECT_EQ(enqueue(queue, pages[0]), 1);  // appending behind the last works after removals
  EXPECT_EQ(dequeue(queue, pages[2]), 1);
  EXPECT_EQ(popqueue(queue), pages[0]);
  EXPECT_EQ(dequeue(queue, pages[0]), 1);
  EXPECT_TRUE(is_empty(queue));
  EXPECT_EQ(queue->front, nullptr);
  EXPECT_EQ(queue->rear, nullptr);

  sanei_debug_xelu_printer = 4;
  testing::internal::CaptureStderr();
  EXPECT_EQ(dequeue(queue, pages[0]), 0);
  EXPECT_EQ(popqueue(queue), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[xelu_printer] empty queue!\n"
            "[xelu_printer] popqueue: empty queue, return null.\n");
  sanei_debug_xelu_printer = 0;
  EXPECT_EQ(queue->count, 0);
  pthread_mutex_destroy(&queue->lock);
  free(queue);
}

TEST(PageQueueTest, MissingQueueIsEmptyAndRefusesEverything) {
  PageFifo page{};
  EXPECT_TRUE(is_empty(nullptr));
  EXPECT_EQ(enqueue(nullptr, &page), 0);
  EXPECT_EQ(dequeue(nullptr, &page), 0);
  EXPECT_EQ(popqueue(nullptr), nullptr);
}

}  // namespace
