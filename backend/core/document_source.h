// Document sources: the ones a device offers (its source capability, the device record's
// source_cap) and the one a job uses (doc_source, where only bits 8-15 carry the source).
#ifndef BACKEND_CORE_DOCUMENT_SOURCE_H
#define BACKEND_CORE_DOCUMENT_SOURCE_H

#include <stdint.h>

// What a model offers besides the flatbed, as source_cap holds it.
enum SourceCapability : int32_t {
  kSourceCapFlatbedOnly = 0,
  kSourceCapFeeder = 1,
  kSourceCapFeederDuplex = 2,
};

constexpr int32_t kDocSourceMask = 0xff00;

// The source bits of doc_source, as the job settings carry them to the scanner.
enum DocumentSource : int32_t {
  kDocFlatbed = 0x100,
  kDocFeeder = 0x200,
  kDocFeederDuplex = 0x400,
};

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
