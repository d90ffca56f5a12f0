/*
 * Remembers the memory libjpeg allocates for one decompressor and clears it just before libjpeg
 * frees it. Attaching saves libjpeg's table of memory methods and puts wrappers in their place;
 * the allocating wrappers call the saved method, then note what it returned. The two releasing
 * wrappers clear the noted memory of one pool or of all pools before passing the call on. The
 * wrappers find their object through `client_data`, so it must stay set and the object must
 * outlive the decompressor.
 */
#include "backend/image/jpeg_memory.h"

#include <stdint.h>

#include <algorithm>
#include <new>

#include <jerror.h>

#include "backend/pages/secure.h"

namespace {

// Rows of one chunk lie one after the other, each rounded up to libjpeg's alignment.
constexpr uintptr_t kRowSlack = 64;

}  // namespace

// Needs a `cinfo` already set up by jpeg_create_decompress, which fills `mem`. Methods not
// replaced here, such as access_virt_barray, stay libjpeg's own.
void JpegMemoryClearing::attach(j_decompress_ptr cinfo) {
  // Copied before the pointers change; otherwise each wrapper would end up calling itself.
  original_ = *cinfo->mem;
  cinfo->client_data = this;
  cinfo->mem->alloc_small = alloc_small;
  cinfo->mem->alloc_large = alloc_large;
  cinfo->mem->alloc_sarray = alloc_sarray;
  cinfo->mem->alloc_barray = alloc_barray;
  cinfo->mem->request_virt_barray = request_virt_barray;
  cinfo->mem->realize_virt_arrays = realize_virt_arrays;
  cinfo->mem->free_pool = free_pool;
  cinfo->mem->self_destruct = self_destruct;
}

JpegMemoryClearing *JpegMemoryClearing::of(j_common_ptr cinfo) {
  return static_cast<JpegMemoryClearing *>(cinfo->client_data);
}

// Reports a failed push_back as false, so that no C++ exception has to pass through libjpeg's C
// frames.
bool JpegMemoryClearing::note(void *address, size_t size, int pool) {
  if (address == nullptr || size == 0) return true;
  try {
    blocks_.push_back({address, size, pool});
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

void *JpegMemoryClearing::alloc_small(j_common_ptr cinfo, int pool, size_t size) {
  JpegMemoryClearing *self = of(cinfo);
  void *block = self->original_.alloc_small(cinfo, pool, size);
  // ERREXIT1 does not return. The block already belongs to libjpeg's pool, so destroying the
  // decompressor still frees it.
  if (!self->note(block, size, pool)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  return block;
}

void *JpegMemoryClearing::alloc_large(j_common_ptr cinfo, int pool, size_t size) {
  JpegMemoryClearing *self = of(cinfo);
  void *block = self->original_.alloc_large(cinfo, pool, size);
  if (!self->note(block, size, pool)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
  return block;
}

JSAMPARRAY JpegMemoryClearing::alloc_sarray(j_common_ptr cinfo, int pool,
                                            JDIMENSION samples_per_row, JDIMENSION rows) {
  JpegMemoryClearing *self = of(cinfo);
  JSAMPARRAY array = self->original_.alloc_sarray(cinfo, pool, samples_per_row, rows);
  const size_t row_bytes = size_t{samples_per_row} * sizeof(JSAMPLE);
  bool noted = true;
  // Consecutive rows of one chunk are noted as one block.
  uintptr_t begin = 0;
  uintptr_t end = 0;
  for (JDIMENSION r = 0; r < rows; ++r) {
    const uintptr_t row = reinterpret_cast<uintptr_t>(array[r]);
    // With 100-byte rows at offsets 0, 128 and 256, each gap is 28 bytes and one block of 356
    // bytes results. Testing `row >= end` first keeps the unsigned difference from wrapping.
    if (r > 0 && row >= end && row - end < kRowSlack) {
      end = row + row_bytes;
      continue;
    }
    // note() stands left of `&&` so that later runs are still recorded after one has failed.
    if (r > 0) noted = self->note(reinterpret_cast<void *>(begin), end - begin, pool) && noted;
    begin = row;
    end = row + row_bytes;
  }
  if (rows > 0) noted = self->note(reinterpret_cast<void *>(begin), end - begin, pool) && noted;
  // A block that cannot be noted would go back uncleared: the decode ends as out of memory.
  if (!noted) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 2);
  return array;
}

JBLOCKARRAY JpegMemoryClearing::alloc_barray(j_common_ptr cinfo, int pool,
                                             JDIMENSION blocks_per_row, JDIMENSION rows) {
  JpegMemoryClearing *self = of(cinfo);
  JBLOCKARRAY array = self->original_.alloc_barray(cinfo, pool, blocks_per_row, rows);
  for (JDIMENSION r = 0; r < rows; ++r)
    if (!self->note(array[r], size_t{blocks_per_row} * sizeof(JBLOCK), pool))
      ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 3);
  return array;
}

jvirt_barray_ptr JpegMemoryClearing::request_virt_barray(j_common_ptr cinfo, int pool,
                                                         boolean pre_zero,
                                                         JDIMENSION blocks_per_row, JDIMENSION rows,
                                                         JDIMENSION max_access) {
  JpegMemoryClearing *self = of(cinfo);
  jvirt_barray_ptr array =
      self->original_.request_virt_barray(cinfo, pool, pre_zero, blocks_per_row, rows, max_access);
  try {
    // A request yields only a handle; the rows get memory when the arrays are realized, so the
    // dimensions are kept for clearing them later.
    self->arrays_.push_back({array, blocks_per_row, rows, max_access, pool});
  } catch (const std::bad_alloc &) {
    ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 4);
  }
  return array;
}

void JpegMemoryClearing::realize_virt_arrays(j_common_ptr cinfo) {
  JpegMemoryClearing *self = of(cinfo);
  self->original_.realize_virt_arrays(cinfo);
  // Set only once libjpeg has returned: an error inside it jumps away and leaves the flag false,
  // and clear() then does not touch the arrays.
  self->arrays_realized_ = true;
}

// A negative `pool` stands for all pools.
void JpegMemoryClearing::clear(j_common_ptr cinfo, int pool) {
  // The whole-image coefficient arrays of a multi-scan image, held in memory once realized
  // (there is no backing store), are reached through libjpeg's own access, a window at a time.
  if (arrays_realized_) {
    for (const VirtualArray &a : arrays_) {
      if (pool >= 0 && a.pool != pool) continue;
      // libjpeg refuses windows above `max_access`: 10 rows with a limit of 4 go as 4, 4 and 2.
      // The minimum of 1 keeps the loop advancing.
      const JDIMENSION step = std::max<JDIMENSION>(a.max_access, 1);
      for (JDIMENSION row = 0; row < a.rows; row += step) {
        const JDIMENSION n = std::min(step, a.rows - row);
        // Writable access, in order from row 0, also reaches rows the decode never filled, which
        // libjpeg refuses to hand out for reading.
        JBLOCKARRAY rows = original_.access_virt_barray(cinfo, a.array, row, n, TRUE);
        for (JDIMENSION r = 0; r < n; ++r)
          clear_without_audit(rows[r], size_t{a.blocks_per_row} * sizeof(JBLOCK));
      }
    }
  }
  arrays_.erase(
      std::remove_if(arrays_.begin(), arrays_.end(),
                     [pool](const VirtualArray &a) { return pool < 0 || a.pool == pool; }),
      arrays_.end());
  for (const Block &b : blocks_)
    if (pool < 0 || b.pool == pool) clear_without_audit(b.address, b.size);
  // Forgotten once cleared, so a later call does not write to memory libjpeg has since freed.
  blocks_.erase(std::remove_if(blocks_.begin(), blocks_.end(),
                               [pool](const Block &b) { return pool < 0 || b.pool == pool; }),
                blocks_.end());
}

void JpegMemoryClearing::free_pool(j_common_ptr cinfo, int pool) {
  JpegMemoryClearing *self = of(cinfo);
  self->clear(cinfo, pool);
  if (pool == JPOOL_IMAGE) self->arrays_realized_ = false;
  self->original_.free_pool(cinfo, pool);
}

void JpegMemoryClearing::self_destruct(j_common_ptr cinfo) {
  JpegMemoryClearing *self = of(cinfo);
  // Takes whatever earlier free_pool calls left, the permanent pool included.
  self->clear(cinfo, -1);
  self->original_.self_destruct(cinfo);
}
