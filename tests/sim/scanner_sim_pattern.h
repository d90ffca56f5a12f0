// The page image the simulated scanner sends, shared with the tests that check the frames.
// Only the values 0 and 255 are used: the tone curve maps both to themselves under any gamma,
// so the frame bytes can be predicted exactly from the pattern and the white margins.
#ifndef TESTS_SIM_SCANNER_SIM_PATTERN_H
#define TESTS_SIM_SCANNER_SIM_PATTERN_H

#include <stdint.h>

namespace scanner_sim {

// Bands of 64 rows inverted in a rhythm of the page number, so that pages of equal parity
// (the fronts of two sheets) still differ; band edges stay on 8-row block edges.
inline int sheet_mark(int page, int y) { return (y / 64) % (page + 1) == 0 ? 1 : 0; }

// Channel 0 red, 1 green, 2 blue of pixel (x, y) on page `page` (1-based).
inline uint8_t colour_value(int page, int x, int y, int channel) {
  switch (channel) {
    case 0: return ((x / 8 + y / 8 + page + sheet_mark(page, y)) & 1) ? 255 : 0;
    case 1: return ((x / 16) & 1) ? 255 : 0;
    default: return (((y / 16) + page) & 1) ? 255 : 0;
  }
}

inline uint8_t gray_value(int page, int x, int y) {
  return ((x / 8 + y / 4 + page + sheet_mark(page, y)) & 1) ? 255 : 0;
}

// The gray image of an exact JPEG page: flat 8x8 blocks, which JPEG at quality 100 keeps intact.
inline uint8_t block_gray_value(int page, int x, int y) {
  return ((x / 8 + y / 8 + page + sheet_mark(page, y)) & 1) ? 255 : 0;
}

// A pseudo-random 0 or 255 for channel `channel` of pixel (x, y): a page without repeats.
inline uint8_t noise_value(int page, int x, int y, int channel) {
  uint32_t h = static_cast<uint32_t>(page) * 0x9E3779B1u ^ static_cast<uint32_t>(x) * 0x85EBCA77u ^
               static_cast<uint32_t>(y) * 0xC2B2AE3Du ^
               static_cast<uint32_t>(channel) * 0x27D4EB2Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return (h & 1) != 0 ? 255 : 0;
}

}  // namespace scanner_sim

#endif
