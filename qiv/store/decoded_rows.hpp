// The rows of one kind decoded last, found by the text a row holds: a read
// that finds the text it stepped to here takes what that text was decoded
// to rather than decoding it again. A text decodes the same in any store,
// transaction and thread, so the text alone tells whether a kept decoding
// stands for what the database holds now, whoever wrote the row.
//
//   static DecodedRows<DecodedThing>& rows = DecodedRows<DecodedThing>::lasting();
//   auto found = rows.of(st.text(0), [](std::string_view text) { return DecodedThing{...}; });
//
// `Decoded` holds the text it was decoded from as its member `text`, and is
// never changed once kept. Safe to share between threads.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

namespace qiv::store {

template <class Decoded>
class DecodedRows {
 public:
  // Never destroyed: a thread the program joins only at exit may still read.
  static DecodedRows& lasting() { return *new DecodedRows; }

  std::shared_ptr<const Decoded> find(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (const auto& row : rows_)
      if (row && row->text == text) return row;
    return nullptr;
  }

  // The decoding kept for `text`, or `decode(text)` kept now.
  template <class Decode>
  std::shared_ptr<const Decoded> of(std::string_view text, Decode&& decode) {
    if (auto found = find(text)) return found;
    auto made = std::make_shared<const Decoded>(decode(text));
    keep(made);
    return made;
  }

  void keep(std::shared_ptr<const Decoded> row) {
    std::lock_guard lock(mutex_);
    rows_[next_] = std::move(row);
    next_ = (next_ + 1) % rows_.size();
  }

 private:
  DecodedRows() = default;
  std::mutex mutex_;
  std::array<std::shared_ptr<const Decoded>, 8> rows_;
  std::size_t next_ = 0;
};

}  // namespace qiv::store
