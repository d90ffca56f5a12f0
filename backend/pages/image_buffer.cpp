// The image memory owner: where its buffers come from and how each policy gives them back.
#include "backend/pages/image_buffer.h"

#include <stdint.h>
#include <stdlib.h>

#include <new>

#include "backend/core/scan_device.h"
#include "backend/pages/secure.h"

// Whichever branch runs, a refused or failed request leaves data_ null, so the buffer tests false.
ImageBuffer::ImageBuffer(ScanDevice *dev, ThreadCache &cache, size_t used, size_t size)
    : dev_(dev), clearing_(Clearing::kAudited) {
  if (dev_ != nullptr && dev_->secure_mode) {
    if (size >= used && size > 0 && size <= static_cast<size_t>(INT32_MAX))
      allocate(size, Fill::kAsTaken);
    return;
  }
  if (cache.size < used) {
    cache.data.reset();
    // Zeroed before the new attempt, so a failed allocation leaves an empty cache that the next
    // use tries to grow again. Old contents are not carried over.
    cache.size = 0;
    cache.data.reset(new (std::nothrow) unsigned char[used]);
    if (cache.data) cache.size = used;
  }
  data_ = cache.data.get();
  owned_ = false;
}

bool ImageBuffer::allocate(size_t size, Fill fill) {
  // Must come first: release() still needs the old block's owned_ and size_.
  release();
  owned_ = true;
  size_ = size;
  audited_size_ = size;
  data_ = static_cast<unsigned char *>(fill == Fill::kZeros ? calloc(size, 1) : malloc(size));
  return data_ != nullptr;
}

void ImageBuffer::release() {
  // The thread's cache stays for its next use.
  if (data_ != nullptr && owned_) {
    // size_ bounds the bytes overwritten; audited_size_ only appears in the log lines.
    if (clearing_ == Clearing::kSilent)
      secure_free_silently(dev_, data_, size_);
    else
      secure_free_standing_for(dev_, data_, size_, static_cast<int32_t>(audited_size_));
  }
  // Makes a second release, such as the destructor's, do nothing.
  data_ = nullptr;
}

void ImageBuffer::release_silently() {
  if (data_ != nullptr && owned_) secure_free_silently(dev_, data_, size_);
  data_ = nullptr;
}
