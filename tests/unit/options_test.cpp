// The option table, option control with its info bits, the scan window and the frame parameters.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/api.h"
#include "backend/core/composition.h"
#include "backend/core/document_source.h"
#include "backend/devices/option_lists.h"
#include "backend/devices/options.h"
#include "backend/devices/window.h"
#include "common/test_device.h"

namespace {

using test_device::DevicePtr;
using test_device::entries;
using test_device::front_end_name;
using test_device::FrontEndScope;
using test_device::inquire;
using Strings = std::vector<std::string>;

// Model names by source capability.
constexpr const char kFlatbedOnly[] = "libusb:001:004-QTRX6400N";
// Both feeder models end in the same letters, so the ending alone doesn't tell simplex from
// duplex. The inquiry gives this one kSourceCapFeeder and the next one kSourceCapFeederDuplex.
constexpr const char kFeeder[] = "libusb:001:004-QTRX7700ADN";
constexpr const char kFeederDuplex[] = "libusb:001:004-QTRX8100ADN";

// UTF-8 bytes written out, so that the texts are checked independently of the source's encoding.
constexpr const char kZhGroupTitle[] = "\xe5\x9b\xbe\xe5\x83\x8f\xe8\xae\xbe\xe7\xbd\xae";
// The colon belongs to the title, so the comparison fails if the option table drops it.
constexpr const char kZhThresholdTitle[] = "\xe9\x98\x88\xe5\x80\xbc:";
// This text is used for two things: it is the source name under XSane in Chinese, and it is also
// the first entry of the flatbed's paper list, even when the language is English.
constexpr const char kZhFlatbed[] = "\xe7\xa8\xbf\xe5\x8f\xb0";
// The literal is split around "24" because a hex escape takes in all hex digits that follow it.
// Written in one piece, \x88 and 24 would be read as a single escape too large for a char.
constexpr const char kZhColour[] =
    "\xe5\xbd\xa9\xe8\x89\xb2\xef\xbc\x88"
    "24"
    "\xe4\xbd\x8d\xef\xbc\x89";
constexpr const char kZhFeederDuplex[] =
    "\xe6\x96\x87\xe6\xa1\xa3\xe8\xbf\x9b\xe7\xba\xb8\xe5\x99\xa8 "
    "(\xe8\x87\xaa\xe5\x8a\xa8\xe5\x8f\x8c\xe9\x9d\xa2)";
constexpr const char kZhSourceDesc[] =
    "\xe8\xa6\x81\xe6\x89\xab\xe6\x8f\x8f\xe7\x9a\x84\xe6\x96\x87\xe6\xa1\xa3\xe7\x9a\x84\xe6\x9d"
    "\xa5\xe6\xba\x90";

// Carries both results of a set, so that a test can check the status and the info bits of the same
// call.
struct SetResult {
  SANE_Status status;
  SANE_Int info;
};

// The word is a by-value copy, so anything the call writes back through the pointer stays in here;
// tests read the stored value with get_word. The info starts at zero, so a bit found in the result
// was put there by the call.
SetResult set_word(ScanDevice *dev, int option, SANE_Word word) {
  SetResult r{};
  r.status = sane_xelu_printer_control_option(dev, option, SANE_ACTION_SET_VALUE, &word, &r.info);
  return r;
}

// The control call takes a writable pointer, so the text is copied into a buffer of its own,
// terminator included. That buffer is gone on return, so the option must not keep a pointer into
// it; the mode test checks this by address.
SetResult set_text(ScanDevice *dev, int option, const char *text) {
  std::vector<char> buffer(text, text + strlen(text) + 1);
  SetResult r{};
  r.status =
      sane_xelu_printer_control_option(dev, option, SANE_ACTION_SET_VALUE, buffer.data(), &r.info);
  return r;
}

// The odd start value exposes a get that reports success but writes nothing: -12345 would come
// back, and no test expects it.
SANE_Word get_word(ScanDevice *dev, int option) {
  SANE_Word word = -12345;
  EXPECT_EQ(sane_xelu_printer_control_option(dev, option, SANE_ACTION_GET_VALUE, &word, nullptr),
            SANE_STATUS_GOOD);
  return word;
}

// Reads a string option the way a front end would, with a buffer sized from the descriptor. Eight
// extra bytes filled with 'Z' act as a guard zone behind it. A value longer than the list's
// entries comes back cut, so tests that need the full stored text read dev->val instead.
std::string get_text(ScanDevice *dev, int option) {
  std::vector<char> buffer(static_cast<size_t>(dev->opt[option].size) + 8, 'Z');
  EXPECT_EQ(
      sane_xelu_printer_control_option(dev, option, SANE_ACTION_GET_VALUE, buffer.data(), nullptr),
      SANE_STATUS_GOOD);
  // Nothing is written past the descriptor's size.
  for (size_t i = static_cast<size_t>(dev->opt[option].size); i < buffer.size(); ++i)
    EXPECT_EQ(buffer[i], 'Z');
  // The string ends at the first zero byte, so the get has to terminate even a text it had to cut.
  return std::string(buffer.data());
}

// Checks the state right after the inquiry, before any option is set. Window sizes are in
// hundredths of an inch, cut to whole numbers: 216 mm / 25.4 * 100 gives 850, 210 mm gives 826 and
// 297 mm gives 1169. XSane starts with the A4 width of 210 mm, the other front ends with the full
// 216 mm.
TEST(OptionTable, FreshDeviceUnderEachFrontEndAndLanguage) {
  // The paper index is 1 under XSane because A4 is the second entry of the flatbed's paper list;
  // the other front ends leave it at 0. An empty list of modes means that the modes are not
  // compared for that case.
  struct Case {
    int32_t front_end;
    bool zh;
    const char *device;
    const char *mode;
    Strings modes;
    Strings sources;
    int win_width, win_len;
    SANE_Int corner_cap;
    int paper_index;
    // clang-format off
  } cases[] = {
      {FRONT_END_SIMPLE_SCAN, false, kFeeder, "Color", {"Lineart", "Gray", "Color"},
       {"Flatbed", "Automatic Document Feeder"}, 850, 1169, 5, 0},
      {FRONT_END_SIMPLE_SCAN, true, kFeederDuplex, "Color", {"Lineart", "Gray", "Color"},
       {"Flatbed", "ADF Simplex", "ADF Duplex"}, 850, 1169, 5, 0},
      {FRONT_END_XSANE, false, kFeederDuplex, "Color (24bit)",
       {"BW (1bit)", "Gray (8bit)", "Color (24bit)"},
       {"Flatbed", "Automatic Document Feeder", "Automatic Document Feeder(Duplex)"}, 826, 1169,
       SANE_CAP_INACTIVE, 1},
      {FRONT_END_XSANE, true, kFeederDuplex, kZhColour,
       {"\xe9\xbb\x91\xe7\x99\xbd\xef\xbc\x88" "1" "\xe4\xbd\x8d\xef\xbc\x89",
        "\xe7\x81\xb0\xe5\xba\xa6\xef\xbc\x88" "8" "\xe4\xbd\x8d\xef\xbc\x89", kZhColour},
       {kZhFlatbed, "\xe6\x96\x87\xe6\xa1\xa3\xe8\xbf\x9b\xe7\xba\xb8\xe5\x99\xa8", kZhFeederDuplex},
       826, 1169, SANE_CAP_INACTIVE, 1},
      {FRONT_END_XSANE, true, kFeeder, kZhColour, {},
       {"\xe5\xb9\xb3\xe6\x9d\xbf",
        "\xe8\x87\xaa\xe5\x8a\xa8\xe6\x96\x87\xe6\xa1\xa3\xe4\xbc\xa0\xe9\x80\x81\xe5\x99\xa8"},
       826, 1169, SANE_CAP_INACTIVE, 1},
      {FRONT_END_EFILEAPP, false, kFeederDuplex, "Color", {"Lineart", "Gray", "Color"},
       {"Flatbed", "Automatic Document Feeder", "Automatic Document Feeder(Duplex)"}, 850, 1169, 5,
       0},
      {FRONT_END_OTHERS, true, kFlatbedOnly, "Color", {"Lineart", "Gray", "Color"}, {"Flatbed"},
       850, 1169, 5, 0},
  };
  // clang-format on
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(front_end_name(c.front_end)) + (c.zh ? " zh " : " en ") + c.device);
    // The front end and language are set before the inquiry, because the lists, texts and window
    // found on the new device depend on them.
    FrontEndScope scope(c.front_end, c.zh);
    DevicePtr dev = inquire(c.device);
    const SANE_Option_Descriptor *opt = dev->opt;

    // The first option holds the size of the table, itself included, so valid indexes run from 0
    // to 11.
    EXPECT_EQ(get_word(dev.get(), OPT_NUM_OPTS), 12);
    EXPECT_EQ(get_text(dev.get(), OPT_MODE), c.mode);
    if (!c.modes.empty()) {
      EXPECT_EQ(entries(opt[OPT_MODE].constraint.string_list), c.modes);
    }
    EXPECT_EQ(entries(opt[OPT_SOURCE].constraint.string_list), c.sources);
    // The stored source is the English word even where the list shows translated names, unlike the
    // mode, whose value is the translated entry. It is read from the record, so the descriptor's
    // size can't cut it.
    EXPECT_STREQ(dev->val[OPT_SOURCE].s, "Flatbed");
    EXPECT_STREQ(dev->val[OPT_GEOMETRY].s, "A4");
    EXPECT_EQ(get_word(dev.get(), OPT_RESOLUTION), 300);
    EXPECT_EQ(get_word(dev.get(), OPT_THRESHOLD), 180);
    EXPECT_EQ(dev->doc_source & kDocSourceMask, kDocFlatbed);
    EXPECT_EQ(dev->win_width, c.win_width);
    EXPECT_EQ(dev->win_len, c.win_len);
    EXPECT_EQ(dev->paper_index, c.paper_index);
    for (int corner = OPT_TL_X; corner <= OPT_BR_Y; ++corner)
      EXPECT_EQ(opt[corner].cap, c.corner_cap);
    // A fresh device is in colour mode, where the threshold has no use, so the option starts
    // inactive while keeping its other capability bits.
    EXPECT_EQ(opt[OPT_THRESHOLD].cap, 5 | SANE_CAP_INACTIVE);

    // Each string option is as large as its longest entry plus one.
    for (int option : {OPT_MODE, OPT_SOURCE, OPT_GEOMETRY}) {
      // Sizes count bytes, not characters, which matters for the Chinese entries with three bytes
      // to a character. The extra one is for the terminating zero.
      size_t longest = 0;
      for (const std::string &e : entries(opt[option].constraint.string_list))
        longest = std::max(longest, e.size());
      EXPECT_EQ(opt[option].size, static_cast<SANE_Int>(longest + 1)) << option;
    }

    SANE_Parameters p{};
    ASSERT_EQ(sane_xelu_printer_get_parameters(dev.get(), &p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.format, SANE_FRAME_RGB);
    EXPECT_EQ(p.depth, 8);
    EXPECT_EQ(p.last_frame, SANE_TRUE);
    // The window is in hundredths of an inch and the resolution in dots per inch, hence the
    // division by 100: 850 * 300 / 100 is 2550 pixels, and 1169 gives 3507 lines. Three bytes per
    // pixel make 7650 bytes per line.
    EXPECT_EQ(p.pixels_per_line, c.win_width * 300 / 100);
    EXPECT_EQ(p.lines, c.win_len * 300 / 100);
    EXPECT_EQ(p.bytes_per_line, 3 * p.pixels_per_line);
  }
}

// Compares the fixed part of the table with a fresh English device. The threshold row carries the
// inactive bit because the default mode is colour; a mode set before the loop could change that
// row.
TEST(OptionTable, DescriptorsTextsAndConstraints) {
  FrontEndScope scope(FRONT_END_SIMPLE_SCAN, false);
  DevicePtr dev = inquire(kFeeder);
  struct Case {
    int option;
    const char *name, *title;
    SANE_Value_Type type;
    SANE_Unit unit;
    SANE_Int cap;
    SANE_Constraint_Type constraint;
  } cases[] = {
      {OPT_NUM_OPTS, "", "Number of options", SANE_TYPE_INT, SANE_UNIT_NONE, 4,
       SANE_CONSTRAINT_NONE},
      {OPT_STANDARD_GROUP, "standard", "Standard", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0,
       SANE_CONSTRAINT_NONE},
      {OPT_PREVIEW, "preview", "Preview", SANE_TYPE_BOOL, SANE_UNIT_NONE, 5, SANE_CONSTRAINT_NONE},
      {OPT_RESOLUTION, "resolution", "Scan resolution", SANE_TYPE_INT, SANE_UNIT_DPI, 5,
       SANE_CONSTRAINT_WORD_LIST},
      {OPT_MODE, "mode", "Scan mode", SANE_TYPE_STRING, SANE_UNIT_NONE, 5,
       SANE_CONSTRAINT_STRING_LIST},
      {OPT_THRESHOLD, "threshold", "Threshold", SANE_TYPE_INT, SANE_UNIT_NONE,
       5 | SANE_CAP_INACTIVE, SANE_CONSTRAINT_RANGE},
      {OPT_SOURCE, "source", "Scan source", SANE_TYPE_STRING, SANE_UNIT_NONE, 5,
       SANE_CONSTRAINT_STRING_LIST},
      {OPT_GEOMETRY, "geometry", "Geometry", SANE_TYPE_STRING, SANE_UNIT_NONE, 5,
       SANE_CONSTRAINT_STRING_LIST},
      {OPT_TL_X, "tl-x", "Top-left x", SANE_TYPE_FIXED, SANE_UNIT_MM, 5, SANE_CONSTRAINT_RANGE},
      {OPT_TL_Y, "tl-y", "Top-left y", SANE_TYPE_FIXED, SANE_UNIT_MM, 5, SANE_CONSTRAINT_RANGE},
      {OPT_BR_X, "br-x", "Bottom-right x", SANE_TYPE_FIXED, SANE_UNIT_MM, 5, SANE_CONSTRAINT_RANGE},
      {OPT_BR_Y, "br-y", "Bottom-right y", SANE_TYPE_FIXED, SANE_UNIT_MM, 5, SANE_CONSTRAINT_RANGE},
  };
  for (const Case &c : cases) {
    const SANE_Option_Descriptor *d = sane_xelu_printer_get_option_descriptor(dev.get(), c.option);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, c.name);
    EXPECT_STREQ(d->title, c.title);
    EXPECT_EQ(d->type, c.type);
    EXPECT_EQ(d->unit, c.unit);
    EXPECT_EQ(d->cap, c.cap) << c.name;
    EXPECT_EQ(d->constraint_type, c.constraint) << c.name;
    // Options that are not strings report the size of one word, and so does the group. String
    // sizes depend on the longest list entry and are left out here.
    if (c.type != SANE_TYPE_STRING) {
      EXPECT_EQ(d->size, 4);
    }
  }
  const SANE_Option_Descriptor *opt = dev->opt;
  // These checks compare addresses, not contents. The resolution and corner descriptors point into
  // the device record itself, so a byte copy of the record would still refer to the original's
  // list and ranges. The threshold range is shared and lies outside the record.
  EXPECT_EQ(opt[OPT_RESOLUTION].constraint.word_list, dev->dpi_list);
  EXPECT_EQ(opt[OPT_THRESHOLD].constraint.range, &threshold_range);
  EXPECT_EQ(threshold_range.min, 1);
  EXPECT_EQ(threshold_range.max, 255);
  EXPECT_EQ(opt[OPT_TL_X].constraint.range, &dev->x_range);
  EXPECT_EQ(opt[OPT_BR_Y].constraint.range, &dev->y_range);
  EXPECT_EQ(dev->x_range.max, SANE_FIX(216));
  EXPECT_EQ(dev->x_range.quant, SANE_FIX(1));
  EXPECT_EQ(dev->y_range.max, SANE_FIX(297));
  // The first entry stays Chinese although the language here is English. The longest entry, "Full
  // size", has 9 bytes, which gives the size of 10 below.
  EXPECT_EQ(entries(opt[OPT_GEOMETRY].constraint.string_list),
            (Strings{kZhFlatbed, "A4", "A5", "JIS B5", "Letter", "Full size"}));
  EXPECT_EQ(opt[OPT_GEOMETRY].size, 10);
  // A SANE word list starts with the number of its values, here 6. The closing 0 lies behind the
  // counted values and is not offered as a resolution.
  EXPECT_EQ(std::vector<SANE_Word>(dev->dpi_list, dev->dpi_list + 8),
            (std::vector<SANE_Word>{6, 75, 150, 200, 300, 600, 1200, 0}));

  EXPECT_EQ(sane_xelu_printer_get_option_descriptor(dev.get(), 12), nullptr);
  EXPECT_EQ(sane_xelu_printer_get_option_descriptor(dev.get(), -1), nullptr);
  SANE_Word word = 0;
  SANE_Int info = 77;
  EXPECT_EQ(sane_xelu_printer_control_option(dev.get(), 12, SANE_ACTION_GET_VALUE, &word, &info),
            SANE_STATUS_INVAL);
  EXPECT_EQ(sane_xelu_printer_control_option(dev.get(), -1, SANE_ACTION_SET_VALUE, &word, &info),
            SANE_STATUS_INVAL);
  EXPECT_EQ(info, 77);  // an index outside the table touches nothing
}

// Translation is partial, and this test pins down which texts take part. The group, threshold and
// geometry titles and the mode description are Chinese under both front ends.
TEST(OptionTable, ChineseTextsFollowTheLanguageAndFrontEnd) {
  for (int32_t front_end : {FRONT_END_SIMPLE_SCAN, FRONT_END_XSANE}) {
    SCOPED_TRACE(front_end_name(front_end));
    FrontEndScope scope(front_end, true);
    DevicePtr dev = inquire(kFeeder);
    const SANE_Option_Descriptor *opt = dev->opt;
    EXPECT_STREQ(opt[OPT_STANDARD_GROUP].title, kZhGroupTitle);
    EXPECT_STREQ(opt[OPT_THRESHOLD].title, kZhThresholdTitle);
    EXPECT_STREQ(opt[OPT_GEOMETRY].title, "\xe5\x8e\x9f\xe5\xa7\x8b\xe5\xa4\xa7\xe5\xb0\x8f:");
    EXPECT_STREQ(opt[OPT_MODE].desc,
                 "\xe6\x89\xab\xe6\x8f\x8f\xe4\xbd\x9c\xe4\xb8\x9a\xe7\x9a\x84"
                 "\xe6\xb7\xb1\xe5\xba\xa6");
    // The resolution title stays English. So does the option name, which is an identifier that
    // front ends look options up by and not a text for display.
    EXPECT_STREQ(opt[OPT_RESOLUTION].title, "Scan resolution");
    EXPECT_STREQ(opt[OPT_MODE].name, "mode");
    // The source description is translated under XSane only; Simple Scan gets the English one even
    // when the language is Chinese.
    EXPECT_STREQ(opt[OPT_SOURCE].desc,
                 front_end == FRONT_END_XSANE
                     ? kZhSourceDesc
                     : "Selects the scan source (such as a document-feeder).");
  }
}

TEST(OptionTable, ChineseXsaneFlatbedOnlyListsItsOwnNameButKeepsFlatbedValue) {
  FrontEndScope scope(FRONT_END_XSANE, true);
  DevicePtr dev = inquire(kFlatbedOnly);
  EXPECT_EQ(entries(dev->opt[OPT_SOURCE].constraint.string_list), (Strings{kZhFlatbed}));
  // The single entry has 6 bytes, plus one for the terminator. The stored value "Flatbed" would
  // need 8, so a get returns its first 6 characters, while the document source is still the
  // flatbed.
  EXPECT_EQ(dev->opt[OPT_SOURCE].size, 7);
  EXPECT_EQ(dev->doc_source & kDocSourceMask, kDocFlatbed);
  EXPECT_EQ(get_text(dev.get(), OPT_SOURCE), "Flatbe");  // cut inside the descriptor's size
}

// EXPECT_EQ on char pointers compares addresses, so this shows that the result is the list's own
// entry and not a copy. Case is ignored but the whole text must match: "Colour" does not match
// "Color" and falls back to the first entry. A list without entries gives null.
TEST(StringMatch, ReturnsTheListsOwnEntryOrTheFirst) {
  const SANE_String_Const list[] = {"Lineart", "Gray", "Color", nullptr};
  const SANE_String_Const empty[] = {nullptr};
  EXPECT_EQ(string_match(list, "gRAY"), list[1]);
  EXPECT_EQ(string_match(list, "Color"), list[2]);
  EXPECT_EQ(string_match(list, "Colour"), list[0]);
  EXPECT_EQ(string_match(list, ""), list[0]);
  EXPECT_EQ(string_match(empty, "Gray"), nullptr);
}

// An unknown text is not refused: the first list entry is stored, the status stays good and
// SANE_INFO_INEXACT tells of the change. "Gray" under XSane is such a case, as the entry there is
// "Gray (8bit)". Setting "COLOR" on a device already in colour leaves the frame as it was, so
// SANE_INFO_RELOAD_PARAMS is absent.
TEST(OptionControl, ModeSetsStoreTheListEntryAndReport) {
  struct Case {
    int32_t front_end;
    const char *text;
    const char *stored;
    SANE_Int info;
    int composition;
    bool threshold_active;
  } cases[] = {
      {FRONT_END_SIMPLE_SCAN, "gray", "Gray", SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS, 2,
       false},
      {FRONT_END_SIMPLE_SCAN, "Colour", "Lineart",
       SANE_INFO_INEXACT | SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS, 1, true},
      {FRONT_END_SIMPLE_SCAN, "COLOR", "Color", SANE_INFO_RELOAD_OPTIONS, 3, false},
      {FRONT_END_XSANE, "gray (8BIT)", "Gray (8bit)",
       SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS, 2, false},
      {FRONT_END_XSANE, "Gray", "BW (1bit)",
       SANE_INFO_INEXACT | SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS, 1, true},
      {FRONT_END_OTHERS, "lineart", "Lineart", SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS,
       1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(front_end_name(c.front_end)) + " " + c.text);
    FrontEndScope scope(c.front_end, false);
    DevicePtr dev = inquire(kFeeder);
    const SetResult r = set_text(dev.get(), OPT_MODE, c.text);
    EXPECT_EQ(r.status, SANE_STATUS_GOOD);
    EXPECT_EQ(r.info, c.info);
    EXPECT_EQ(get_text(dev.get(), OPT_MODE), c.stored);
    // Both sides are addresses: the value must point at the entry in the option's list. A pointer
    // to the caller's text would dangle once set_text returns.
    EXPECT_EQ(dev->val[OPT_MODE].s,
              string_match(dev->opt[OPT_MODE].constraint.string_list, c.stored));
    EXPECT_EQ(dev->composition, c.composition);
    // The threshold is usable in line art mode only, so the inactive bit must be cleared there and
    // set for gray and colour.
    EXPECT_EQ((dev->opt[OPT_THRESHOLD].cap & SANE_CAP_INACTIVE) == 0, c.threshold_active);
  }
}

// The option keeps the number it was given, while the scan uses the highest supported step not
// above it: 599 scans at 300, not 600. Values below the lowest step, zero and negative ones
// included, scan at 75. The top is 1200 on the flatbed and 600 on both feeder sources.
TEST(OptionControl, ResolutionIsStoredAsSetAndScannedAtASupportedStep) {
  struct Case {
    const char *source;
    SANE_Word value;
    int32_t resolution;
  } cases[] = {
      {"Flatbed", 1000, 600},     {"Flatbed", 1200, 1200},    {"Flatbed", 5000, 1200},
      {"Flatbed", 100, 75},       {"Flatbed", 0, 75},         {"Flatbed", -300, 75},
      {"Flatbed", 150, 150},      {"Flatbed", 299, 200},      {"Flatbed", 599, 300},
      {"ADF Simplex", 1000, 600}, {"ADF Simplex", 1200, 600}, {"ADF Duplex", 1200, 600},
      {"ADF Duplex", 100, 75},
  };
  FrontEndScope scope(FRONT_END_SIMPLE_SCAN, false);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.value));
    DevicePtr dev = inquire(kFeederDuplex);
    // Guards the case itself: an unmatched source name would fall back to the flatbed, and the
    // feeder rows would then test the wrong limits.
    ASSERT_EQ(set_text(dev.get(), OPT_SOURCE, c.source).info & SANE_INFO_INEXACT, 0);
    const SetResult r = set_word(dev.get(), OPT_RESOLUTION, c.value);
    EXPECT_EQ(r.status, SANE_STATUS_GOOD);
    EXPECT_EQ(r.info & SANE_INFO_INEXACT, 0);  // the value itself is kept
    EXPECT_EQ(get_word(dev.get(), OPT_RESOLUTION), c.value);
    EXPECT_EQ(dev->resolution, c.resolution);
    EXPECT_EQ(dev->para.pixels_per_line, dev->win_width * c.resolution / 100);
    // The device starts at 300, so a reload of the parameters is reported just when the scanned
    // step moves away from it. A value of 599 reports none, because it still scans at 300.
    EXPECT_EQ((r.info & SANE_INFO_RELOAD_PARAMS) != 0, c.resolution != 300);
  }
}

// The source match follows the same rule as the mode: case is ignored, and an unknown name such as
// "Feeder" selects the first entry, the flatbed. The choice also rewrites the resolution list and
// the upper limit of the y range.
TEST(OptionControl, SourceChoosesTheResolutionListAndDocumentSource) {
  struct Case {
    const char *text;
    const char *stored;
    int32_t doc_source;
    std::vector<SANE_Word> dpis;
  } cases[] = {
      {"adf simplex", "ADF Simplex", kDocFeeder, {5, 75, 150, 200, 300, 600, 0}},
      {"ADF Duplex", "ADF Duplex", kDocFeederDuplex, {4, 75, 150, 200, 300, 0}},
      {"Flatbed", "Flatbed", kDocFlatbed, {6, 75, 150, 200, 300, 600, 1200, 0}},
      {"Feeder", "Flatbed", kDocFlatbed, {6, 75, 150, 200, 300, 600, 1200, 0}},
  };
  FrontEndScope scope(FRONT_END_SIMPLE_SCAN, false);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    DevicePtr dev = inquire(kFeederDuplex);
    dev->doc_source = 0x12345;  // bits outside 8-15 are kept
    set_text(dev.get(), OPT_SOURCE, c.text);
    EXPECT_EQ(get_text(dev.get(), OPT_SOURCE), c.stored);
    // Of 0x12345, the 0x10000 above and the 0x45 below the source byte survive, while the 0x23
    // between them is replaced by the new source.
    EXPECT_EQ(dev->doc_source, 0x10000 | c.doc_source | 0x45);
    EXPECT_EQ(std::vector<SANE_Word>(dev->dpi_list, dev->dpi_list + c.dpis.size()), c.dpis);
    // Feeder pages may be 356 mm long, the flatbed ends at 297 mm.
    EXPECT_EQ(dev->y_range.max, SANE_FIX(c.doc_source == kDocFlatbed ? 297 : 356));
  }
}

// The named values of the device record are the ones the inquiry and the options store.
TEST(NamedValues, SourceCapabilityOfEachModelKindAndItsSourceList) {
  struct Case {
    const char *name;
    int32_t capability;
    Strings sources;
  } cases[] = {
      {kFlatbedOnly, kSourceCapFlatbedOnly, {"Flatbed"}},
      {kFeeder, kSourceCapFeeder, {"Flatbed", "Automatic Document Feeder"}},
      {kFeederDuplex, kSourceCapFeederDuplex, {"Flatbed", "ADF Simplex", "ADF Duplex"}},
  };
  FrontEndScope scope(FRONT_END_SIMPLE_SCAN, false);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DevicePtr dev = inquire(c.name);
    EXPECT_EQ(dev->source_cap, c.capability);
    EXPECT_EQ(entries(get_source_list(c.capability)), c.sources);
  }
}

TEST(NamedValues, ModeAndSourceStoreTheirCompositionAndDocumentSource) {
  FrontEndScope scope(FRONT_END_SIMPLE_SCAN, false);
  const struct {
    const char *mode;
    int32_t composition;
    SANE_Frame format;
    int depth;
  } modes[] = {
      {"Lineart", kLineartComposition, SANE_FRAME_GRAY, 1},
      {"Gray", kGrayComposition, SANE_FRAME_GRAY, 8},
      {"Color", kColourComposition, SANE_FRAME_RGB, 8},
  };
  for (const auto &m : modes) {
    SCOPED_TRACE(m.mode);
    DevicePtr dev = inquire(kFeederDuplex);
    set_text(dev.get(), OPT_MODE, m.mode);
    EXPECT_EQ(dev->composition, m.composition);
    EXPECT_EQ(dev->para.format, m.format);
    EXPECT_EQ(dev->para.depth, m.depth);
  }
  // Duplex counts as a feeder source too, so is_feeder_source alone does not mean single-sided.
  const struct {
    const char *source;
    int32_t doc_source;
    bool feeder, duplex;
  } sources[] = {
      {"Flatbed", kDocFlatbed, false, false},
      {"ADF Simplex", kDocFeeder, true, false},
      {"ADF Duplex", kDocFeederDuplex, true, true},
  };
  for (const auto &d : sources) {
    SCOPED_TRACE(d.source);
    DevicePtr dev = inquire(kFeederDuplex);
    set_text(dev.get(), OPT_SOURCE, d.source);
    EXPECT_EQ(dev->doc_source & kDocSourceMask, d.doc_source);
    EXPECT_EQ(is_feeder_source(dev->doc_source), d.feeder);
    EXPECT_EQ(is_duplex_source(dev->doc_source), d.duplex);
  }
}

// A corner is first clamped to its range, then the pair is put in order by swapping. With tl-x at
// 150, setting br-x to 100 leaves tl-x at 100 and br-x at 150. That reports SANE_INFO_INEXACT, as
// br-x is not the value set, and SANE_INFO_RELOAD_OPTIONS, as the other corner changed as well.
TEST(OptionControl, CornersAreClampedAndOrdered) {
  struct Step {
    int option;
    double mm;
  };
  struct Case {
    const char *label;
    const char *source;
    std::vector<Step> before;
    Step set;
    SANE_Int info;
    double tl_x, tl_y, br_x, br_y;
    // clang-format off
  } cases[] = {
      {"tl-x above the range", "Flatbed", {}, {OPT_TL_X, 250}, SANE_INFO_INEXACT | SANE_INFO_RELOAD_PARAMS,
       216, 0, 216, 297},
      {"br-y above the flatbed", "Flatbed", {}, {OPT_BR_Y, 300}, SANE_INFO_INEXACT, 0, 0, 216, 297},
      {"br-y on the feeder", "ADF Simplex", {}, {OPT_BR_Y, 300}, SANE_INFO_RELOAD_PARAMS, 0, 0, 216,
       300},
      {"tl-y below the range", "Flatbed", {}, {OPT_TL_Y, -5}, SANE_INFO_INEXACT, 0, 0, 216, 297},
      {"br-x below tl-x", "Flatbed", {{OPT_TL_X, 150}}, {OPT_BR_X, 100},
       SANE_INFO_INEXACT | SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS, 100, 0, 150, 297},
      // The window keeps its length, only its offset moves: the parameters stay.
      {"tl-y above br-y", "Flatbed", {{OPT_BR_Y, 100}}, {OPT_TL_Y, 200},
       SANE_INFO_INEXACT | SANE_INFO_RELOAD_OPTIONS, 0, 100, 216, 200},
  };
  // clang-format on
  FrontEndScope scope(FRONT_END_SIMPLE_SCAN, false);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    DevicePtr dev = inquire(kFeederDuplex);
    // The source comes before the corners because it sets the y range: 300 mm is cut to 297 on the
    // flatbed but kept on the feeder.
    set_text(dev.get(), OPT_SOURCE, c.source);
    for (const Step &s : c.before) set_word(dev.get(), s.option, SANE_FIX(s.mm));
    const SetResult r = set_word(dev.get(), c.set.option, SANE_FIX(c.set.mm));
    EXPECT_EQ(r.info, c.info);
    EXPECT_EQ(get_word(dev.get(), OPT_TL_X), SANE_FIX(c.tl_x));
    EXPECT_EQ(get_word(dev.get(), OPT_TL_Y), SANE_FIX(c.tl_y));
    EXPECT_EQ(get_word(dev.get(), OPT_BR_X), SANE_FIX(c.br_x));
    EXPECT_EQ(get_word(dev.get(), OPT_BR_Y), SANE_FIX(c.br_y));
    EXPECT_EQ(dev->win_off_x, static_cast<int>(c.tl_x / 25.4 * 100));
    EXPECT_EQ(dev->win_off_y, static_cast<int>(c.tl_y / 25.4 * 100));
    // The width is converted from the difference in millimetres, not taken from two converted
    // corners. From 100 to 150 mm this gives 196, while subtracting the cut offsets, 590 - 393,
    // would give 197.
    EXPECT_EQ(dev->win_width, static_cast<int>((c.br_x - c.tl_x) / 25.4 * 100));
    EXPECT_EQ(dev->win_len, static_cast<int>((c.br_y - c.tl_y) / 25.4 * 100));
  }
}

// A corner that was valid for the old source can lie outside the range of the new one, so a source
// change has to clamp the stored corners again. Here 356 mm, a window length of 1401, shrinks to
// 297 mm and 1169, and the info bits tell the front end to read options and parameters again.
TEST(OptionControl, LeavingTheFeederClampsTheLongerPage) {
  FrontEndScope scope(FRONT_END_SIMPLE_SCAN, false);
  DevicePtr dev = inquire(kFeeder);
  set_text(dev.get(), OPT_SOURCE, "Automatic Document Feeder");
  EXPECT_EQ(set_word(dev.get(), OPT_BR_Y, SANE_FIX(356)).info & SANE_INFO_INEXACT, 0);
  EXPECT_EQ(dev->win_len, 1401);
  const SetResult r = set_text(dev.get(), OPT_SOURCE, "Flatbed");
  EXPECT_NE(r.info & SANE_INFO_RELOAD_OPTIONS, 0);
  EXPECT_NE(r.info & SANE_INFO_RELOAD_PARAMS, 0);
  EXPECT_EQ(get_word(dev.get(), OPT_BR_Y), SANE_FIX(297));
  EXPECT_EQ(dev->win_len, 1169);
}

// Letter comes out as 849 by 1099 and not 850 by 1100, because SANE_FIX cuts 215.9 and 279.4 to
// slightly smaller fixed-point numbers and the conversion to hundredths of an inch then cuts
// again. Where a paper size has no effect, the corners keep the full 216 by 297 mm.
TEST(OptionControl, PaperSizesApplyUnderXsaneAndEFileAppOnly) {
  struct Case {
    int32_t front_end;
    const char *source;
    const char *paper;
    SANE_Fixed br_x, br_y;
    int win_width, win_len;
  } cases[] = {
      {FRONT_END_XSANE, "Flatbed", "letter", SANE_FIX(215.9), SANE_FIX(279.4), 849, 1099},
      {FRONT_END_XSANE, "Flatbed", "A5", SANE_FIX(148), SANE_FIX(210), 582, 826},
      {FRONT_END_XSANE, "Automatic Document Feeder(Duplex)", "Legal", SANE_FIX(216), SANE_FIX(356),
       850, 1401},
      {FRONT_END_XSANE, "Automatic Document Feeder", "Folio", SANE_FIX(216), SANE_FIX(330), 850,
       1299},
      {FRONT_END_SIMPLE_SCAN, "Flatbed", "Letter", SANE_FIX(216), SANE_FIX(297), 850, 1169},
      {FRONT_END_OTHERS, "Flatbed", "A5", SANE_FIX(216), SANE_FIX(297), 850, 1169},
      // Under EFileApp the paper index stays 0: the feeder always scans A4, the flatbed keeps
      // its corners.
      {FRONT_END_EFILEAPP, "Flatbed", "Letter", SANE_FIX(216), SANE_FIX(297), 850, 1169},
      {FRONT_END_EFILEAPP, "Automatic Document Feeder", "Legal", SANE_FIX(210), SANE_FIX(297), 826,
       1169},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(front_end_name(c.front_end)) + " " + c.source + " " + c.paper);
    FrontEndScope scope(c.front_end, false);
    DevicePtr dev = inquire(kFeederDuplex);
    // The source is set first because the paper list depends on it: Legal and Folio are on the
    // feeder's list but not on the flatbed's.
    set_text(dev.get(), OPT_SOURCE, c.source);
    set_text(dev.get(), OPT_GEOMETRY, c.paper);
    EXPECT_EQ(get_word(dev.get(), OPT_TL_X), 0);
    EXPECT_EQ(get_word(dev.get(), OPT_TL_Y), 0);
    EXPECT_EQ(get_word(dev.get(), OPT_BR_X), c.br_x);
    EXPECT_EQ(get_word(dev.get(), OPT_BR_Y), c.br_y);
    EXPECT_EQ(dev->win_width, c.win_width);
    EXPECT_EQ(dev->win_len, c.win_len);
  }
}

// One device goes through all four corners, so the page must be put back after each set and not
// just the first. The 40 mm never stays as given, hence SANE_INFO_INEXACT every time, and the
// window remains 826 by 1169.
TEST(OptionControl, EFileAppFeederScansA4WhateverTheCorners) {
  FrontEndScope scope(FRONT_END_EFILEAPP, false);
  DevicePtr dev = inquire(kFeeder);
  set_text(dev.get(), OPT_SOURCE, "Automatic Document Feeder");
  for (int option : {OPT_TL_X, OPT_TL_Y, OPT_BR_X, OPT_BR_Y}) {
    const SetResult r = set_word(dev.get(), option, SANE_FIX(40));
    EXPECT_NE(r.info & SANE_INFO_INEXACT, 0) << option;
    EXPECT_EQ(dev->win_width, 826);
    EXPECT_EQ(dev->win_len, 1169);
  }
}

TEST(OptionControl, XsaneFollowsTheSourcesPaperList) {
  FrontEndScope scope(FRONT_END_XSANE, false);
  DevicePtr dev = inquire(kFeeder);
  set_text(dev.get(), OPT_GEOMETRY, "Full size");
  // The index is the position in the current paper list: "Full size" is the sixth entry for the
  // flatbed. The feeder's list starts with A4, so the same paper can have a different index after
  // a source change.
  EXPECT_EQ(dev->paper_index, 5);
  const SetResult r = set_text(dev.get(), OPT_SOURCE, "Automatic Document Feeder");
  EXPECT_NE(r.info & SANE_INFO_RELOAD_OPTIONS, 0);  // the paper list changed
  EXPECT_EQ(entries(dev->opt[OPT_GEOMETRY].constraint.string_list),
            (Strings{"A4", "A5", "JIS B5", "Letter", "Legal", "Folio"}));
  EXPECT_EQ(dev->opt[OPT_GEOMETRY].size, 7);
  // "Full size" is not on the feeder's list: the value stays (read back cut to the list's size),
  // the first paper (A4) is scanned.
  EXPECT_STREQ(dev->val[OPT_GEOMETRY].s, "Full size");
  // The longest feeder entries, such as "Letter", have 6 bytes, so the size is 7 and a get returns
  // 6 characters of the longer stored value.
  EXPECT_EQ(get_text(dev.get(), OPT_GEOMETRY), "Full s");
  EXPECT_EQ(dev->paper_index, 0);
  EXPECT_EQ(dev->win_width, 826);
  // The comparison is with the whole capability word: under XSane the corners lose their other
  // bits too, unlike the inactive threshold, which keeps them.
  for (int corner = OPT_TL_X; corner <= OPT_BR_Y; ++corner)
    EXPECT_EQ(dev->opt[corner].cap, SANE_CAP_INACTIVE);
}

// Pixels and lines are cut, but line art bytes are rounded up so that the last pixels have room.
// At 75 dpi, 850 * 75 / 100 gives 637 pixels, which need 80 bytes at one bit each; at 600 dpi,
// 5100 pixels need 638. Gray takes one byte per pixel and colour three.
TEST(FrameParameters, FollowCompositionAndResolution) {
  struct Case {
    const char *mode;
    SANE_Word resolution;
    SANE_Frame format;
    int depth, pixels, lines, bytes;
  } cases[] = {
      {"Lineart", 75, SANE_FRAME_GRAY, 1, 637, 876, 80},
      {"Gray", 75, SANE_FRAME_GRAY, 8, 637, 876, 637},
      {"Color", 75, SANE_FRAME_RGB, 8, 637, 876, 1911},
      {"Color", 300, SANE_FRAME_RGB, 8, 2550, 3507, 7650},
      {"Lineart", 600, SANE_FRAME_GRAY, 1, 5100, 7014, 638},
  };
  FrontEndScope scope(FRONT_END_SIMPLE_SCAN, false);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.resolution));
    DevicePtr dev = inquire(kFeeder);
    set_text(dev.get(), OPT_MODE, c.mode);
    set_word(dev.get(), OPT_RESOLUTION, c.resolution);
    SANE_Parameters p{};
    ASSERT_EQ(sane_xelu_printer_get_parameters(dev.get(), &p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.format, c.format);
    EXPECT_EQ(p.depth, c.depth);
    EXPECT_EQ(p.pixels_per_line, c.pixels);
    EXPECT_EQ(p.lines, c.lines);
    EXPECT_EQ(p.bytes_per_line, c.bytes);
    EXPECT_EQ(p.last_frame, SANE_TRUE);
  }
}

TEST(FrameParameters, AreCopiedAsLastComputed) {
  FrontEndScope scope(FRONT_END_SIMPLE_SCAN, false);
  DevicePtr dev = inquire(kFeeder);
  EXPECT_EQ(sane_xelu_printer_get_parameters(dev.get(), nullptr), SANE_STATUS_INVAL);
  // Changing the window by hand leaves the stored parameters at 2550 pixels until set_parameters
  // runs; then 100 * 300 / 100 gives 300. Code that alters the window directly must therefore call
  // set_parameters before the frame is read.
  dev->win_width = 100;  // nothing is recomputed by the call
  SANE_Parameters p{};
  ASSERT_EQ(sane_xelu_printer_get_parameters(dev.get(), &p), SANE_STATUS_GOOD);
  EXPECT_EQ(p.pixels_per_line, 2550);
  set_parameters(dev.get());
  ASSERT_EQ(sane_xelu_printer_get_parameters(dev.get(), &p), SANE_STATUS_GOOD);
  EXPECT_EQ(p.pixels_per_line, 300);
}

// Neither action is treated as an error: the status is good, the word passed in is ignored and the
// info is reset from 99 to 0. This differs from an index outside the table, which fails and leaves
// the info alone. The 7 lies outside the named SANE actions, hence the cast.
TEST(OptionControl, AutomaticAndUnknownActionsChangeNothing) {
  FrontEndScope scope(FRONT_END_SIMPLE_SCAN, false);
  DevicePtr dev = inquire(kFeeder);
  const OptionValue before = dev->val[OPT_RESOLUTION];
  for (int action : {static_cast<int>(SANE_ACTION_SET_AUTO), 7}) {
    SANE_Word word = 1200;
    SANE_Int info = 99;
    EXPECT_EQ(sane_xelu_printer_control_option(dev.get(), OPT_RESOLUTION,
                                               static_cast<SANE_Action>(action), &word, &info),
              SANE_STATUS_GOOD);
    EXPECT_EQ(info, 0);
    EXPECT_EQ(dev->val[OPT_RESOLUTION].w, before.w);
    EXPECT_EQ(dev->resolution, 300);
  }
}

// The threshold's range of 1 to 255 is advice to the front end: 999 is stored and used as given,
// without SANE_INFO_INEXACT. Corners are the contrast, as they are clamped. Setting the preview
// reports nothing to reload.
TEST(OptionControl, WordsAreStoredUncheckedAndAGetNeedsABuffer) {
  FrontEndScope scope(FRONT_END_SIMPLE_SCAN, false);
  DevicePtr dev = inquire(kFeeder);
  EXPECT_EQ(set_word(dev.get(), OPT_THRESHOLD, 999).info & SANE_INFO_INEXACT, 0);
  EXPECT_EQ(get_word(dev.get(), OPT_THRESHOLD), 999);
  EXPECT_EQ(dev->threshold, 999);
  EXPECT_EQ(set_word(dev.get(), OPT_PREVIEW, SANE_TRUE).info, 0);
  EXPECT_EQ(get_word(dev.get(), OPT_PREVIEW), SANE_TRUE);
  // A null value is refused for both get and set, and the failed set leaves the mode at its
  // default. The info pointer may be null, as the get helpers above pass it that way and succeed.
  EXPECT_EQ(sane_xelu_printer_control_option(dev.get(), OPT_MODE, SANE_ACTION_GET_VALUE, nullptr,
                                             nullptr),
            SANE_STATUS_INVAL);
  EXPECT_EQ(sane_xelu_printer_control_option(dev.get(), OPT_MODE, SANE_ACTION_SET_VALUE, nullptr,
                                             nullptr),
            SANE_STATUS_INVAL);
  EXPECT_EQ(get_text(dev.get(), OPT_MODE), "Color");
}

}  // namespace
