// The clearing lines of a secure model's data path, in order: every buffer and temporary file a
// sheet uses goes with its lines at its own moment (the 200 dpi path's block, chunk, band and
// feed buffers and its 300 and 200 dpi files; the 300 dpi duplex replay and the white fill).
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/document_source.h"
#include "backend/core/model_table.h"
#include "backend/core/temp_names.h"
#include "backend/data/duplex.h"
#include "backend/data/resize_200.h"
#include "backend/data/scan_data.h"
#include "backend/pages/secure.h"
#include "common/scan_data_script.h"
#include "unit/scan_data_fixture.h"

using script::Bytes;

namespace {

constexpr int kBlock = 2097152;  // the block, replay and feed buffers
constexpr int kChunk = 16384;    // a JPEG event's chunk
constexpr int kBand = 30 * 128;  // a decoded band of 30-pixel gray rows

// A clearing line as "<what> <size> <operation>": what is a file's path, or "memory".
std::vector<std::string> g_lines;
void note(const char *line, const char *path, const void *, int32_t size) {
  const char *op = strstr(line, "操作=");
  g_lines.push_back(std::string(path != nullptr ? path : "memory") + " " + std::to_string(size) +
                    " " + (op != nullptr ? op + strlen("操作=") : ""));
}

// The three lines of a buffer of `size` bytes, or of a file of `size` bytes.
std::vector<std::string> memory(int size) {
  const std::string s = "memory " + std::to_string(size) + " ";
  return {s + "写1", s + "写0", s + "清除内存"};
}
// A file is overwritten in whole blocks: the first pass finds its length, the second one block.
std::vector<std::string> file(const std::string &path, int size) {
  const std::string first = path + " " + std::to_string(size) + " ";
  const std::string after = path + " " + std::to_string(kBlock) + " ";
  return {first + "写1", after + "写0", after + "删除文件"};
}
std::vector<std::string> lines(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

int secure_row() {
  for (int i = 0; i < kModelRowCount; ++i)
    if (printerInfoMap[i].model_type >= kSecureModelType) return i;
  return -1;
}

class DataPathClearing : public script::ScanDataFixture {
 protected:
  void SetUp() override {
    ScanDataFixture::SetUp();
    g_lines.clear();
    set_clearing_observer(note);
  }
  void TearDown() override {
    set_clearing_observer(nullptr);
    ScanDataFixture::TearDown();
  }
  // A secure duplex feeder job at `resolution` (the 200 dpi frame is measured at 200 dpi).
  void device(int composition, int pixels_per_line, int lines, int resolution) {
    dev_ = script::make_device(composition, pixels_per_line, lines);
    dev_->resolution = resolution;
    script::set_window_for_frame(dev_.get(), pixels_per_line, lines);
    dev_->model_index = secure_row();
    ASSERT_GE(dev_->model_index, 0);
    dev_->secure_mode = 1;
    dev_->doc_source = kDocFeederDuplex;
    g_duplex = 1;
  }
  // The page start of the sheet: its front page, and for 200 dpi the 300 dpi files of both sides.
  void start_sheet() {
    ASSERT_NE(script::start_page(dev_.get()), nullptr);
    if (dev_->resolution == 200) {
      dev_->file_300_odd = create_temp_file(kFile300OddPath);
      dev_->file_300_even = create_temp_file(kFile300EvenPath);
      dev_->height_odd = dev_->width_odd = dev_->height_even = dev_->width_even = 0;
    }
  }
  void data(int side, uint32_t type, uint32_t rows, uint32_t ppr, const Bytes &bytes) {
    duplexScanParam = side;
    Bytes event = script::block(type, rows, ppr, bytes);
    script::reset(event);
    const auto handle = dev_->resolution == 200 ? handle_scan_data_300_to_200 : handle_scan_data;
    ASSERT_EQ(handle(dev_.get(), static_cast<uint32_t>(event.size())), SANE_STATUS_GOOD);
  }
  // The end of the sheet as the scan job thread has it.
  void end_sheet() {
    script::reset();
    if (dev_->resolution == 200) {
      handle_end_page_300_to_200(dev_.get());
      return;
    }
    if (g_jpeg_duplex) duplex_decode_front(dev_.get());
    fill_missing_bytes(dev_.get());
    complete_page(dev_.get());
    duplex_back_page(dev_.get());
  }
};

TEST_F(DataPathClearing, RawSheetAt200Dpi) {
  device(2, 20, 20, 200);
  start_sheet();
  data(0, e_RGBPacked, 30, 30, script::pattern(900, 1));
  data(1, e_RGBPacked, 30, 30, script::pattern(900, 2));
  end_sheet();
  EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
  EXPECT_EQ(g_lines, lines({memory(kBlock), memory(kBlock), file(kFile300OddPath, 900),
                            file(kFile300EvenPath, 900), file(kFile200Path, 400), memory(kBlock)}));
}

TEST_F(DataPathClearing, JpegSheetAt200Dpi) {
  device(2, 20, 20, 200);
  start_sheet();
  const Bytes front = script::encode_jpeg(30, 30, 1, 1);
  const Bytes back = script::encode_jpeg(30, 30, 1, 2);
  data(0, e_JPEG, 30, 30, front);
  data(1, e_JPEG, 30, 30, back);
  end_sheet();
  EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
  EXPECT_EQ(g_lines, lines({memory(kChunk), memory(kChunk), memory(kBand),
                            file(script::jpeg_path(1), static_cast<int>(front.size())),
                            file(kFile300OddPath, 900), memory(kBand),
                            file(script::jpeg_path(2), static_cast<int>(back.size())),
                            file(kFile300EvenPath, 900), file(kFile200Path, 400), memory(kBlock)}));
}

// A back side that cannot be decoded: the feed buffer goes first, then the job's files.
TEST_F(DataPathClearing, UndecodableBackSideAt200Dpi) {
  device(2, 20, 20, 200);
  start_sheet();
  const Bytes front = script::encode_jpeg(30, 30, 1, 1);
  const Bytes good_back = script::encode_jpeg(30, 30, 1, 2);
  const Bytes back(good_back.begin(), good_back.begin() + static_cast<long>(good_back.size() / 3));
  data(0, e_JPEG, 30, 30, front);
  data(1, e_JPEG, 30, 30, back);
  end_sheet();
  EXPECT_EQ(dev_->state, SANE_STATUS_IO_ERROR);
  EXPECT_EQ(script::commands_sent(e_UnlockScanner), 1u);
  // The back side's decode fails before a band buffer is taken for it.
  EXPECT_EQ(g_lines, lines({memory(kChunk), memory(kChunk), memory(kBand),
                            file(script::jpeg_path(1), static_cast<int>(front.size())),
                            file(kFile300OddPath, 900),
                            file(script::jpeg_path(2), static_cast<int>(back.size())),
                            memory(kBlock), file(kFile300EvenPath, 0), file(kFile200Path, 400)}));
}

// At 300 dpi the back side's records are replayed through one buffer, and each page's missing
// rows are filled white from another.
TEST_F(DataPathClearing, RawSheetAt300Dpi) {
  device(2, 10, 30, 300);
  start_sheet();
  data(1, e_RGBPacked, 6, 10, script::pattern(60, 2));
  data(0, e_RGBPacked, 10, 10, script::pattern(100, 1));
  end_sheet();
  EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
  const int records = 20 + 60;  // one record head and its block
  EXPECT_EQ(g_lines, lines({memory(kBlock), memory(kBlock), memory(200), memory(kBlock),
                            file(kEvenImageRawPath, records), memory(240)}));
}

// The white fill is written from one piece of at most 1 MiB, however large; its lines name the
// whole fill once, as one buffer of the fill's size would.
TEST_F(DataPathClearing, WhiteFillIsAuditedWithItsWholeSize) {
  struct Case {
    int pixels_per_line, lines;
  } cases[] = {{100, 10}, {1000, 1049}, {1000, 3500}};
  for (const Case &c : cases) {
    dev_ = script::make_device(2, c.pixels_per_line, c.lines);
    dev_->model_index = secure_row();
    dev_->secure_mode = 1;
    g_lines.clear();
    ASSERT_NE(script::start_page(dev_.get()), nullptr);
    fill_missing_bytes(dev_.get());
    complete_page(dev_.get());
    EXPECT_EQ(dev_->total_size_from_scanner, dev_->page_size);
    EXPECT_EQ(g_lines, memory(dev_->page_size)) << dev_->page_size;
    script::drain(dev_.get());
  }
}

}  // namespace
