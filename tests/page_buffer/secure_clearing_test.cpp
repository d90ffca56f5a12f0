// Secure clearing as a log reader sees it: the test owns /dev/log (a private /dev made by
// tools/nsrun with NSRUN_DEVLOG=1) and receives every line the real syslog(3) sends.
#include "backend/secure.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/model_table.h"
#include "common/audit_log.h"
#include "backend/page_fifo.h"
#include "backend/scan_device.h"
#include "support/debug.h"

namespace {

using audit_test::AuditLine;
using audit_test::AuditLog;

constexpr size_t kBlock = 2097152;


int secure_row() {
  for (int i = 0; i < kModelRowCount; ++i)
    if (printerInfoMap[i].model_type >= kSecureModelType) return i;
  return -1;
}

std::string hex_address(const void *p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

std::string file_bytes(const std::string &path) {
  std::string out;
  if (FILE *fp = fopen(path.c_str(), "rb")) {
    std::vector<char> buf(1 << 16);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), fp)) > 0) out.append(buf.data(), n);
    fclose(fp);
  }
  return out;
}

void write_file(const std::string &path, size_t size) {
  FILE *fp = fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  for (size_t i = 0; i < size; ++i) fputc(static_cast<int>('a' + i % 26), fp);
  fclose(fp);
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// What the observer saw at each line: the memory or file the line names, just after the line.
struct Seen {
  std::string line;
  const void *address;
  int32_t size;
  std::string bytes;  // buffer contents for the fill lines, file contents for file lines
};
std::vector<Seen> g_seen;

void observe(const char *line, const char *path, const void *address, int32_t size) {
  Seen s{line, address, size, {}};
  const std::string text = line;
  const bool fill_line = text.find("操作=写1") != std::string::npos ||
                         text.find("操作=写0") != std::string::npos;
  if (address != nullptr && fill_line) {
    s.bytes.assign(static_cast<const char *>(address), static_cast<size_t>(size));
  } else if (path != nullptr) {
    s.bytes = file_bytes(path);
  }
  g_seen.push_back(s);
}

class SecureClearingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ready()) << "run under tools/nsrun with NSRUN_DEVLOG=1";
    row_ = secure_row();
    ASSERT_GE(row_, 0);
    dev_.reset(new ScanDevice());
    dev_->model_index = row_;
    dev_->secure_mode = 1;
    dev_->sane.model = "ZUH Secure 9000";
    g_seen.clear();
    set_clearing_observer(observe);
    log_.drain();
  }
  void TearDown() override { set_clearing_observer(nullptr); }

  std::string prefix() const { return std::string("[scan_log]:扫描仪=") + dev_->sane.model + ", "; }
  std::string file_line(const std::string &path, int size, const char *op) const {
    return prefix() + "临时文件路径=" + path + ", 文件大小=" + std::to_string(size) + ", 操作=" + op;
  }
  // Each line: under the row's clearing identity, facility LOCAL0, priority INFO.
  void expect_lines(const std::vector<AuditLine> &lines, const std::vector<std::string> &texts) {
    ASSERT_EQ(lines.size(), texts.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].priority & LOG_FACMASK, LOG_LOCAL0);
      EXPECT_EQ(LOG_PRI(lines[i].priority), LOG_INFO);
      EXPECT_EQ(lines[i].ident, printerInfoMap[row_].syslog_ident_clear);
      EXPECT_EQ(lines[i].text, texts[i]);
    }
  }

  AuditLog log_;
  int row_ = -1;
  std::unique_ptr<ScanDevice> dev_;
};

TEST_F(SecureClearingTest, BufferIsFilledWithOnesThenZerosBeforeItIsFreed) {
  const uint32_t size = 16384;
  unsigned char *buffer = static_cast<unsigned char *>(malloc(size));
  ASSERT_NE(buffer, nullptr);
  memset(buffer, 0x5A, size);
  const std::string where = hex_address(buffer);
  secure_free(dev_.get(), buffer, size);

  const std::string memory = prefix() + "内存地址=" + where + ", 内存大小=16384, 操作=";
  expect_lines(log_.drain(), {memory + "写1", memory + "写0", memory + "清除内存"});
  ASSERT_EQ(g_seen.size(), 3u);
  EXPECT_EQ(g_seen[0].bytes, std::string(size, '\xFF'));
  EXPECT_EQ(g_seen[1].bytes, std::string(size, '\0'));
  for (const Seen &s : g_seen) EXPECT_EQ(hex_address(s.address), where);
}

TEST_F(SecureClearingTest, FileIsOverwrittenInWholeBlocksThenDeleted) {
  // The first pass covers the old length with whole blocks, the second pass
  // covers the first pass's result.
  struct Case {
    size_t initial;
    int ones_size, zeros_size;
  } cases[] = {{100, 100, int(kBlock)}, {0, 0, int(kBlock)}, {kBlock, int(kBlock), int(2 * kBlock)}};
  const std::string path = "/tmp/com.xelu_printer.1.jpeg";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.initial);
    write_file(path, c.initial);
    g_seen.clear();
    sanei_debug_xelu_printer = 4;
    testing::internal::CaptureStderr();
    secure_remove(dev_.get(), path.c_str());
    const std::string debug = testing::internal::GetCapturedStderr();
    sanei_debug_xelu_printer = 0;

    expect_lines(log_.drain(), {file_line(path, c.ones_size, "写1"),
                                file_line(path, c.zeros_size, "写0"),
                                file_line(path, c.zeros_size, "删除文件")});
    EXPECT_FALSE(exists(path));
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[0].bytes, std::string((c.initial / kBlock + 1) * kBlock, '\xFF'));
    EXPECT_EQ(g_seen[1].bytes, std::string((c.zeros_size / kBlock + 1) * kBlock, '\0'));
    EXPECT_NE(debug.find("OverWriteFIle 255 OK!\n"), std::string::npos);
    EXPECT_NE(debug.find("OverWriteFIle 0 OK!\n"), std::string::npos);
  }
}

// A link planted under a temporary name: the link goes, its target is neither overwritten nor
// deleted, and the lines show that nothing could be overwritten.
TEST_F(SecureClearingTest, LinkIsRemovedWithoutOverwritingItsTarget) {
  const std::string target = "/tmp/precious";
  const std::string link = "/tmp/com.xelu_printer.2";
  write_file(target, 300);
  const std::string before = file_bytes(target);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  sanei_debug_xelu_printer = 4;
  testing::internal::CaptureStderr();
  secure_remove(dev_.get(), link.c_str());
  const std::string debug = testing::internal::GetCapturedStderr();
  sanei_debug_xelu_printer = 0;
  expect_lines(log_.drain(), {file_line(link, 0, "写1"), file_line(link, 0, "写0"),
                              file_line(link, 0, "删除文件")});
  EXPECT_NE(debug.find("open file error! \n"), std::string::npos);
  EXPECT_FALSE(exists(link));
  EXPECT_EQ(file_bytes(target), before);
}

TEST_F(SecureClearingTest, FailedDeletionStopsAfterTheZeroPass) {
  const std::string dir = "/tmp/com.xelu_printer.3";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  secure_remove(dev_.get(), dir.c_str());
  expect_lines(log_.drain(), {file_line(dir, 0, "写1"), file_line(dir, 0, "写0")});
  EXPECT_TRUE(exists(dir));
  rmdir(dir.c_str());
}

TEST_F(SecureClearingTest, NothingToClearWritesNoLine) {
  secure_remove(dev_.get(), "/tmp/no-such-file");
  secure_remove(dev_.get(), nullptr);
  secure_free(dev_.get(), nullptr, 100);
  clearMemLog(dev_.get(), nullptr, nullptr, 5, "写1");
  clearMemLog(dev_.get(), "/tmp/x", nullptr, 5, nullptr);
  clearMemLog(nullptr, "/tmp/x", nullptr, 5, "写1");
  EXPECT_TRUE(log_.drain().empty());
  EXPECT_TRUE(g_seen.empty());
  EXPECT_EQ(OverWriteFile(nullptr, 0xFF), 0);
  EXPECT_EQ(OverWriteFile("/tmp/no-such-file", 0xFF), 0);
  EXPECT_FALSE(exists("/tmp/no-such-file"));
}

TEST_F(SecureClearingTest, PlainModeReleasesWithoutFillsOrLines) {
  dev_->secure_mode = 0;
  const std::string path = "/tmp/com.xelu_printer.4";
  write_file(path, 100);
  secure_free(dev_.get(), malloc(64), 64);
  secure_remove(dev_.get(), path.c_str());
  secure_remove(dev_.get(), path.c_str());  // already gone: no error
  secure_free(nullptr, malloc(8), 8);       // no record: a plain release
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(log_.drain().empty());
  EXPECT_TRUE(g_seen.empty());
}

TEST_F(SecureClearingTest, LongDetailsAreCutToTheirBuffers) {
  const std::string path = "/tmp/" + std::string(700, 'p');
  clearMemLog(dev_.get(), path.c_str(), nullptr, 7, "写0");
  const std::string detail = "临时文件路径=" + path + ", 文件大小=7, 操作=写0";
  expect_lines(log_.drain(), {prefix() + detail.substr(0, 511)});
}

// Page buffers of a secure device go through the same clearing when they are destroyed.
TEST_F(SecureClearingTest, DestroyedPageBufferIsClearedAndAudited) {
  PageFifo *fifo = get_available_fifo(dev_.get());
  ASSERT_EQ(fifo_init(fifo, 1), 1);
  const std::string name = fifo->file_name;
  fifo_write(fifo, "page bytes", 10);
  fifo_destroy(dev_.get(), fifo);
  expect_lines(log_.drain(), {file_line(name, 10, "写1"), file_line(name, int(kBlock), "写0"),
                              file_line(name, int(kBlock), "删除文件")});
  EXPECT_FALSE(exists(name));
}

// Two threads writing lines under different identities: every line arrives under its own.
TEST_F(SecureClearingTest, EachLineKeepsItsOwnIdentity) {
  constexpr int kLines = 200;
  auto writer = [](const char *ident) {
    const std::string text = std::string("line of ") + ident;
    for (int i = 0; i < kLines; ++i) write_audit_line(ident, text.c_str());
  };
  std::thread a(writer, "ident-a");
  std::thread b(writer, "ident-b");
  // The socket queues only a few datagrams: read while they write.
  int received = 0;
  for (AuditLine line; received < 2 * kLines && log_.receive(&line); ++received) {
    EXPECT_EQ(line.text, "line of " + line.ident);
  }
  a.join();
  b.join();
  EXPECT_EQ(received, 2 * kLines);
  EXPECT_TRUE(log_.drain().empty());
}

}  // namespace
