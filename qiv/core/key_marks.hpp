// Marks on keys in a process-wide table of their own kind: at most one live
// mark per key, and the key is free again once its mark goes (moved marks
// carry it along). For work of which one at a time may run in this process,
// whatever thread asks.
//
//   static KeyMarks& moving = KeyMarks::lasting();  // one table per kind
//   auto mark = moving.take("p-1:Writer");           // none while one is held
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace qiv {

class KeyMarks;

class KeyMark {
 public:
  KeyMark() = default;  // marks nothing
  KeyMark(KeyMark&& other) noexcept
      : table_(std::exchange(other.table_, nullptr)), key_(std::exchange(other.key_, {})) {}
  KeyMark& operator=(KeyMark&& other) noexcept {
    if (this != &other) {
      release();
      table_ = std::exchange(other.table_, nullptr);
      key_ = std::exchange(other.key_, {});
    }
    return *this;
  }
  KeyMark(const KeyMark&) = delete;
  KeyMark& operator=(const KeyMark&) = delete;
  ~KeyMark() { release(); }

 private:
  friend class KeyMarks;
  KeyMark(KeyMarks* table, std::string key) : table_(table), key_(std::move(key)) {}
  inline void release();

  KeyMarks* table_ = nullptr;
  std::string key_;
};

class KeyMarks {
 public:
  // A table that is never destroyed, so that a mark still held on another
  // thread as the program ends never outlives it.
  static KeyMarks& lasting() { return *new KeyMarks; }

  // The key's mark; none while another mark holds it.
  std::optional<KeyMark> take(std::string key) {
    std::lock_guard held(mutex_);
    if (!keys_.insert(key).second) return std::nullopt;
    return KeyMark(this, std::move(key));
  }

 private:
  friend class KeyMark;
  KeyMarks() = default;
  void release(const std::string& key) {
    std::lock_guard held(mutex_);
    keys_.erase(key);
  }

  std::mutex mutex_;
  std::set<std::string> keys_;
};

inline void KeyMark::release() {
  if (table_) std::exchange(table_, nullptr)->release(key_);
}

}  // namespace qiv
