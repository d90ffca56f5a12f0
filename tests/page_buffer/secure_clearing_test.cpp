// Secure clearing as a log reader sees it: the test owns /dev/log (a private /dev made by
// tools/nsrun with NSRUN_DEVLOG=1) and receives every line the real syslog(3) sends.
#include "backend/core/composition.h"
#include "backend/core/document_source.h"
#include "backend/pages/file_clearing.h"
#include "backend/pages/secure.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>

#include "backend/core/model_table.h"
#include "backend/core/scan_device.h"
#include "backend/core/temp_names.h"
#include "backend/data/job_files.h"
#include "backend/data/jpeg_page.h"
#include "backend/data/page_bounds.h"
#include "backend/data/resize_200.h"
#include "backend/data/scan_data.h"
#include "backend/data/sheet.h"
#include "backend/devices/window.h"
#include "backend/job/scan_job.h"
#include "backend/pages/page_fifo.h"
#include "backend/pages/temp_file.h"
#include "common/audit_log.h"
#include "common/scan_data_script.h"
#include "common/test_device.h"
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
  const bool fill_line =
      text.find("操作=写1") != std::string::npos || text.find("操作=写0") != std::string::npos;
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
    dev_ = test_device::make_device(nullptr, "ZUH Secure 9000");
    dev_->model_index = row_;
    dev_->secure_mode = 1;
    g_seen.clear();
    set_clearing_observer(observe);
    log_.drain();
  }
  void TearDown() override { set_clearing_observer(nullptr); }

  // The device's bytes come from a script (tests/common/scripted_transport.h): a gray flatbed job
  // of 60 x 60 pixels at 300 dpi.
  void use_scripted_device() {
    dev_->transport = &script::kScriptedTransport;
    dev_->handle = 3;
    dev_->composition = kGrayComposition;
    dev_->doc_source = kDocFlatbed;
    dev_->resolution = 300;
    dev_->threshold = 128;
    dev_->win_off_x = dev_->win_off_y = 10;
    dev_->win_width = dev_->win_len = 20;
    set_parameters(dev_.get());
    dev_->page_size = dev_->para.bytes_per_line * dev_->para.lines;
    dev_->state = SANE_STATUS_GOOD;
    if (g_file_queue == nullptr) g_file_queue = creat_queue();
    g_duplex = 0;
    g_duplex_first = 0;
    g_jpeg_duplex = 0;
    duplexScanParam = 0;
  }
  SANE_Status data_event(uint32_t type, uint32_t rows, const script::Bytes &data) {
    script::Bytes bytes =
        script::block(type, rows, static_cast<uint32_t>(dev_->para.pixels_per_line), data);
    script::reset(bytes);
    return handle_scan_data(dev_.get(), static_cast<uint32_t>(bytes.size()));
  }

  std::string prefix() const { return std::string("[scan_log]:扫描仪=") + dev_->sane.model + ", "; }
  std::string memory_line_end(int size, const char *op) const {
    return ", 内存大小=" + std::to_string(size) + ", 操作=" + op;
  }
  std::string file_line(const std::string &path, int size, const char *op) const {
    return prefix() + "临时文件路径=" + path + ", 文件大小=" + std::to_string(size) +
           ", 操作=" + op;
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
  test_device::DevicePtr dev_;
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
  } cases[] = {
      {100, 100, int(kBlock)}, {0, 0, int(kBlock)}, {kBlock, int(kBlock), int(2 * kBlock)}};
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

    expect_lines(log_.drain(),
                 {file_line(path, c.ones_size, "写1"), file_line(path, c.zeros_size, "写0"),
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

// A temporary file the job holds open is cleared through its own stream, with the lines of a
// removal by name; what the stream still buffered never reaches the file afterwards.
TEST_F(SecureClearingTest, HeldFileIsClearedThroughItsOwnStream) {
  const std::string path = script::jpeg_path(1);
  for (size_t initial : {size_t{100}, size_t{0}, kBlock}) {
    SCOPED_TRACE(initial);
    FILE *stream = create_temp_file(path.c_str());
    ASSERT_NE(stream, nullptr);
    const std::string data(initial, 'j');
    fwrite(data.data(), 1, data.size(), stream);  // not flushed yet
    g_seen.clear();
    discard_temp_file(dev_.get(), &stream, path.c_str());
    EXPECT_EQ(stream, nullptr);
    const int ones = static_cast<int>(initial);
    const int zeros = static_cast<int>((initial / kBlock + 1) * kBlock);
    expect_lines(log_.drain(), {file_line(path, ones, "写1"), file_line(path, zeros, "写0"),
                                file_line(path, zeros, "删除文件")});
    EXPECT_FALSE(exists(path));
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[0].bytes, std::string(static_cast<size_t>(zeros), '\xFF'));
    EXPECT_EQ(g_seen[1].bytes,
              std::string((static_cast<size_t>(zeros) / kBlock + 1) * kBlock, '\0'));
  }
}

// A job's file whose name was replaced meanwhile by a hard link to someone's document: the job's
// own data is overwritten through its descriptor, the document and the name stay as they are.
TEST_F(SecureClearingTest, ReplacedNameOfAJobFileIsNeverWrittenThrough) {
  use_scripted_device();
  const std::string document = "/tmp/document";
  struct Case {
    const char *what;
    std::string path;
    std::function<void()> create;   // the job creates its file
    std::function<void()> release;  // and removes it
  };
  PageFifo *fifo = nullptr;
  const Case cases[] = {
      {"back-side raw file", kEvenImageRawPath,
       [&] {
         g_duplex = 1;
         g_duplex_first = 1;
         duplexScanParam = 1;
         ASSERT_EQ(data_event(e_RGBPacked, 1, script::pattern(60, 1)), SANE_STATUS_GOOD);
         fflush(evenImageFile);
       },
       [&] { release_scan_data_files(dev_.get()); }},
      {"300 dpi file", kFile300OddPath,
       [&] {
         dev_->file_300_odd = create_temp_file(kFile300OddPath);
         fwrite("rows", 1, 4, dev_->file_300_odd);
         fflush(dev_->file_300_odd);
       },
       [&] { release_scan_data_files(dev_.get()); }},
      {"page buffer", "/tmp/com.xelu_printer.7",
       [&] {
         fifo = get_available_fifo(dev_.get());
         ASSERT_EQ(fifo_init(fifo, 7), 1);
         fifo_write(fifo, "page", 4);
       },
       [&] { fifo_destroy(dev_.get(), fifo); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(document, 300);
    const std::string before = file_bytes(document);
    c.create();
    const int job_size = static_cast<int>(file_bytes(c.path).size());
    ASSERT_GT(job_size, 0);
    // The job's file stays reachable here for a look at what the job left in it.
    const int held = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(unlink(c.path.c_str()), 0);
    ASSERT_EQ(link(document.c_str(), c.path.c_str()), 0);
    log_.drain();
    c.release();  // two lines: a queue of them fits

    expect_lines(log_.drain(),
                 {file_line(c.path, job_size, "写1"), file_line(c.path, int(kBlock), "写0")});
    EXPECT_EQ(file_bytes(document), before);
    struct stat named;
    struct stat doc;
    ASSERT_EQ(lstat(c.path.c_str(), &named), 0) << "the name is not the job's to remove";
    ASSERT_EQ(stat(document.c_str(), &doc), 0);
    EXPECT_EQ(named.st_ino, doc.st_ino);
    // One block of ones over the job's bytes, then two blocks of zeros over that.
    std::string left(3 * kBlock, 'x');
    EXPECT_EQ(pread(held, &left[0], left.size(), 0), static_cast<ssize_t>(2 * kBlock));
    EXPECT_EQ(left.substr(0, 2 * kBlock), std::string(2 * kBlock, '\0'));
    close(held);
    unlink(c.path.c_str());
    unlink(document.c_str());
    release_scan_data_files(dev_.get());
  }
  g_duplex = 0;
}

// A 300 dpi simplex job on a secure model, while other files sit at the names of the duplex and
// 200 dpi paths (one a hard link to a document): the job writes only the lines of its own files
// and leaves every other file byte for byte as it was.
TEST_F(SecureClearingTest, SimplexJobLeavesFilesItDidNotCreateAlone) {
  use_scripted_device();
  g_unlockTick = 0;  // no pause owed to an earlier unlock
  unlink(kUnlockTickPath);
  const std::string document = "/tmp/document";
  write_file(document, 500);
  unlink(kEvenImageRawPath);
  ASSERT_EQ(link(document.c_str(), kEvenImageRawPath), 0);
  const std::vector<std::string> others = {kFile300OddPath, kFile300EvenPath, kFile200Path,
                                           script::jpeg_path(2)};
  for (const std::string &path : others) write_file(path, 100 + path.size());
  std::vector<std::string> before;
  for (const std::string &path : others) before.push_back(file_bytes(path));
  const std::string document_before = file_bytes(document);

  script::Bytes jpeg = script::block(e_JPEG, 60, 60, script::encode_jpeg(60, 60, 1, 1));
  script::Bytes stream(kScanJobSettingsSize, 0);
  for (const script::Bytes &part :
       {script::event_message(e_StartPage),
        script::event_message(e_ScanData, 0, static_cast<uint32_t>(jpeg.size())), jpeg,
        script::event_message(e_EndPage), script::event_message(e_EndJob)})
    stream.insert(stream.end(), part.begin(), part.end());
  script::reset(stream);
  const std::vector<AuditLine> lines = log_.lines_written_by([&] {
    reader_process(dev_.get());
    script::drain(dev_.get());
  });
  ASSERT_EQ(dev_->state, SANE_STATUS_GOOD);
  EXPECT_EQ(dev_->secure_mode, 1);

  size_t own_file_lines = 0;
  for (const AuditLine &line : lines) {
    if (line.text.find(script::jpeg_path(1)) != std::string::npos) ++own_file_lines;
    EXPECT_EQ(line.text.find(kEvenImageRawPath), std::string::npos) << line.text;
    for (const std::string &path : others)
      EXPECT_EQ(line.text.find(path), std::string::npos) << line.text;
  }
  EXPECT_EQ(own_file_lines, 3u) << "the job's own JPEG file is cleared as always";
  EXPECT_EQ(file_bytes(document), document_before);
  EXPECT_EQ(file_bytes(kEvenImageRawPath), document_before);
  for (size_t i = 0; i < others.size(); ++i)
    EXPECT_EQ(file_bytes(others[i]), before[i]) << others[i];
  for (const std::string &path : others) unlink(path.c_str());
  unlink(kEvenImageRawPath);
  unlink(document.c_str());
}

// The JPEG page of a simplex event: its file's three lines, then the three lines of the one
// buffer the event holds, as the band of 128 rows; the chunk the data came through has no
// lines of its own.
TEST_F(SecureClearingTest, SimplexJpegPageClearsItsFileThenItsBand) {
  use_scripted_device();
  PageFifo *page = script::start_page(dev_.get());
  ASSERT_NE(page, nullptr);
  const script::Bytes jpeg = script::encode_jpeg(60, 60, 1, 2);
  SANE_Status status = SANE_STATUS_INVAL;
  const std::vector<AuditLine> lines =
      log_.lines_written_by([&] { status = data_event(e_JPEG, 60, jpeg); });
  EXPECT_EQ(status, SANE_STATUS_GOOD);
  EXPECT_EQ(page->write_pos, 60 * 60);
  script::drain(dev_.get());
  const std::string path = script::jpeg_path(1);
  const int band = 128 * 60;
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].text, file_line(path, static_cast<int>(jpeg.size()), "写1"));
  EXPECT_EQ(lines[1].text, file_line(path, int(kBlock), "写0"));
  EXPECT_EQ(lines[2].text, file_line(path, int(kBlock), "删除文件"));
  const char *band_ops[] = {"写1", "写0", "清除内存"};
  const std::string memory = prefix() + "内存地址=";
  const std::string address = lines[3].text.substr(0, lines[3].text.find(',', memory.size()));
  for (int i = 0; i < 3; ++i) {
    const std::string &text = lines[static_cast<size_t>(3 + i)].text;
    EXPECT_EQ(text.rfind(memory, 0), 0u) << text;
    EXPECT_EQ(text, address + memory_line_end(band, band_ops[i]))
        << "one buffer, 128 rows of 60 bytes";
  }
  EXPECT_FALSE(exists(path));
}

// A simplex JPEG event whose data stops after its first chunk: the chunk buffer's three lines,
// then the file's.
TEST_F(SecureClearingTest, SimplexJpegEventCutShortClearsItsChunkThenItsFile) {
  use_scripted_device();
  script::start_page(dev_.get());
  const script::Bytes data = script::pattern(40000, 3);
  script::Bytes bytes = script::block(e_JPEG, 60, 60, data);
  script::reset(bytes);
  script::current().fail_after = 2;  // the header and one chunk
  SANE_Status status = SANE_STATUS_GOOD;
  const std::vector<AuditLine> lines = log_.lines_written_by(
      [&] { status = handle_scan_data(dev_.get(), static_cast<uint32_t>(bytes.size())); });
  EXPECT_EQ(status, SANE_STATUS_IO_ERROR);
  script::drain(dev_.get());
  const std::string path = script::jpeg_path(1);
  ASSERT_EQ(lines.size(), 6u);
  const char *chunk_ops[] = {"写1", "写0", "清除内存"};
  for (int i = 0; i < 3; ++i) {
    const std::string &text = lines[static_cast<size_t>(i)].text;
    const std::string end = memory_line_end(int(kJpegChunkSize), chunk_ops[i]);
    EXPECT_EQ(text.rfind(prefix() + "内存地址=", 0), 0u) << text;
    EXPECT_TRUE(text.size() > end.size() &&
                text.compare(text.size() - end.size(), end.size(), end) == 0)
        << text;
  }
  EXPECT_EQ(lines[3].text, file_line(path, int(kJpegChunkSize), "写1"));
  EXPECT_EQ(lines[4].text, file_line(path, int(kBlock), "写0"));
  EXPECT_EQ(lines[5].text, file_line(path, int(kBlock), "删除文件"));
  EXPECT_FALSE(exists(path));
}

}  // namespace
