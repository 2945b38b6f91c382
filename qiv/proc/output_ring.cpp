/*
 * Keeps the newest bytes in a string that fills up to its capacity and is then overwritten in a
 * circle from oldest_, and reads them back in order.
 */
#include "qiv/proc/output_ring.hpp"

#include <algorithm>

namespace qiv::proc {

void OutputRing::append(std::string_view bytes) {
  if (capacity_ == 0) return;
  if (buffer_.size() + bytes.size() > capacity_) dropped_ = true;
  if (bytes.size() >= capacity_) {
    buffer_.assign(bytes.substr(bytes.size() - capacity_));
    oldest_ = 0;
    return;
  }
  const std::size_t room = capacity_ - buffer_.size();
  if (room > 0) {
    const std::size_t taken = std::min(room, bytes.size());
    buffer_.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
  }
  // Full: the new bytes take the places of the oldest.
  while (!bytes.empty()) {
    // A run stops at the buffer's end and the next goes on from 0. With capacity 4, "abc" and then
    // "de" first fill "abcd", then "e" replaces "a": "ebcd", oldest_ 1.
    const std::size_t run = std::min(capacity_ - oldest_, bytes.size());
    buffer_.replace(oldest_, run, bytes.substr(0, run));
    oldest_ = (oldest_ + run) % capacity_;
    bytes.remove_prefix(run);
  }
}

std::string OutputRing::bytes() const { return last(buffer_.size()); }

std::string OutputRing::last(std::size_t count) const {
  count = std::min(count, buffer_.size());
  // The newest byte sits just before the oldest one.
  const std::size_t end = buffer_.size() < capacity_ ? buffer_.size() : oldest_;
  // In "ebcd" with oldest_ 1, end is 1, so last(2) joins "d" from the back and "e" from the front.
  if (count <= end) return buffer_.substr(end - count, count);
  std::string out = buffer_.substr(buffer_.size() - (count - end));
  out.append(buffer_, 0, end);
  return out;
}

}  // namespace qiv::proc
