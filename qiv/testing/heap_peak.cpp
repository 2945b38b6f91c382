#include "qiv/testing/heap_peak.hpp"

#include <algorithm>
#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface; g++ ships no header of it.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace qiv::testing {
namespace {

// Held bytes of the whole process since the hooks went in: memory handed out
// before then and released after counts below zero, which the start takes
// away again.
std::atomic<long long> held{0};
std::atomic<long long> most{0};

#if defined(__SANITIZE_ADDRESS__)
void on_allocate(const volatile void*, std::size_t size) {
  const long long now = held.fetch_add(static_cast<long long>(size), std::memory_order_relaxed) +
                        static_cast<long long>(size);
  long long seen = most.load(std::memory_order_relaxed);
  while (now > seen && !most.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

// Called before the memory goes, so its size can still be asked.
void on_release(const volatile void* p) {
  if (p == nullptr) return;
  const auto size = __sanitizer_get_allocated_size(p);
  held.fetch_sub(static_cast<long long>(size), std::memory_order_relaxed);
}

bool install() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_allocate, on_release) != 0;
  return installed;
}
#else
bool install() { return false; }
#endif

}  // namespace

HeapPeak::HeapPeak() {
  if (!install()) return;
  start_ = held.load();
  // A new count: what came before this start is not its peak.
  most.store(start_);
}

bool HeapPeak::available() { return install(); }

std::size_t HeapPeak::bytes() const {
  return static_cast<std::size_t>(std::max(0LL, most.load() - start_));
}

std::size_t HeapPeak::now() const { return static_cast<std::size_t>(std::max(0LL, held.load() - start_)); }

}  // namespace qiv::testing
