#include "qiv/testing/sync_count.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {
std::atomic<long> g_syncs{0};
}  // namespace

// In the file of syncs_so_far, so that a program that asks for the count
// links them too.
extern "C" int fdatasync(int fd) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

extern "C" int fsync(int fd) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace qiv::testing {

long syncs_so_far() { return g_syncs.load(std::memory_order_relaxed); }

}  // namespace qiv::testing
