// libjpeg's working memory cleared before libjpeg gives it back: its input buffer holds the
// compressed image and its sample and coefficient rows the decoded one, and libjpeg frees them
// as they are.
#ifndef BACKEND_IMAGE_JPEG_MEMORY_H
#define BACKEND_IMAGE_JPEG_MEMORY_H

#include <stddef.h>
#include <stdio.h>

#include <jpeglib.h>

#include <vector>

// Hooks the memory manager of one decompressor: every block libjpeg allocates is noted, and
// overwritten with 0xFF, then 0x00 (without audit lines) when its pool is freed or the
// decompressor destroyed, before libjpeg releases it. Attach right after jpeg_create_decompress
// and keep the object until after jpeg_destroy_decompress; it uses the decompressor's client_data.
class JpegMemoryClearing {
 public:
  JpegMemoryClearing() = default;
  JpegMemoryClearing(const JpegMemoryClearing &) = delete;
  JpegMemoryClearing &operator=(const JpegMemoryClearing &) = delete;
  void attach(j_decompress_ptr cinfo);

 private:
  struct Block {
    void *address;
    size_t size;
    int pool;
  };
  struct VirtualArray {
    jvirt_barray_ptr array;
    JDIMENSION blocks_per_row;
    JDIMENSION rows;
    JDIMENSION max_access;
    int pool;
  };

  static JpegMemoryClearing *of(j_common_ptr cinfo);
  static void *alloc_small(j_common_ptr cinfo, int pool, size_t size);
  static void *alloc_large(j_common_ptr cinfo, int pool, size_t size);
  static JSAMPARRAY alloc_sarray(j_common_ptr cinfo, int pool, JDIMENSION samples_per_row,
                                 JDIMENSION rows);
  static JBLOCKARRAY alloc_barray(j_common_ptr cinfo, int pool, JDIMENSION blocks_per_row,
                                  JDIMENSION rows);
  static jvirt_barray_ptr request_virt_barray(j_common_ptr cinfo, int pool, boolean pre_zero,
                                              JDIMENSION blocks_per_row, JDIMENSION rows,
                                              JDIMENSION max_access);
  static void realize_virt_arrays(j_common_ptr cinfo);
  static void free_pool(j_common_ptr cinfo, int pool);
  static void self_destruct(j_common_ptr cinfo);

  // False when it cannot be noted (no memory).
  bool note(void *address, size_t size, int pool);
  // Clears the blocks of `pool` (every pool: -1) and forgets them.
  void clear(j_common_ptr cinfo, int pool);

  jpeg_memory_mgr original_{};
  std::vector<Block> blocks_;
  std::vector<VirtualArray> arrays_;
  bool arrays_realized_ = false;
};

#endif
