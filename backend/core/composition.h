// The composition of a scan, as the device record's composition holds it: the mode's position in
// the mode list, plus one.
#ifndef BACKEND_CORE_COMPOSITION_H
#define BACKEND_CORE_COMPOSITION_H

#include <stdint.h>

enum Composition : int32_t {
  kLineartComposition = 1,
  kGrayComposition = 2,
  kColourComposition = 3,
};

#endif
