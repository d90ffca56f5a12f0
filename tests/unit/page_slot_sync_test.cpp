// The lock and wake signal of every page-buffer slot: made once before the slot's first page,
// never made again while they exist, still there for the scan job thread when the read side has
// given a page up, and destroyed with the slot. The pthread calls of the library are watched here
// (this executable's definitions come before the C library's) for the slots of one device.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/scan_device.h"
#include "backend/pages/page_fifo.h"

namespace {

enum class Sync { kNever, kLive, kDestroyed };

// What happened to each watched slot's lock and wake, and what went wrong on the way.
struct Watch {
  std::atomic<PageFifo *> pool{nullptr};
  Sync lock[kFifoPoolSize];
  Sync wake[kFifoPoolSize];
  int lock_made[kFifoPoolSize];
  int wake_made[kFifoPoolSize];
  std::vector<std::string> faults;
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
};
Watch g_watch;

// The watched state `p` is (a slot's lock or wake), or null; `made` gets its count of makes.
Sync *watched(const void *p, int **made) {
  PageFifo *pool = g_watch.pool;
  if (pool == nullptr) return nullptr;
  const char *at = static_cast<const char *>(p);
  const char *begin = reinterpret_cast<const char *>(pool);
  if (at < begin || at >= begin + sizeof(PageFifo) * kFifoPoolSize) return nullptr;
  const size_t i = static_cast<size_t>(at - begin) / sizeof(PageFifo);
  if (p == &pool[i].lock) {
    *made = &g_watch.lock_made[i];
    return &g_watch.lock[i];
  }
  if (p == &pool[i].wake) {
    *made = &g_watch.wake_made[i];
    return &g_watch.wake[i];
  }
  return nullptr;
}

enum class Call { kMake, kDestroy, kUse };

void note(const void *p, Call call, const char *what) {
  int *made = nullptr;
  Sync *state = watched(p, &made);
  if (state == nullptr) return;
  while (g_watch.busy.test_and_set(std::memory_order_acquire)) {
  }
  switch (call) {
    case Call::kMake:
      if (*state == Sync::kLive)
        g_watch.faults.push_back(std::string(what) + " made again while live");
      *state = Sync::kLive;
      ++*made;
      break;
    case Call::kDestroy:
      if (*state != Sync::kLive)
        g_watch.faults.push_back(std::string(what) + " destroyed while not live");
      *state = Sync::kDestroyed;
      break;
    case Call::kUse:
      if (*state == Sync::kDestroyed)
        g_watch.faults.push_back(std::string(what) + " used after its destroy");
      break;
  }
  g_watch.busy.clear(std::memory_order_release);
}

template <typename Fn>
Fn next_definition(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *attr) {
  static auto next = next_definition<int (*)(pthread_mutex_t *, const pthread_mutexattr_t *)>(
      "pthread_mutex_init");
  note(m, Call::kMake, "lock");
  return next(m, attr);
}

int pthread_mutex_destroy(pthread_mutex_t *m) {
  static auto next = next_definition<int (*)(pthread_mutex_t *)>("pthread_mutex_destroy");
  note(m, Call::kDestroy, "lock");
  return next(m);
}

int pthread_mutex_lock(pthread_mutex_t *m) {
  static auto next = next_definition<int (*)(pthread_mutex_t *)>("pthread_mutex_lock");
  note(m, Call::kUse, "lock");
  return next(m);
}

int pthread_cond_init(pthread_cond_t *c, const pthread_condattr_t *attr) {
  static auto next =
      next_definition<int (*)(pthread_cond_t *, const pthread_condattr_t *)>("pthread_cond_init");
  note(c, Call::kMake, "wake");
  return next(c, attr);
}

int pthread_cond_destroy(pthread_cond_t *c) {
  static auto next = next_definition<int (*)(pthread_cond_t *)>("pthread_cond_destroy");
  note(c, Call::kDestroy, "wake");
  return next(c);
}

int pthread_cond_signal(pthread_cond_t *c) {
  static auto next = next_definition<int (*)(pthread_cond_t *)>("pthread_cond_signal");
  note(c, Call::kUse, "wake");
  return next(c);
}

}  // extern "C"

namespace {

TEST(PageSlotSync, MadeOnceWithTheSlotAndDestroyedWithIt) {
  for (int i = 0; i < kFifoPoolSize; ++i) {
    g_watch.lock[i] = g_watch.wake[i] = Sync::kNever;
    g_watch.lock_made[i] = g_watch.wake_made[i] = 0;
  }
  g_watch.faults.clear();

  void *memory = ::operator new(sizeof(ScanDevice));
  g_watch.pool = reinterpret_cast<ScanDevice *>(memory)->fifo_pool;
  ScanDevice *dev = new (memory) ScanDevice();
  for (int i = 0; i < kFifoPoolSize; ++i) {
    EXPECT_EQ(g_watch.lock[i], Sync::kLive) << "slot " << i;
    EXPECT_EQ(g_watch.wake[i], Sync::kLive) << "slot " << i;
  }

  const unsigned char bytes[16] = {1, 2, 3};
  unsigned char back[16];
  // Pages come and go in the first slots; one slot is set up again without a destroy between.
  for (int32_t page = 1; page <= 6; ++page) {
    PageFifo *fifo = get_available_fifo(dev);
    ASSERT_NE(fifo, nullptr);
    ASSERT_EQ(fifo_init(fifo, page), 1);
    if (page == 3) {
      ASSERT_EQ(fifo_init(fifo, page), 1);
    }
    fifo_write(fifo, bytes, sizeof bytes);
    EXPECT_EQ(fifo_take(dev, fifo, back, sizeof back), 16);
    if (page % 2 == 0) {
      // The read side gives the page up before the writer's last act on it.
      fifo_destroy(dev, fifo);
      fifo_write(fifo, bytes, sizeof bytes);
      fifo_mark_complete(fifo);
    } else {
      fifo_mark_complete(fifo);
      fifo_destroy(dev, fifo);
    }
  }

  dev->~ScanDevice();
  g_watch.pool = nullptr;
  ::operator delete(memory);

  for (const std::string &fault : g_watch.faults) ADD_FAILURE() << fault;
  for (int i = 0; i < kFifoPoolSize; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_watch.lock[i], Sync::kDestroyed);
    EXPECT_EQ(g_watch.wake[i], Sync::kDestroyed);
    EXPECT_EQ(g_watch.lock_made[i], 1);
    EXPECT_EQ(g_watch.wake_made[i], 1);
  }
}

}  // namespace
