// sane_strstatus: the English text of every status, and of unknown codes.
#include <limits.h>

#include <string>

#include <gtest/gtest.h>
#include <sane/sane.h>

namespace {

TEST(StatusText, EveryStatusHasItsText) {
  struct Case {
    SANE_Status status;
    const char *text;
  } cases[] = {
      {SANE_STATUS_GOOD, "Success"},
      {SANE_STATUS_UNSUPPORTED, "Operation not supported"},
      {SANE_STATUS_CANCELLED, "Operation was cancelled"},
      {SANE_STATUS_DEVICE_BUSY, "Device busy"},
      {SANE_STATUS_INVAL, "Invalid argument"},
      {SANE_STATUS_EOF, "End of file reached"},
      {SANE_STATUS_JAMMED, "Document feeder jammed"},
      {SANE_STATUS_NO_DOCS, "Document feeder out of documents"},
      {SANE_STATUS_COVER_OPEN, "Scanner cover is open"},
      {SANE_STATUS_IO_ERROR, "Error during device I/O"},
      {SANE_STATUS_NO_MEM, "Out of memory"},
      {SANE_STATUS_ACCESS_DENIED, "Access to resource has been denied"},
  };
  for (const Case &c : cases) EXPECT_STREQ(sane_strstatus(c.status), c.text) << c.status;
}

TEST(StatusText, UnknownCodesShareOneOverwrittenBuffer) {
  for (int code : {12, -1, 1000, INT_MIN, INT_MAX}) {
    EXPECT_EQ(std::string(sane_strstatus(static_cast<SANE_Status>(code))),
              "Unknown SANE status code " + std::to_string(code));
  }
  const char *first = sane_strstatus(static_cast<SANE_Status>(12));
  const char *second = sane_strstatus(static_cast<SANE_Status>(-1));
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "Unknown SANE status code -1");
  // Known texts are constants, untouched by the buffer.
  EXPECT_NE(sane_strstatus(SANE_STATUS_GOOD), first);
}

}  // namespace
