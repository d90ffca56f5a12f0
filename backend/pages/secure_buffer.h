// An owner of image memory taken with malloc: it goes back through secure_free on every path
// (cleared and audited in secure mode, with the size it was taken at), or, once done with,
// cleared without an audit line.
#ifndef BACKEND_PAGES_SECURE_BUFFER_H
#define BACKEND_PAGES_SECURE_BUFFER_H

#include <stddef.h>
#include <stdlib.h>

#include "backend/pages/secure.h"

struct ScanDevice;

class SecureBuffer {
 public:
  // Holds nothing until allocate().
  explicit SecureBuffer(ScanDevice *dev) : dev_(dev) {}
  SecureBuffer(ScanDevice *dev, size_t size, bool zeroed) : dev_(dev) { allocate(size, zeroed); }
  ~SecureBuffer() { release(); }
  SecureBuffer(const SecureBuffer &) = delete;
  SecureBuffer &operator=(const SecureBuffer &) = delete;
  unsigned char *get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }
  // Takes `size` bytes (zero-filled when `zeroed`), releasing first what it held; false when
  // they cannot be had.
  bool allocate(size_t size, bool zeroed) {
    release();
    size_ = size;
    audited_size_ = size;
    data_ = static_cast<unsigned char *>(zeroed ? calloc(size, 1) : malloc(size));
    return data_ != nullptr;
  }
  // The buffer stands in for one of `size` bytes, written from it piece by piece: its release
  // is audited with that size.
  void audit_as(size_t size) { audited_size_ = size; }
  // Released now, through secure_free.
  void release() {
    if (data_ != nullptr)
      secure_free_standing_for(dev_, data_, size_, static_cast<int32_t>(audited_size_));
    data_ = nullptr;
  }
  // Cleared and released without an audit line of its own.
  void release_silently() {
    secure_free_silently(dev_, data_, size_);
    data_ = nullptr;
  }

 private:
  ScanDevice *dev_;
  size_t size_ = 0;
  size_t audited_size_ = 0;
  unsigned char *data_ = nullptr;
};

#endif
