// The current sheet of a job and its side files.
#include "backend/data/sheet.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "backend/core/temp_names.h"
#include "backend/pages/temp_file.h"

extern "C" {
int32_t duplexScanParam = 0;
int32_t g_duplex_first = 0;
int32_t g_jpeg_duplex = 0;
int32_t g_jpeg_ppr = 0;
FILE *oddImageFile = nullptr;
FILE *evenImageFile = nullptr;
}

namespace {

// Paths of the files behind oddImageFile and evenImageFile (empty while closed), so that they can
// be removed after use and when a job ends early.
char g_odd_path[64];
char g_even_path[64];

// Only a file the stream holds goes: a name whose creation failed is not the job's.
void close_and_remove(ScanDevice *dev, FILE **stream, char *path) {
  discard_temp_file(dev, stream, path);
  path[0] = '\0';
}

}  // namespace

void jpeg_page_path(int32_t page_no, char out[64]) {
  snprintf(out, 64, "%s%d%s", kPageFilePrefix, page_no, kJpegPageSuffix);
}

void discard_side_file(ScanDevice *dev, SheetSide side) {
  if (side == SheetSide::kFront)
    close_and_remove(dev, &oddImageFile, g_odd_path);
  else
    close_and_remove(dev, &evenImageFile, g_even_path);
}

void discard_sheet_files(ScanDevice *dev) {
  discard_side_file(dev, SheetSide::kFront);
  discard_side_file(dev, SheetSide::kBack);
}

bool open_side_file(ScanDevice *dev, SheetSide side, const char *path) {
  FILE **stream = side == SheetSide::kFront ? &oddImageFile : &evenImageFile;
  char *name = side == SheetSide::kFront ? g_odd_path : g_even_path;
  discard_side_file(dev, side);  // whatever an earlier sheet left on this side
  snprintf(name, sizeof g_odd_path, "%s", path);
  *stream = create_temp_file(dev, path);
  // Whatever blocked the creation is not the job's file: no name is kept for it.
  if (*stream == nullptr) name[0] = '\0';
  return *stream != nullptr;
}

uint64_t side_bytes(FILE *stream) {
  if (stream == nullptr) return 0;
  fflush(stream);
  struct stat st;
  return fstat(fileno(stream), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool side_has_data(FILE *stream) { return side_bytes(stream) > 0; }

bool back_side_raw_pending() {
  return evenImageFile != nullptr && strcmp(g_even_path, kEvenImageRawPath) == 0;
}
