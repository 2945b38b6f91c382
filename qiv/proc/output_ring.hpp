// The most recent output of a process: a ring of bytes with a fixed
// capacity. An append drops the oldest bytes first, so the ring never holds
// more than its capacity, however much a process writes.
//
//   OutputRing ring(262'144);
//   ring.append(read);                 // after every read
//   std::string all = ring.bytes();    // oldest first
//   std::string end = ring.last(8192); // the newest 8,192 bytes
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qiv::proc {

class OutputRing {
 public:
  explicit OutputRing(std::size_t capacity) : capacity_(capacity) {}

  void append(std::string_view bytes);
  std::size_t size() const { return buffer_.size(); }
  // Whether older bytes have been dropped, so the first held one may be the
  // middle of a line.
  bool dropped() const { return dropped_; }
  // Everything held, oldest first.
  std::string bytes() const;
  // The newest `count` bytes (all of them when fewer are held).
  std::string last(std::size_t count) const;

 private:
  std::size_t capacity_;
  std::string buffer_;     // grows to the capacity, then is written over in turn
  std::size_t oldest_ = 0;  // where the oldest byte is once the buffer is full
  bool dropped_ = false;
};

}  // namespace qiv::proc
