// The one owner of the backend's image memory. Every buffer that may hold image bytes is an
// ImageBuffer, and its clearing policy says how it goes back: on a secure model it is overwritten
// with 0xFF, then 0x00, before it is freed, with secure_free's audit lines or silently; outside
// secure mode it is simply freed, or a buffer the thread keeps is reused.
#ifndef BACKEND_PAGES_IMAGE_BUFFER_H
#define BACKEND_PAGES_IMAGE_BUFFER_H

#include <stddef.h>

#include <memory>

struct ScanDevice;

// Image data moves in blocks of this size: a data event's block must fit one, the 200 dpi page
// is fed from one, and a file is overwritten one block at a time.
constexpr size_t kImageBlockSize = 2097152;

// How a buffer of a secure model is cleared when it is released.
enum class Clearing {
  kAudited,  // as secure_free does: each fill and the release leave an audit line
  kSilent,   // the same fills without audit lines: memory the audit does not name (the stdio and
             // resize memory, a chunk whose bytes the audit shows under another buffer)
};

// Whether a new buffer starts zero-filled or as malloc leaves it.
enum class Fill { kAsTaken, kZeros };

// Work memory that one thread keeps between uses outside secure mode, released when the thread
// ends: the band formatter's rows and bands, so that no band allocates in steady state.
struct ThreadCache {
  std::unique_ptr<unsigned char[]> data;
  size_t size = 0;
};

class ImageBuffer {
 public:
  // Holds nothing until allocate(). A null `dev` is never in secure mode.
  explicit ImageBuffer(ScanDevice *dev, Clearing clearing = Clearing::kAudited)
      : dev_(dev), clearing_(clearing) {}
  ImageBuffer(ScanDevice *dev, size_t size, Fill fill, Clearing clearing = Clearing::kAudited)
      : dev_(dev), clearing_(clearing) {
    allocate(size, fill);
  }
  // A work buffer of which `used` bytes are needed. Outside secure mode it is the thread's
  // `cache`, grown to `used` bytes when smaller and kept when released. In secure mode it is
  // taken afresh at its full `size` and released with audit lines that name `size`; a size
  // below `used`, 0, or beyond the int32 range of the audit lines cannot be had.
  ImageBuffer(ScanDevice *dev, ThreadCache &cache, size_t used, size_t size);
  ~ImageBuffer() { release(); }
  ImageBuffer(const ImageBuffer &) = delete;
  ImageBuffer &operator=(const ImageBuffer &) = delete;

  unsigned char *get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

  // Takes `size` bytes of its own, releasing first what it held; false when they cannot be had.
  bool allocate(size_t size, Fill fill);
  // The buffer stands in for one of `size` bytes, written from it piece by piece: its audit
  // lines name that size.
  void audit_as(size_t size) { audited_size_ = size; }
  // Released now, as its policy says.
  void release();
  // Released now, cleared without audit lines whatever its policy.
  void release_silently();

 private:
  ScanDevice *dev_;
  Clearing clearing_;
  size_t size_ = 0;
  size_t audited_size_ = 0;
  unsigned char *data_ = nullptr;
  bool owned_ = true;  // false: the thread's cache, which stays
};

#endif
