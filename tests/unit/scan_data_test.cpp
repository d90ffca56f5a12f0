// Data events of a job: raw blocks, simplex and duplex JPEG, back-side records, device faults.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/core/temp_names.h"
#include "backend/data/job_files.h"
#include "backend/data/jpeg_page.h"
#include "backend/data/page_bounds.h"
#include "backend/data/resize_200.h"
#include "backend/data/scan_data.h"
#include "backend/data/sheet.h"
#include "backend/pages/secure.h"
#include "backend/pages/temp_file.h"
#include "common/scan_data_script.h"
#include "unit/scan_data_fixture.h"

using script::Bytes;

namespace {

// Plays scripted data events to handle_scan_data() and checks the page bytes, the job status, the
// transport's read sizes and the temporary files. page() makes a device and starts its page, and
// event() loads the answer bytes and delivers them. Front raw rows go straight to the page and a
// simplex JPEG goes there through a file, while duplex JPEG data and back-side raw blocks collect
// in side files held by globals. A test that loops must therefore drain its device on each pass,
// and g_duplex is set before the events that depend on it.
class ScanDataTest : public script::ScanDataFixture {
 protected:
  PageFifo *page(int composition, int width, int lines) {
    dev_ = script::make_device(composition, width, lines);
    return script::start_page(dev_.get());
  }
  // The length given to the handler counts the header as well as the data. reset() starts a new
  // script, so a test that wants short or failing answers calls it directly and sets them before
  // the handler runs.
  SANE_Status event(const Bytes &bytes) {
    script::reset(bytes);
    return handle_scan_data(dev_.get(), static_cast<uint32_t>(bytes.size()));
  }
};

TEST_F(ScanDataTest, RawBlockIsReadInPiecesAndReachesThePage) {
  struct Case {
    size_t data_bytes;
    size_t max_answer;  // the transport's longest answer (USB gives short ones)
    std::vector<size_t> expected_requests;
  };
  // Requests are the smaller of 10,240 and what is left. With answers of at most 4,000 bytes,
  // 12,000 bytes go as 10,240 asked and 4,000 received, then 8,000 asked and 4,000 received, then
  // the last 4,000.
  const Case cases[] = {
      {2 * 10240 + 100, SIZE_MAX, {10240, 10240, 100}},
      {10240, SIZE_MAX, {10240}},
      {12000, 4000, {10240, 8000, 4000}},  // each short answer: a request for the rest
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.data_bytes);
    const int width = 100;
    // Rounded down: 20,580 bytes at width 100 are 205 rows and 80 bytes over. Those 80 are read
    // from the device but do not reach the page.
    const int rows = static_cast<int>(c.data_bytes / width);
    PageFifo *fifo = page(2, width, 1000);
    ASSERT_NE(fifo, nullptr);
    Bytes data = script::pattern(c.data_bytes, 7);
    script::reset(script::block(e_RGBPacked, static_cast<uint32_t>(rows), width, data));
    script::current().max_answer = c.max_answer;
    EXPECT_EQ(handle_scan_data(dev_.get(), static_cast<uint32_t>(24 + c.data_bytes)),
              SANE_STATUS_GOOD);
    EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
    // The first request, for the 24-byte header, is left out of the comparison.
    EXPECT_EQ(script::read_sizes(1), c.expected_requests);
    Bytes expected(data.begin(), data.begin() + rows * width);
    EXPECT_EQ(script::page_bytes(fifo), expected);
    script::drain(dev_.get());
  }
}

// An event of a header's size or less carries no data; one shorter than a header is read only as
// far as it goes, so that the next message is read from its first byte.
TEST_F(ScanDataTest, EventOfHeaderOnlyHasNoData) {
  struct Case {
    uint32_t length;
    size_t header_answer;  // bytes the transport gives for the header
    std::vector<size_t> reads;
  };
  // In the last case the header itself comes short, 10 bytes of 24: it is not asked for again, and
  // the event counts as one without data.
  for (const Case &c :
       {Case{0, 24, {}}, Case{10, 24, {10}}, Case{24, 24, {24}}, Case{24, 10, {24}}}) {
    SCOPED_TRACE(testing::Message() << c.length << " " << c.header_answer);
    const uint32_t length = c.length;
    PageFifo *fifo = page(2, 100, 100);
    int32_t rows_before = totalRowsNum;
    // The script holds a whole block of 50 rows, so only the event's length tells the handler to
    // stop. Going by the header would read on and fill the page.
    script::reset(script::block(e_RGBPacked, 50, 100, script::pattern(5000, 1)));
    script::current().max_answer = c.header_answer;
    EXPECT_EQ(handle_scan_data(dev_.get(), length), SANE_STATUS_GOOD);
    EXPECT_EQ(script::read_sizes(), c.reads);
    EXPECT_EQ(totalRowsNum, rows_before);
    EXPECT_EQ(fifo->write_pos, 0);
    EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
    script::drain(dev_.get());
  }
}

// The rows of a data event come from the device: they reach the debug counter only while the
// sum stays within its range.
TEST_F(ScanDataTest, RowCountsAreCheckedBeforeTheyAreCounted) {
  struct Case {
    int32_t before;
    uint32_t rows;
    int32_t after;
  };
  // A sum of exactly INT32_MAX is still counted; one row more leaves the counter as it was, not
  // clamped. As signed numbers, 0x80000001 and 0xFFFFFFFF would be negative and make the counter
  // go down.
  const Case cases[] = {{5, 10, 15},
                        {INT32_MAX - 10, 10, INT32_MAX},
                        {INT32_MAX - 10, 11, INT32_MAX - 10},
                        {5, 0x80000001u, 5},
                        {0, 0xFFFFFFFFu, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " + " << c.rows);
    page(2, 1, 100);
    totalRowsNum = c.before;
    // The status is ignored on purpose: the huge row counts also fail the block check, and here
    // only the counter matters.
    event(script::block(e_RGBPacked, c.rows, 1, script::pattern(100, 1)));
    EXPECT_EQ(totalRowsNum, c.after);
    script::drain(dev_.get());
  }
  // The counter is global and would carry over into later tests.
  totalRowsNum = 0;
}

// Device data that cannot be taken as it says: the job ends with a status, nothing is written
// beyond a buffer (the sanitizer build checks that) and the page gets nothing.
TEST_F(ScanDataTest, FaultyDeviceDataEndsTheJob) {
  struct Case {
    const char *what;
    uint32_t type;
    uint32_t rows;
    uint32_t ppr;
    size_t data_bytes;
    size_t fail_after;  // read requests that succeed
    bool answer_nothing;
    SANE_Status expected;
  };
  // Width 0 needs a check of its own, as 10 x 0 = 0 bytes would pass any test of rows x width
  // against the block size. The failing reads are counted with the header as the first: 0 fails
  // the header, 1 the first piece of data, and 2 the second JPEG chunk, when the page file already
  // has data in it.
  const Case cases[] = {
      {"block above the block buffer", e_RGBPacked, 10, 100, kImageBlockSize + 1, SIZE_MAX, false,
       SANE_STATUS_IO_ERROR},
      {"rows x width beyond the block", e_RGBPacked, 1000, 100, 5000, SIZE_MAX, false,
       SANE_STATUS_IO_ERROR},
      {"width 0 with rows", e_RGBPacked, 10, 0, 5000, SIZE_MAX, false, SANE_STATUS_IO_ERROR},
      {"rows above 2^31", e_RGBPacked, 0x80000001u, 1, 5000, SIZE_MAX, false, SANE_STATUS_IO_ERROR},
      {"header read fails", e_RGBPacked, 10, 100, 1000, 0, false, SANE_STATUS_IO_ERROR},
      {"data read fails", e_RGBPacked, 10, 100, 1000, 1, false, SANE_STATUS_IO_ERROR},
      {"device answers nothing", e_RGBPacked, 10, 100, 1000, SIZE_MAX, true, SANE_STATUS_IO_ERROR},
      {"JPEG read fails", e_JPEG, 10, 100, 40000, 2, false, SANE_STATUS_IO_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PageFifo *fifo = page(2, 100, 100);
    Bytes bytes = script::block(c.type, c.rows, c.ppr, script::pattern(c.data_bytes, 3));
    script::reset(bytes);
    script::current().fail_after = c.fail_after;
    // These reads succeed with 0 bytes. A loop that just asks for the rest would never end.
    if (c.answer_nothing) script::current().empty_after = 1;  // the header, then empty answers
    EXPECT_EQ(handle_scan_data(dev_.get(), static_cast<uint32_t>(bytes.size())), c.expected);
    EXPECT_EQ(dev_->state, c.expected);
    EXPECT_EQ(fifo->write_pos, 0);
    // Matters most for the JPEG case that fails midway, where a partly written file has to be
    // removed.
    EXPECT_FALSE(script::exists(script::jpeg_path(1)));
    script::drain(dev_.get());
  }
}

TEST_F(ScanDataTest, SimplexJpegIsDecodedIntoThePageAndItsFileRemoved) {
  struct Case {
    int composition;
    int components;
  };
  for (const Case &c : {Case{2, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.composition);
    const int width = 64;
    const int height = 300;
    PageFifo *fifo = page(c.composition, width, height);
    Bytes jpeg = script::encode_jpeg(width, height, c.components, 5);
    // Trailing bytes after the image's end make the event four full chunks and 100 bytes.
    ASSERT_LT(jpeg.size(), 4u * 16384 + 100);
    Bytes data = jpeg;
    data.resize(4 * 16384 + 100, 0);
    EXPECT_EQ(event(script::block(e_JPEG, height, width, data)), SANE_STATUS_GOOD);
    EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
    EXPECT_EQ(script::read_sizes(1), (std::vector<size_t>{16384, 16384, 16384, 16384, 100}));
    // The expected page is decoded from the image without its padding, so the decoder has to stop
    // at the image's end and ignore the zeros after it.
    EXPECT_EQ(script::page_bytes(fifo), script::decode_jpeg(jpeg));
    EXPECT_FALSE(script::exists(script::jpeg_path(1)));
    script::drain(dev_.get());
  }
}

std::vector<std::string> g_removed;  // files whose removal the clearing audit reported

// On a secure model the JPEG page file goes through the overwriting removal.
TEST_F(ScanDataTest, SecureModelOverwritesTheJpegFileBeforeRemovingIt) {
  PageFifo *fifo = page(2, 32, 20);
  dev_->secure_mode = 1;
  g_removed.clear();
  set_clearing_observer([](const char *line, const char *path, const void *, int32_t) {
    // The observer also hears of other steps, and the path may be null, which must not reach the
    // string's constructor. The text picks out the lines that report a file's deletion.
    if (path != nullptr && strstr(line, "删除文件") != nullptr) g_removed.push_back(path);
  });
  Bytes jpeg = script::encode_jpeg(32, 20, 1, 1);
  EXPECT_EQ(event(script::block(e_JPEG, 20, 32, jpeg)), SANE_STATUS_GOOD);
  set_clearing_observer(nullptr);
  EXPECT_EQ(script::page_bytes(fifo), script::decode_jpeg(jpeg));
  // Comparing the whole list also proves that the file was reported exactly once.
  EXPECT_EQ(g_removed, std::vector<std::string>{script::jpeg_path(1)});
  EXPECT_FALSE(script::exists(script::jpeg_path(1)));
  // Back to plain mode before TearDown() releases the files and drains the page.
  dev_->secure_mode = 0;
}

TEST_F(ScanDataTest, UndecodableJpegFailsTheJobWithoutEndingTheProcess) {
  Bytes good = script::encode_jpeg(64, 300, 1, 2);
  struct Case {
    const char *what;
    Bytes data;
    uint32_t ppr;
  };
  // The first three cannot be decoded to the end; the third is only the two-byte start marker. The
  // last is a sound image 64 pixels wide under a header that says 65, so the two widths have to be
  // compared.
  const Case cases[] = {
      {"not a JPEG", script::pattern(3000, 9), 64},
      {"truncated", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), 64},
      {"empty image data", Bytes(good.begin(), good.begin() + 2), 64},
      {"header wider than the image", good, 65},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PageFifo *fifo = page(2, 64, 300);
    EXPECT_EQ(event(script::block(e_JPEG, 300, c.ppr, c.data)), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(dev_->state, SANE_STATUS_IO_ERROR);
    EXPECT_EQ(script::commands_sent(e_UnlockScanner), 1u) << "the scanner is released";
    EXPECT_FALSE(script::exists(script::jpeg_path(1)));
    // Not 0, because a truncated image may yield some rows before the fault shows; the bound is
    // the full page of 19,200 bytes.
    EXPECT_LE(fifo->write_pos, 64 * 300);
    script::drain(dev_.get());
  }
}

TEST_F(ScanDataTest, DuplexJpegChunksGoToTheirSideFiles) {
  g_duplex = 1;
  page(3, 64, 100);
  Bytes front = script::pattern(20000, 1);
  Bytes back_a = script::pattern(300, 2);
  Bytes back_b = script::pattern(17000, 3);
  struct Event {
    int side;
    const Bytes *data;
  };
  Bytes other = script::pattern(5000, 4);
  // None of these bytes is a JPEG, yet each event succeeds: in duplex the handler only stores the
  // data. Side 2 does not exist, so its 5,000 bytes are accepted and appear in neither file.
  for (const Event &e :
       {Event{0, &front}, Event{1, &back_a}, Event{2, &other}, Event{1, &back_b}}) {
    duplexScanParam = e.side;
    EXPECT_EQ(event(script::block(e_JPEG, 10, 64, *e.data)), SANE_STATUS_GOOD);
  }
  EXPECT_EQ(g_jpeg_duplex, 1);
  EXPECT_EQ(g_jpeg_ppr, 64);
  ASSERT_NE(oddImageFile, nullptr);
  ASSERT_NE(evenImageFile, nullptr);
  EXPECT_TRUE(script::exists(script::jpeg_path(1)));
  EXPECT_TRUE(script::exists(script::jpeg_path(2)));
  EXPECT_EQ(script::file_bytes(oddImageFile), front);
  EXPECT_EQ(script::file_bytes(evenImageFile), script::concat({back_a, back_b}));
  release_scan_data_files(dev_.get());
  EXPECT_EQ(oddImageFile, nullptr);
  EXPECT_FALSE(script::exists(script::jpeg_path(1)));
  EXPECT_FALSE(script::exists(script::jpeg_path(2)));
}

TEST_F(ScanDataTest, BackSideRawBlocksBecomeRecordsStartingAfreshEachSheet) {
  g_duplex = 1;
  PageFifo *front_page = page(2, 10, 100);
  Bytes front = script::pattern(100, 1);
  Bytes back1 = script::pattern(100, 2);
  Bytes back2 = script::pattern(50, 3);
  duplexScanParam = 0;
  ASSERT_EQ(event(script::block(e_RGBPacked, 10, 10, front)), SANE_STATUS_GOOD);
  duplexScanParam = 1;
  ASSERT_EQ(event(script::block(e_RGBPacked, 10, 10, back1)), SANE_STATUS_GOOD);
  ASSERT_EQ(event(script::block(e_RGBPacked, 5, 10, back2)), SANE_STATUS_GOOD);
  EXPECT_EQ(script::page_bytes(front_page), front);
  ASSERT_NE(evenImageFile, nullptr);

  // A record is a 20-byte head, 8 bytes for the data length and 4 each for type, rows and width,
  // and then the data. The size is written out as 20 because sizeof may include padding at the end
  // of the struct.
  auto record = [](uint64_t n, uint32_t type, uint32_t rows, uint32_t ppr, const Bytes &data) {
    EvenImageRecord head{n, type, rows, ppr};
    Bytes out(reinterpret_cast<const uint8_t *>(&head),
              reinterpret_cast<const uint8_t *>(&head) + 20);
    out.insert(out.end(), data.begin(), data.end());
    return out;
  };
  // Two records, 20 + 100 and 20 + 50 bytes, make 190 in the order of the events; the front block
  // has left no trace here.
  EXPECT_EQ(script::file_bytes(evenImageFile),
            script::concat(
                {record(100, e_RGBPacked, 10, 10, back1), record(50, e_RGBPacked, 5, 10, back2)}));
  struct stat st;
  ASSERT_EQ(lstat(kEvenImageRawPath, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Scanned pages are private, so only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next sheet's first back-side block starts the file again.
  g_duplex_first = 1;
  ASSERT_EQ(event(script::block(e_RGBPacked, 5, 10, back2)), SANE_STATUS_GOOD);
  EXPECT_EQ(script::file_bytes(evenImageFile), record(50, e_RGBPacked, 5, 10, back2));
}

// A file or link already at a temporary file's name is replaced, never written through.
TEST_F(ScanDataTest, TemporaryFilesNeverFollowALink) {
  const char *victim = "/tmp/victim";
  FILE *v = fopen(victim, "w");
  ASSERT_NE(v, nullptr);
  fputs("keep", v);
  fclose(v);
  for (const std::string &path : {std::string(kEvenImageRawPath), script::jpeg_path(1)}) {
    SCOPED_TRACE(path);
    // symlink() fails if the name exists, so anything left there goes first.
    unlink(path.c_str());
    ASSERT_EQ(symlink(victim, path.c_str()), 0);
  }
  g_duplex = 1;
  page(2, 10, 100);
  duplexScanParam = 1;
  ASSERT_EQ(event(script::block(e_RGBPacked, 10, 10, script::pattern(100, 1))), SANE_STATUS_GOOD);
  g_duplex = 0;
  duplexScanParam = 0;
  // The data is no JPEG, so the event has to fail, but by then the page file has been created at
  // the linked name, which is the step under test.
  EXPECT_EQ(event(script::block(e_JPEG, 10, 10, script::pattern(100, 1))), SANE_STATUS_IO_ERROR);
  struct stat st;
  // lstat() looks at the name itself; stat() would follow a surviving link and report the victim
  // as a regular file.
  ASSERT_EQ(lstat(kEvenImageRawPath, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  v = fopen(victim, "r");
  char text[16] = {};
  ASSERT_NE(fgets(text, sizeof text, v), nullptr);
  fclose(v);
  EXPECT_STREQ(text, "keep");
  unlink(victim);
}

// Gives this process a mount namespace of its own, so that mounting over /tmp touches nothing
// outside it. False without the privilege.
bool own_mount_namespace() {
  // A new namespace starts as a copy whose mounts may still be shared with the old one. Marking
  // them all private keeps later mounts from spreading back.
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A full disk under the side files: the job ends with a status instead of a page built from
// whatever part of the data reached the file.
TEST_F(ScanDataTest, FullDiskEndsTheJobWithAStatus) {
  if (!own_mount_namespace()) GTEST_SKIP() << "needs a mount namespace of its own";
  struct Case {
    const char *what;
    bool duplex;
    uint32_t type;
  };
  for (const Case &c :
       {Case{"simplex JPEG", false, e_JPEG}, Case{"back-side raw records", true, e_RGBPacked},
        Case{"duplex JPEG side", true, e_JPEG}}) {
    SCOPED_TRACE(c.what);
    g_duplex = c.duplex;
    PageFifo *fifo = page(2, 100, 300);
    ASSERT_NE(fifo, nullptr);
    // A 16 KiB file system over /tmp; the page buffer stays open on the one below.
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=16k") != 0) GTEST_SKIP() << "cannot mount";
    duplexScanParam = c.duplex ? 1 : 0;
    Bytes data = c.type == e_JPEG ? script::encode_jpeg(100, 300, 1, 1) : script::pattern(30000, 1);
    // Padded to 30,000 bytes, so that even a well compressed JPEG cannot fit in 16 KiB.
    data.resize(30000, 0);
    EXPECT_EQ(event(script::block(c.type, 300, 100, data)), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(dev_->state, SANE_STATUS_IO_ERROR);
    EXPECT_EQ(fifo->write_pos, 0);
    // The order counts: the side files are closed and removed while their file system is still
    // mounted, and the page is drained after the unmount, as its buffer lies on the one below.
    release_scan_data_files(dev_.get());
    EXPECT_EQ(umount2("/tmp", MNT_DETACH), 0);
    script::drain(dev_.get());
  }
}

TEST_F(ScanDataTest, JpegToRawDecodesTheWholeStream) {
  dev_ = script::make_device(3, 50, 70);
  Bytes jpeg = script::encode_jpeg(50, 70, 3, 4);
  FILE *in = tmpfile();
  FILE *out = tmpfile();
  fwrite(jpeg.data(), 1, jpeg.size(), in);
  // Old output must be replaced, not added to: these 5 bytes may not show up in the result.
  fwrite("stale", 1, 5, out);
  // No image has a size of -1, so the values checked below must have been set by the call.
  int64_t width = -1;
  int64_t height = -1;
  jpegToRaw(dev_.get(), in, out, &width, &height);
  EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
  EXPECT_EQ(width, 50);
  EXPECT_EQ(height, 70);
  EXPECT_EQ(script::file_bytes(out), script::decode_jpeg(jpeg));

  // A stream that is no JPEG: a status, no size.
  FILE *bad = tmpfile();
  Bytes junk = script::pattern(500, 1);
  fwrite(junk.data(), 1, junk.size(), bad);
  // The sizes still hold 50 and 70 from the first call; a failure has to set them to 0 so that a
  // caller does not go on with old ones.
  jpegToRaw(dev_.get(), bad, out, &width, &height);
  EXPECT_EQ(dev_->state, SANE_STATUS_IO_ERROR);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
  fclose(in);
  fclose(out);
  fclose(bad);
}

TEST_F(ScanDataTest, ReleasingTheJobFilesLeavesNoneBehind) {
  dev_ = script::make_device(2, 10, 10);
  g_duplex = 1;
  script::start_page(dev_.get());
  duplexScanParam = 1;
  ASSERT_EQ(event(script::block(e_RGBPacked, 1, 10, script::pattern(10, 1))), SANE_STATUS_GOOD);
  // The event above creates only the raw back-side file, so the three files of the 200 dpi path
  // are made by hand to have all four present.
  dev_->file_300_odd = create_temp_file(kFile300OddPath);
  dev_->file_300_even = create_temp_file(kFile300EvenPath);
  dev_->file_200 = create_temp_file(kFile200Path);
  ASSERT_NE(dev_->file_200, nullptr);
  release_scan_data_files(dev_.get());
  for (const char *path : {kEvenImageRawPath, kFile300OddPath, kFile300EvenPath, kFile200Path}) {
    EXPECT_FALSE(script::exists(path)) << path;
  }
  EXPECT_EQ(evenImageFile, nullptr);
  EXPECT_EQ(dev_->file_300_odd, nullptr);
  EXPECT_EQ(dev_->file_200, nullptr);
}

}  // namespace
