// The document source of a job, as the device record's doc_source holds it: only bits 8-15 carry
// the source.
#ifndef BACKEND_CORE_DOCUMENT_SOURCE_H
#define BACKEND_CORE_DOCUMENT_SOURCE_H

#include <stdint.h>

constexpr int32_t kDocSourceMask = 0xff00;
constexpr int32_t kDocFlatbed = 0x100;
constexpr int32_t kDocFeeder = 0x200;
constexpr int32_t kDocFeederDuplex = 0x400;

// Whether the document source bits of doc_source name a feeder (simplex or duplex).
constexpr bool is_feeder_source(int32_t doc_source) {
  const int32_t source = doc_source & kDocSourceMask;
  return source == kDocFeeder || source == kDocFeederDuplex;
}

// Whether they name the duplex feeder.
constexpr bool is_duplex_source(int32_t doc_source) {
  return (doc_source & kDocSourceMask) == kDocFeederDuplex;
}

#endif
