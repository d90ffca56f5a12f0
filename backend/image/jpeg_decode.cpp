// The libjpeg decode of one image in bands of rows: libjpeg's errors and fatal warnings jump back
// here instead of ending the process, and the image's size, scans and memory are bounded.
#include "backend/image/jpeg_decode.h"

#include <limits.h>
#include <setjmp.h>
#include <string.h>

#include <jpeglib.h>

// After jpeglib.h: the warning codes jerror.h declares follow the configuration jpeglib.h reads.
#include <jerror.h>

#include "backend/core/debug.h"
#include "backend/image/jpeg_memory.h"

namespace {

// libjpeg's own error_exit ends the process; this one jumps back into decode_jpeg_bands.
struct JumpingErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  // While rows are still due, running out of data loses rows: that warning is fatal then.
  bool rows_pending;
};

void report_message(j_common_ptr cinfo, const char *what) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  DBG(1, "%s: libjpeg %s: %s\n", "decode_jpeg_bands", what, text);
}

void jump_on_error(j_common_ptr cinfo) {
  auto *err = reinterpret_cast<JumpingErrorManager *>(cinfo->err);
  report_message(cinfo, "error");
  longjmp(err->jump, 1);
}

// Counts the input scans while libjpeg absorbs a multi-scan image: each scan costs a pass over
// the whole buffered image, so their number is bounded.
struct ScanCounter {
  jpeg_progress_mgr pub;
  JumpingErrorManager *err;
  int max_scans;
};

void count_scans(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto *counter = reinterpret_cast<ScanCounter *>(cinfo->progress);
  const int scans = reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number;
  if (counter->max_scans > 0 && scans > counter->max_scans) {
    DBG(1, "%s: image of more than %d scans refused\n", "decode_jpeg_bands", counter->max_scans);
    longjmp(counter->err->jump, 1);
  }
}

// Warnings after which libjpeg goes on with made-up coefficients: the entropy-coded data was cut
// short by a marker, held a code that decodes to nothing, or lost its restart sequence. Others
// (extraneous bytes before a marker, an unknown JFIF revision) leave the pixels as sent.
bool image_data_lost(int msg_code) {
  switch (msg_code) {
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC: return true;
    default: return false;
  }
}

void emit_message(j_common_ptr cinfo, int msg_level) {
  auto *err = reinterpret_cast<JumpingErrorManager *>(cinfo->err);
  if (msg_level >= 0) return;  // trace messages
  const int code = cinfo->err->msg_code;
  if ((err->rows_pending && code == JWRN_JPEG_EOF) || image_data_lost(code)) {
    report_message(cinfo, "error");
    longjmp(err->jump, 1);
  }
  report_message(cinfo, "warning");
}

// libjpeg's buffers of an image of `width` x `height` pixels: its edges taken in whole blocks of
// the largest sampling (4 x 8 pixels), as libjpeg sizes its coefficient arrays.
uint64_t memory_for(uint32_t width, uint32_t height, const JpegLimits &limits) {
  constexpr uint64_t kBlock = 32;
  const uint64_t w = (uint64_t{width} + kBlock - 1) / kBlock * kBlock;
  const uint64_t h = (uint64_t{height} + kBlock - 1) / kBlock * kBlock;
  return w * h * limits.memory_per_pixel + limits.memory_slack;
}

void set_memory_bound(jpeg_decompress_struct &cinfo, uint64_t bytes) {
  cinfo.mem->max_memory_to_use =
      bytes < static_cast<uint64_t>(LONG_MAX) ? static_cast<long>(bytes) : LONG_MAX;
}

}  // namespace

SANE_Status decode_jpeg_bands(FILE *stream, JpegBandSink &sink, uint32_t band_rows,
                              const JpegLimits &limits) {
  if (stream == nullptr || band_rows == 0) return SANE_STATUS_INVAL;
  jpeg_decompress_struct cinfo;
  JumpingErrorManager err;
  ScanCounter scans;
  JpegMemoryClearing memory;
  memset(&cinfo, 0, sizeof cinfo);
  memset(&err, 0, sizeof err);
  memset(&scans, 0, sizeof scans);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jump_on_error;
  err.pub.emit_message = emit_message;
  scans.pub.progress_monitor = count_scans;
  scans.err = &err;
  scans.max_scans = limits.max_scans;
  // Only libjpeg's C frames lie between here and a longjmp: the sink runs between library calls.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return SANE_STATUS_IO_ERROR;
  }
  jpeg_create_decompress(&cinfo);
  if (limits.clear_memory) memory.attach(&cinfo);
  // Without a backing store, an image whose buffers pass this bound fails with a libjpeg error.
  // Until the header tells the image's size, the slack alone.
  if (limits.memory_per_pixel > 0) set_memory_bound(cinfo, limits.memory_slack);
  cinfo.progress = &scans.pub;
  jpeg_stdio_src(&cinfo, stream);
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.image_width > limits.max_width || cinfo.image_height > limits.max_height) {
    DBG(1, "%s: image of %u x %u pixels refused, at most %u x %u expected\n", "decode_jpeg_bands",
        cinfo.image_width, cinfo.image_height, limits.max_width, limits.max_height);
    jpeg_destroy_decompress(&cinfo);
    return SANE_STATUS_IO_ERROR;
  }
  if (limits.memory_per_pixel > 0)
    set_memory_bound(cinfo, memory_for(cinfo.image_width, cinfo.image_height, limits));
  err.rows_pending = true;
  jpeg_start_decompress(&cinfo);

  JpegImageInfo info;
  info.image_width = cinfo.image_width;
  info.image_height = cinfo.image_height;
  info.output_width = cinfo.output_width;
  info.output_height = cinfo.output_height;
  info.components = cinfo.output_components;
  info.row_stride =
      static_cast<size_t>(cinfo.output_width) * static_cast<size_t>(cinfo.output_components);
  unsigned char *band = sink.begin(info, band_rows);
  if (band == nullptr) {
    jpeg_destroy_decompress(&cinfo);
    return SANE_STATUS_NO_MEM;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    if (limits.cancel != nullptr && limits.cancel->load() != 0) {
      DBG(4, "%s: cancelled after %u rows\n", "decode_jpeg_bands", cinfo.output_scanline);
      jpeg_destroy_decompress(&cinfo);
      return SANE_STATUS_CANCELLED;
    }
    uint32_t due = cinfo.output_height - cinfo.output_scanline;
    uint32_t rows = due < band_rows ? due : band_rows;
    for (uint32_t r = 0; r < rows; ++r) {
      // Rows are decoded straight into the band: no copy per row.
      JSAMPROW target = band + r * info.row_stride;
      if (jpeg_read_scanlines(&cinfo, &target, 1) != 1) {
        // The stdio source never suspends; no row means the stream cannot go on.
        jpeg_destroy_decompress(&cinfo);
        return SANE_STATUS_IO_ERROR;
      }
    }
    sink.band(band, rows);
  }
  err.rows_pending = false;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return SANE_STATUS_GOOD;
}
