#include "stack_guard.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>

namespace tavrin {

namespace {

// The lowest stack address a native call may start from on this thread; 0
// until the thread's first native call, 1 when the stack cannot be measured
// (the check then never fires).  It is a fact about the thread, cached
// because asking the C library is slow (it may read /proc/self/maps).
// initial-exec: read with one instruction instead of a call into the
// dynamic loader on every native call (a few bytes of static TLS).
[[gnu::tls_model("initial-exec")]] thread_local std::uintptr_t t_stack_floor = 0;

std::uintptr_t measure_stack_floor() noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
  void* low = nullptr;
  std::size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || low == nullptr || size == 0) return 1;
  const std::size_t headroom = std::max<std::size_t>(size / 4, 128 * 1024);
  if (headroom >= size) return 1;
  return reinterpret_cast<std::uintptr_t>(low) + headroom;
}

}  // namespace

bool stack_nearly_exhausted() noexcept {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (t_stack_floor == 0) [[unlikely]]
    t_stack_floor = measure_stack_floor();
  return here < t_stack_floor;
}

}  // namespace tavrin
