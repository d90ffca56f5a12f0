// The header's types must have the SANE standard's layout, so that a front end compiled against
// the standard agrees with the library: the scalar types, int-sized enumerations, and each record
// laid out by the C rules from its fields in the standard's order and types.
#include <stddef.h>

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <sane/sane.h>

namespace {

// A field as the header has it beside the type the standard gives it.
struct Field {
  const char *name;
  size_t offset;  // in the header
  size_t size;    // in the header
  size_t standard_size;
  size_t standard_align;
};

struct Record {
  const char *name;
  size_t size;   // in the header
  size_t align;  // in the header
  std::vector<Field> fields;
};

// Kept by hand: the formatter would move the stringised names to column 0.
// clang-format off
#define FIELD(record, field, standard_type)                                            \
  Field{#field, offsetof(record, field), sizeof(record::field), sizeof(standard_type), \
        alignof(standard_type)}
#define RECORD(record, ...) Record{#record, sizeof(record), alignof(record), {__VA_ARGS__}}
// clang-format on

// The constraint: a union of three pointers.
union StandardConstraint {
  const char *const *string_list;
  const int *word_list;
  const void *range;
};

const std::vector<Record> &records() {
  static const std::vector<Record> table = {
      RECORD(SANE_Device, FIELD(SANE_Device, name, const char *),
             FIELD(SANE_Device, vendor, const char *), FIELD(SANE_Device, model, const char *),
             FIELD(SANE_Device, type, const char *)),
      RECORD(SANE_Range, FIELD(SANE_Range, min, int), FIELD(SANE_Range, max, int),
             FIELD(SANE_Range, quant, int)),
      RECORD(SANE_Option_Descriptor, FIELD(SANE_Option_Descriptor, name, const char *),
             FIELD(SANE_Option_Descriptor, title, const char *),
             FIELD(SANE_Option_Descriptor, desc, const char *),
             FIELD(SANE_Option_Descriptor, type, int), FIELD(SANE_Option_Descriptor, unit, int),
             FIELD(SANE_Option_Descriptor, size, int), FIELD(SANE_Option_Descriptor, cap, int),
             FIELD(SANE_Option_Descriptor, constraint_type, int),
             FIELD(SANE_Option_Descriptor, constraint, StandardConstraint)),
      RECORD(SANE_Parameters, FIELD(SANE_Parameters, format, int),
             FIELD(SANE_Parameters, last_frame, int), FIELD(SANE_Parameters, bytes_per_line, int),
             FIELD(SANE_Parameters, pixels_per_line, int), FIELD(SANE_Parameters, lines, int),
             FIELD(SANE_Parameters, depth, int)),
  };
  return table;
}

#undef FIELD
#undef RECORD

size_t round_up(size_t n, size_t align) { return (n + align - 1) / align * align; }

TEST(SaneAbi, RecordsAreLaidOutFromTheStandardsFieldsInOrder) {
  for (const Record &record : records()) {
    SCOPED_TRACE(record.name);
    size_t end = 0, align = 1;
    for (const Field &field : record.fields) {
      const size_t expected = round_up(end, field.standard_align);
      EXPECT_EQ(field.offset, expected) << field.name;
      EXPECT_EQ(field.size, field.standard_size) << field.name;
      end = expected + field.standard_size;
      if (field.standard_align > align) align = field.standard_align;
    }
    EXPECT_EQ(record.align, align);
    EXPECT_EQ(record.size, round_up(end, align));
  }
}

TEST(SaneAbi, TheConstraintsMembersShareOnePointer) {
  const size_t at = offsetof(SANE_Option_Descriptor, constraint);
  EXPECT_EQ(offsetof(SANE_Option_Descriptor, constraint.string_list), at);
  EXPECT_EQ(offsetof(SANE_Option_Descriptor, constraint.word_list), at);
  EXPECT_EQ(offsetof(SANE_Option_Descriptor, constraint.range), at);
  EXPECT_TRUE((std::is_same<decltype(SANE_Option_Descriptor::constraint.string_list),
                            const SANE_String_Const *>::value));
  EXPECT_TRUE((std::is_same<decltype(SANE_Option_Descriptor::constraint.word_list),
                            const SANE_Word *>::value));
  EXPECT_TRUE((
      std::is_same<decltype(SANE_Option_Descriptor::constraint.range), const SANE_Range *>::value));
}

TEST(SaneAbi, ScalarTypesAreTheStandards) {
  EXPECT_TRUE((std::is_same<SANE_Byte, unsigned char>::value));
  EXPECT_TRUE((std::is_same<SANE_Word, int>::value));
  EXPECT_TRUE((std::is_same<SANE_Int, int>::value));
  EXPECT_TRUE((std::is_same<SANE_Bool, int>::value));
  EXPECT_TRUE((std::is_same<SANE_Fixed, int>::value));
  EXPECT_EQ(sizeof(SANE_Word), 4u);
  EXPECT_TRUE((std::is_same<SANE_Char, char>::value));
  EXPECT_TRUE((std::is_same<SANE_String, char *>::value));
  EXPECT_TRUE((std::is_same<SANE_String_Const, const char *>::value));
  EXPECT_TRUE((std::is_same<SANE_Handle, void *>::value));
  EXPECT_TRUE((std::is_same<SANE_Auth_Callback,
                            void (*)(SANE_String_Const, SANE_Char *, SANE_Char *)>::value));
}

TEST(SaneAbi, EnumerationsAreIntSized) {
  const struct {
    const char *name;
    size_t size, align;
  } enums[] = {
      {"SANE_Status", sizeof(SANE_Status), alignof(SANE_Status)},
      {"SANE_Value_Type", sizeof(SANE_Value_Type), alignof(SANE_Value_Type)},
      {"SANE_Unit", sizeof(SANE_Unit), alignof(SANE_Unit)},
      {"SANE_Constraint_Type", sizeof(SANE_Constraint_Type), alignof(SANE_Constraint_Type)},
      {"SANE_Action", sizeof(SANE_Action), alignof(SANE_Action)},
      {"SANE_Frame", sizeof(SANE_Frame), alignof(SANE_Frame)},
  };
  for (const auto &e : enums) {
    EXPECT_EQ(e.size, sizeof(int)) << e.name;
    EXPECT_EQ(e.align, alignof(int)) << e.name;
  }
}

// The two word layouts: the version code's fields and 16 fraction bits of fixed point; and the
// sizes of the name and password buffers a front end hands the authorisation callback.
TEST(SaneAbi, WordLayoutsAndBufferSizes) {
  EXPECT_EQ(SANE_VERSION_CODE(1, 0, 17), 0x01000011);
  EXPECT_EQ(SANE_FIX(1.5), 98304);
  EXPECT_DOUBLE_EQ(SANE_UNFIX(98304), 1.5);
  EXPECT_EQ(SANE_MAX_USERNAME_LEN, 128);
  EXPECT_EQ(SANE_MAX_PASSWORD_LEN, 128);
}

}  // namespace
