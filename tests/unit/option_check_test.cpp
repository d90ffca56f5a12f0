// sanei_check_value and sanei_constrain_value on every constraint kind.
#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/option_check.h"

namespace {

// Builds option descriptors for each kind of constraint and passes values to the two functions:
// sanei_check_value accepts or rejects a value, sanei_constrain_value may also rewrite it in place
// to an allowed one and report that through info. word_option makes the unconstrained base, which
// range_option and string_option extend. The descriptor's size is in bytes and decides how many
// words of a value are tested.
SANE_Option_Descriptor word_option(SANE_Value_Type type, int size) {
  SANE_Option_Descriptor opt;
  // Clears the members that are not set below, so that none holds a stray pointer.
  memset(&opt, 0, sizeof(opt));
  opt.name = "opt";
  opt.type = type;
  opt.size = size;
  opt.constraint_type = SANE_CONSTRAINT_NONE;
  return opt;
}

SANE_Option_Descriptor range_option(const SANE_Range *range, int size = sizeof(SANE_Word)) {
  SANE_Option_Descriptor opt = word_option(SANE_TYPE_INT, size);
  opt.constraint_type = SANE_CONSTRAINT_RANGE;
  // Only the pointer is stored: the range has to outlive the descriptor.
  opt.constraint.range = range;
  return opt;
}

TEST(CheckValue, RangeWithQuant) {
  // Allowed are 0, 5, 10 and so on to 100; 36 lies in the range but between two steps.
  const SANE_Range range{0, 100, 5};
  SANE_Option_Descriptor opt = range_option(&range);
  struct Case {
    SANE_Word value;
    SANE_Status status;
  } cases[] = {{35, SANE_STATUS_GOOD},      {0, SANE_STATUS_GOOD},    {100, SANE_STATUS_GOOD},
               {36, SANE_STATUS_INVAL},     {101, SANE_STATUS_INVAL}, {-1, SANE_STATUS_INVAL},
               {INT_MIN, SANE_STATUS_INVAL}};
  for (const Case &c : cases) {
    SANE_Word value = c.value;
    EXPECT_EQ(sanei_check_value(&opt, &value), c.status) << c.value;
    // A check leaves the value as it was, also when it rejects it.
    EXPECT_EQ(value, c.value);
  }
}

TEST(CheckValue, RangeTestsEveryWordOfTheValue) {
  // A quant of 0 means no grid: every integer from 0 to 10 passes.
  const SANE_Range range{0, 10, 0};
  SANE_Word good[3] = {0, 5, 10};
  SANE_Word bad_last[3] = {0, 5, 11};
  // 12 bytes are three words, so the 11 at the end of bad_last is reached.
  SANE_Option_Descriptor three = range_option(&range, 12);
  EXPECT_EQ(sanei_check_value(&three, good), SANE_STATUS_GOOD);
  EXPECT_EQ(sanei_check_value(&three, bad_last), SANE_STATUS_INVAL);
  // A size of 1 to 3 bytes holds no word; 0 counts as one word.
  SANE_Option_Descriptor tiny = range_option(&range, 3);
  // bad_last + 2 points at the 11, which is out of range: it passes only because 3 / 4 gives no
  // word to test.
  EXPECT_EQ(sanei_check_value(&tiny, bad_last + 2), SANE_STATUS_GOOD);
  SANE_Option_Descriptor empty = range_option(&range, 0);
  EXPECT_EQ(sanei_check_value(&empty, bad_last + 2), SANE_STATUS_INVAL);
}

TEST(CheckValue, ExtremeRangesStayWellDefined) {
  // The grid arithmetic wraps in 32 bits instead of overflowing.
  const SANE_Range wide{INT_MIN, INT_MAX, 3};
  SANE_Option_Descriptor opt = range_option(&wide);
  SANE_Word on_grid = INT_MIN + 3 * 1000;
  EXPECT_EQ(sanei_check_value(&opt, &on_grid), SANE_STATUS_GOOD);
  SANE_Word off_grid = INT_MIN + 3 * 1000 + 1;
  EXPECT_EQ(sanei_check_value(&opt, &off_grid), SANE_STATUS_INVAL);
  // INT_MAX lies 4294967295 above the minimum, more than a signed 32-bit word holds, and is on the
  // grid as 3 * 1431655765.
  SANE_Word top = INT_MAX;
  SANE_Word info = 0;
  EXPECT_EQ(sanei_constrain_value(&opt, &top, &info), SANE_STATUS_GOOD);
  EXPECT_LE(top, INT_MAX);
  // The exact result is left open; what counts is that a forced value passes the check.
  EXPECT_EQ(sanei_check_value(&opt, &top), SANE_STATUS_GOOD);
}

TEST(ConstrainValue, RangeWithQuant) {
  const SANE_Range range{0, 100, 5};
  SANE_Option_Descriptor opt = range_option(&range);
  struct Case {
    // Values outside the range go to its nearer end, others to the nearest step: 36 is 1 from 35,
    // 38 is 2 from 40.
    SANE_Word value;
    SANE_Word expected;
    bool inexact;
  } cases[] = {{36, 35, true}, {38, 40, true},  {101, 100, true},
               {-7, 0, true},  {35, 35, false}, {100, 100, false}};
  for (const Case &c : cases) {
    SANE_Word value = c.value;
    // Starts with another flag set, to show that the inexact flag is added and does not replace
    // what the caller has.
    SANE_Word info = SANE_INFO_RELOAD_PARAMS;
    EXPECT_EQ(sanei_constrain_value(&opt, &value, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(value, c.expected) << c.value;
    EXPECT_EQ(info, SANE_INFO_RELOAD_PARAMS | (c.inexact ? SANE_INFO_INEXACT : 0)) << c.value;
  }
  // A grid point above max is capped at max.
  const SANE_Range odd{0, 9, 5};
  SANE_Option_Descriptor capped = range_option(&odd);
  struct Capped {
    SANE_Word value;
    SANE_Word expected;
  } capped_cases[] = {{9, 9}, {8, 9}, {6, 5}, {7, 5}};
  for (const Capped &c : capped_cases) {
    SANE_Word value = c.value;
    EXPECT_EQ(sanei_constrain_value(&capped, &value, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(value, c.expected) << c.value;
  }
}

TEST(WordList, CheckAndNearestWord) {
  // The first word is the number of entries, not a value: the list allows 75, 150 and 300.
  const SANE_Word list[] = {3, 75, 150, 300};
  SANE_Option_Descriptor opt = word_option(SANE_TYPE_INT, sizeof(SANE_Word));
  opt.constraint_type = SANE_CONSTRAINT_WORD_LIST;
  opt.constraint.word_list = list;
  // 225 is 75 away from both 150 and 300, and the earlier entry wins. INT_MIN is there because its
  // distance to 75 does not fit a signed 32-bit word.
  struct Case {
    SANE_Word value;
    SANE_Status check;
    SANE_Word constrained;
  } cases[] = {{150, SANE_STATUS_GOOD, 150},    {200, SANE_STATUS_INVAL, 150},
               {250, SANE_STATUS_INVAL, 300},   {225, SANE_STATUS_INVAL, 150},
               {10, SANE_STATUS_INVAL, 75},     {INT_MAX, SANE_STATUS_INVAL, 300},
               {INT_MIN, SANE_STATUS_INVAL, 75}};
  for (const Case &c : cases) {
    SANE_Word value = c.value;
    EXPECT_EQ(sanei_check_value(&opt, &value), c.check) << c.value;
    SANE_Word info = 0;
    EXPECT_EQ(sanei_constrain_value(&opt, &value, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(value, c.constrained) << c.value;
    EXPECT_EQ(info, c.constrained != c.value ? SANE_INFO_INEXACT : 0) << c.value;
  }
  // A list of no entries: the check finds no match, while forcing has nothing to move to and
  // leaves the value alone with a good status.
  const SANE_Word empty[] = {0};
  opt.constraint.word_list = empty;
  SANE_Word value = 5;
  EXPECT_EQ(sanei_check_value(&opt, &value), SANE_STATUS_INVAL);
  EXPECT_EQ(sanei_constrain_value(&opt, &value, nullptr), SANE_STATUS_GOOD);
  EXPECT_EQ(value, 5);
}

SANE_Option_Descriptor string_option(const SANE_String_Const *list) {
  // The size matches the 32-byte buffers that the string tests pass.
  SANE_Option_Descriptor opt = word_option(SANE_TYPE_STRING, 32);
  opt.constraint_type = SANE_CONSTRAINT_STRING_LIST;
  opt.constraint.string_list = list;
  return opt;
}

TEST(StringList, CheckIsExact) {
  const SANE_String_Const list[] = {"Gray", "Color", nullptr};
  SANE_Option_Descriptor opt = string_option(list);
  struct Case {
    const char *value;
    SANE_Status status;
  } cases[] = {{"Gray", SANE_STATUS_GOOD},     {"Color", SANE_STATUS_GOOD},
               {"gray", SANE_STATUS_INVAL},    {"Gra", SANE_STATUS_INVAL},
               {"Grayish", SANE_STATUS_INVAL}, {"", SANE_STATUS_INVAL}};
  for (const Case &c : cases) {
    // A writable copy, because forcing a string writes the full list entry over it; the buffer
    // must hold the longest entry, not just the input.
    char value[32];
    strcpy(value, c.value);
    EXPECT_EQ(sanei_check_value(&opt, value), c.status) << c.value;
  }
}

TEST(StringList, ConstrainCompletesUniquePrefixesIgnoringCase) {
  const SANE_String_Const gray_color[] = {"Gray", "Color", nullptr};
  const SANE_String_Const color_colour[] = {"Color", "Colour", nullptr};
  const SANE_String_Const chinese[] = {"\xe9\xbb\x91\xe7\x99\xbd", "Gray", nullptr};
  // "col" begins both Color and Colour and is refused, while "color" begins only the first and
  // "colou" only the second. A refused text stays as it was. Prefixes are compared by bytes, so
  // one that ends inside a UTF-8 character is completed too.
  struct Case {
    const SANE_String_Const *list;
    const char *value;
    SANE_Status status;
    const char *result;
  } cases[] = {
      {gray_color, "col", SANE_STATUS_GOOD, "Color"},
      {gray_color, "gray", SANE_STATUS_GOOD, "Gray"},
      {gray_color, "COLOR", SANE_STATUS_GOOD, "Color"},
      {gray_color, "Gray", SANE_STATUS_GOOD, "Gray"},
      {gray_color, "x", SANE_STATUS_INVAL, "x"},
      {gray_color, "grays", SANE_STATUS_INVAL, "grays"},
      {color_colour, "col", SANE_STATUS_INVAL, "col"},
      {color_colour, "color", SANE_STATUS_GOOD, "Color"},
      {color_colour, "colou", SANE_STATUS_GOOD, "Colour"},
      {chinese, "\xe9\xbb", SANE_STATUS_GOOD, "\xe9\xbb\x91\xe7\x99\xbd"},
  };
  for (const Case &c : cases) {
    SANE_Option_Descriptor opt = string_option(c.list);
    char value[32];
    strcpy(value, c.value);
    SANE_Word info = 0;
    EXPECT_EQ(sanei_constrain_value(&opt, value, &info), c.status) << c.value;
    EXPECT_STREQ(value, c.result) << c.value;
    // Completing a string is not reported as inexact, unlike moving a number.
    EXPECT_EQ(info, 0) << c.value;
  }
}

TEST(NoConstraint, BooleansMustBeZeroOrOne) {
  SANE_Option_Descriptor two_bools = word_option(SANE_TYPE_BOOL, 2 * sizeof(SANE_Word));
  SANE_Word good[2] = {0, 1};
  SANE_Word bad_second[2] = {1, 2};
  SANE_Word bad_first[2] = {2, 0};
  EXPECT_EQ(sanei_check_value(&two_bools, good), SANE_STATUS_GOOD);
  // The check looks at both words, so the 2 in second place is enough to fail.
  EXPECT_EQ(sanei_check_value(&two_bools, bad_second), SANE_STATUS_INVAL);
  // Forcing tests only the first word.
  EXPECT_EQ(sanei_constrain_value(&two_bools, bad_second, nullptr), SANE_STATUS_GOOD);
  EXPECT_EQ(sanei_constrain_value(&two_bools, bad_first, nullptr), SANE_STATUS_INVAL);
  // A bad boolean is refused, not moved to 0 or 1.
  EXPECT_EQ(bad_first[0], 2);

  SANE_Option_Descriptor integer = word_option(SANE_TYPE_INT, sizeof(SANE_Word));
  SANE_Word any = -12345;
  EXPECT_EQ(sanei_check_value(&integer, &any), SANE_STATUS_GOOD);
  EXPECT_EQ(sanei_constrain_value(&integer, &any, nullptr), SANE_STATUS_GOOD);
  EXPECT_EQ(any, -12345);
}

TEST(UnknownConstraint, EveryValuePasses) {
  SANE_Option_Descriptor opt = word_option(SANE_TYPE_BOOL, sizeof(SANE_Word));
  int unknown = 9;
  // Copied in as bytes, since 9 is no value of the enumeration and a cast to it would not be well
  // defined.
  memcpy(&opt.constraint_type, &unknown, sizeof(unknown));
  // 77 would fail as a boolean without a constraint: that rule is not applied to a constraint kind
  // the functions do not know.
  SANE_Word value = 77;
  SANE_Word info = 0;
  EXPECT_EQ(sanei_check_value(&opt, &value), SANE_STATUS_GOOD);
  EXPECT_EQ(sanei_constrain_value(&opt, &value, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(info, 0);
}

}  // namespace
