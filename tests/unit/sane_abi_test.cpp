// The header's records must match the SANE standard's layout, so that a front end compiled against
// the standard agrees with the library.
#include <stddef.h>

#include <gtest/gtest.h>
#include <sane/sane.h>

namespace {

constexpr size_t P = sizeof(void *);

static_assert(sizeof(SANE_Word) == 4 && sizeof(SANE_Fixed) == 4 && sizeof(SANE_Bool) == 4);
static_assert(sizeof(SANE_Status) == 4 && sizeof(SANE_Value_Type) == 4 && sizeof(SANE_Unit) == 4);
static_assert(sizeof(SANE_Constraint_Type) == 4 && sizeof(SANE_Action) == 4 && sizeof(SANE_Frame) == 4);

static_assert(sizeof(SANE_Device) == 4 * P);
static_assert(offsetof(SANE_Device, name) == 0 && offsetof(SANE_Device, vendor) == P &&
              offsetof(SANE_Device, model) == 2 * P && offsetof(SANE_Device, type) == 3 * P);

static_assert(sizeof(SANE_Range) == 12 && offsetof(SANE_Range, max) == 4 &&
              offsetof(SANE_Range, quant) == 8);

static_assert(offsetof(SANE_Option_Descriptor, name) == 0);
static_assert(offsetof(SANE_Option_Descriptor, title) == P);
static_assert(offsetof(SANE_Option_Descriptor, desc) == 2 * P);
static_assert(offsetof(SANE_Option_Descriptor, type) == 3 * P);
static_assert(offsetof(SANE_Option_Descriptor, unit) == 3 * P + 4);
static_assert(offsetof(SANE_Option_Descriptor, size) == 3 * P + 8);
static_assert(offsetof(SANE_Option_Descriptor, cap) == 3 * P + 12);
static_assert(offsetof(SANE_Option_Descriptor, constraint_type) == 3 * P + 16);
static_assert(offsetof(SANE_Option_Descriptor, constraint) == ((3 * P + 20 + P - 1) / P) * P);
static_assert(sizeof(SANE_Option_Descriptor) == ((3 * P + 20 + P - 1) / P) * P + P);

static_assert(sizeof(SANE_Parameters) == 24 && offsetof(SANE_Parameters, last_frame) == 4 &&
              offsetof(SANE_Parameters, bytes_per_line) == 8 &&
              offsetof(SANE_Parameters, pixels_per_line) == 12 &&
              offsetof(SANE_Parameters, lines) == 16 && offsetof(SANE_Parameters, depth) == 20);

TEST(SaneAbi, ValuesMatchTheStandard) {
  EXPECT_EQ(SANE_VERSION_CODE(1, 0, 17), 0x01000011);
  EXPECT_EQ(SANE_FIX(1.5), 98304);
  EXPECT_DOUBLE_EQ(SANE_UNFIX(98304), 1.5);
  EXPECT_EQ(SANE_STATUS_ACCESS_DENIED, 11);
  EXPECT_EQ(SANE_TYPE_GROUP, 5);
  EXPECT_EQ(SANE_UNIT_MICROSECOND, 6);
  EXPECT_EQ(SANE_CONSTRAINT_STRING_LIST, 3);
  EXPECT_EQ(SANE_ACTION_SET_AUTO, 2);
  EXPECT_EQ(SANE_FRAME_BLUE, 4);
  EXPECT_EQ(SANE_CAP_ADVANCED, 64);
  EXPECT_EQ(SANE_INFO_RELOAD_PARAMS, 4);
  EXPECT_EQ(SANE_MAX_USERNAME_LEN, 128);
  EXPECT_EQ(SANE_MAX_PASSWORD_LEN, 128);
}

}  // namespace
