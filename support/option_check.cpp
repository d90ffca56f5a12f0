// Testing and forcing option values against their descriptor's constraint.
#include "support/option_check.h"

#include <stdint.h>
#include <string.h>

namespace {

// A value of `size` bytes holds size/4 words; a size of 0 or less counts as one word.
int word_count(SANE_Int size) { return size <= 0 ? 1 : size / static_cast<int>(sizeof(SANE_Word)); }

// The grid point of v on a range with quant != 0, in wrapping 32-bit arithmetic with the division
// done on unsigned values, so that no input overflows.
SANE_Word range_grid_value(const SANE_Range &range, SANE_Word v) {
  // Adding half a quant before the division rounds to the nearest grid point, with a tie on an
  // even quant going up: min 10, quant 5 and v 18 give offset 10, two steps and 20, while 17 gives
  // offset 9, one step and 15. Callers pass v no lower than min, since a negative offset would
  // wrap to a huge one.
  uint32_t offset = static_cast<uint32_t>(v) - static_cast<uint32_t>(range.min) +
                    static_cast<uint32_t>(range.quant / 2);
  uint32_t steps = offset / static_cast<uint32_t>(range.quant);
  return static_cast<SANE_Word>(static_cast<uint32_t>(range.min) +
                                static_cast<uint32_t>(range.quant) * steps);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive comparison of the first n characters (ASCII letters only, so UTF-8 list
// entries compare byte for byte).
bool prefix_equal_ignoring_case(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    // Both strings end here, so nothing behind their terminators is read. When b alone is shorter,
    // its terminator already differs in the test above.
    if (a[i] == '\0') return true;
  }
  return true;
}

// The constraint kind as a plain integer: descriptors come from C callers, whose enum may hold any
// value, and every unknown kind passes.
int constraint_kind(const SANE_Option_Descriptor &opt) {
  int kind;
  memcpy(&kind, &opt.constraint_type, sizeof(kind));
  return kind;
}

// Computed in 64 bits because two words can lie up to 4294967295 apart, which a 32-bit difference
// cannot hold.
int64_t distance(SANE_Word a, SANE_Word b) {
  int64_t d = static_cast<int64_t>(a) - static_cast<int64_t>(b);
  return d < 0 ? -d : d;
}

}  // namespace

extern "C" SANE_Status sanei_check_value(const SANE_Option_Descriptor *descriptor, void *value) {
  const SANE_Option_Descriptor &opt = *descriptor;
  switch (constraint_kind(opt)) {
    case SANE_CONSTRAINT_RANGE: {
      const SANE_Range &range = *opt.constraint.range;
      const SANE_Word *words = static_cast<const SANE_Word *>(value);
      for (int i = 0; i < word_count(opt.size); ++i) {
        SANE_Word v = words[i];
        // Tested before the grid, because range_grid_value needs a word that is not below min.
        if (v < range.min || v > range.max) return SANE_STATUS_INVAL;
        // A word is on the grid when rounding leaves it alone: with min 0 and quant 5, 12 rounds
        // to 10 and is refused.
        if (range.quant != 0 && range_grid_value(range, v) != v) return SANE_STATUS_INVAL;
      }
      return SANE_STATUS_GOOD;
    }
    case SANE_CONSTRAINT_WORD_LIST: {
      const SANE_Word *list = opt.constraint.word_list;
      SANE_Word v = *static_cast<const SANE_Word *>(value);
      // list[0] is the number of entries and the entries start at index 1, so an empty list
      // refuses every value.
      for (SANE_Word i = 1; i <= list[0]; ++i)
        if (list[i] == v) return SANE_STATUS_GOOD;
      return SANE_STATUS_INVAL;
    }
    case SANE_CONSTRAINT_STRING_LIST: {
      const char *text = static_cast<const char *>(value);
      // The list ends at a null entry. Case counts here, unlike in sanei_constrain_value, which
      // accepts another case and rewrites the text as listed.
      for (const SANE_String_Const *entry = opt.constraint.string_list; *entry != nullptr; ++entry)
        if (strcmp(*entry, text) == 0) return SANE_STATUS_GOOD;
      return SANE_STATUS_INVAL;
    }
    case SANE_CONSTRAINT_NONE:
      if (opt.type == SANE_TYPE_BOOL) {
        const SANE_Word *words = static_cast<const SANE_Word *>(value);
        for (int i = 0; i < word_count(opt.size); ++i)
          if (words[i] != SANE_FALSE && words[i] != SANE_TRUE) return SANE_STATUS_INVAL;
      }
      return SANE_STATUS_GOOD;
  }
  // Reached by constraint kinds the switch does not know.
  return SANE_STATUS_GOOD;
}

extern "C" SANE_Status sanei_constrain_value(const SANE_Option_Descriptor *descriptor, void *value,
                                             SANE_Word *info) {
  const SANE_Option_Descriptor &opt = *descriptor;
  auto mark_inexact = [info] {
    if (info != nullptr) *info |= SANE_INFO_INEXACT;
  };
  switch (constraint_kind(opt)) {
    case SANE_CONSTRAINT_RANGE: {
      const SANE_Range &range = *opt.constraint.range;
      SANE_Word *words = static_cast<SANE_Word *>(value);
      for (int i = 0; i < word_count(opt.size); ++i) {
        // Clamping comes first so that the rounding below starts from a word inside the range.
        if (words[i] < range.min) {
          words[i] = range.min;
          mark_inexact();
        }
        if (words[i] > range.max) {
          words[i] = range.max;
          mark_inexact();
        }
        if (range.quant != 0) {
          SANE_Word grid = range_grid_value(range, words[i]);
          // Rounding up can step past max: with min 0, max 10 and quant 4, 10 becomes 12 and is
          // brought back to 10, so max can result even when it is off the grid.
          if (grid > range.max) grid = range.max;
          if (grid != words[i]) {
            words[i] = grid;
            mark_inexact();
          }
        }
      }
      return SANE_STATUS_GOOD;
    }
    case SANE_CONSTRAINT_WORD_LIST: {
      const SANE_Word *list = opt.constraint.word_list;
      SANE_Word *word = static_cast<SANE_Word *>(value);
      // With no entries there is nothing to move to, so the value stays as it is and passes.
      if (list[0] < 1) return SANE_STATUS_GOOD;
      SANE_Word nearest = list[1];
      // The strict comparison keeps the earlier entry on a tie: for 15 and the entries 10 and 20,
      // 10 stays.
      for (SANE_Word i = 2; i <= list[0]; ++i)
        if (distance(list[i], *word) < distance(nearest, *word)) nearest = list[i];
      if (nearest != *word) {
        *word = nearest;
        mark_inexact();
      }
      return SANE_STATUS_GOOD;
    }
    case SANE_CONSTRAINT_STRING_LIST: {
      char *text = static_cast<char *>(value);
      size_t length = strlen(text);
      const char *candidate = nullptr;
      int candidates = 0;
      for (const SANE_String_Const *entry = opt.constraint.string_list; *entry != nullptr;
           ++entry) {
        // The text may abbreviate an entry, so only its own length is compared; an empty text
        // matches every entry.
        if (!prefix_equal_ignoring_case(text, *entry, length)) continue;
        if (strlen(*entry) == length) {
          // An exact match (ignoring case) wins at once, spelled as listed.
          if (strcmp(text, *entry) != 0) memcpy(text, *entry, length + 1);
          return SANE_STATUS_GOOD;
        }
        // The search goes on after a longer match, since a later entry may still match exactly:
        // "gray" takes "Gray" even when "Gray16" is listed before it.
        candidate = *entry;
        ++candidates;
      }
      // An abbreviation must be unique: "gr" with "Gray" and "Green" is refused, and the text is
      // left unchanged.
      if (candidates != 1) return SANE_STATUS_INVAL;
      memmove(text, candidate, strlen(candidate) + 1);
      return SANE_STATUS_GOOD;
    }
    case SANE_CONSTRAINT_NONE:
      if (opt.type == SANE_TYPE_BOOL) {
        SANE_Word word = *static_cast<const SANE_Word *>(value);
        // A boolean has no nearest value to move to, so anything else is refused rather than
        // changed.
        if (word != SANE_FALSE && word != SANE_TRUE) return SANE_STATUS_INVAL;
      }
      return SANE_STATUS_GOOD;
  }
  return SANE_STATUS_GOOD;
}
