/*
 * Keeps one process-wide shared pointer behind a reader-writer lock, so that many threads can copy
 * it at once while a registration swaps it.
 */
#include "qiv/model/key_source.hpp"

#include <mutex>
#include <shared_mutex>

namespace qiv::model {

namespace {

struct Slot {
  std::shared_mutex mutex;
  std::shared_ptr<const ModelKeySource> source;
};

// Built on first use, so registration works even during static initialization.
Slot& slot() {
  static Slot value;
  return value;
}

}  // namespace

void model_key_source_register(std::shared_ptr<const ModelKeySource> source) {
  std::shared_ptr<const ModelKeySource> earlier;
  {
    std::unique_lock lock(slot().mutex);
    earlier = std::exchange(slot().source, std::move(source));
  }
  // The earlier source is let go outside the lock.
}

std::shared_ptr<const ModelKeySource> model_key_source_get() {
  std::shared_lock lock(slot().mutex);
  return slot().source;
}

}  // namespace qiv::model
