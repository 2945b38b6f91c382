// The place's last step of a transfer coming in through copy_put: the
// stream file, whole, is applied to the copy's folder, the stored manifest
// takes what was written and deleted, the copy epoch moves on and the
// outcome is kept as a receipt, so a repeated last part is answered with it.
//
//   auto applied = apply_received_copy(store, {.stream = file, .folder = folder, .first = first,
//                                              .manifest = &sent, .copy_key = key, .epoch = epoch,
//                                              .receipt_id = receipt}, keep);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "qiv/store/store.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/places/copy/copy_pack.hpp"
#include "qiv/ui/places/copy/copy_records.hpp"

namespace qiv::ui {

inline constexpr std::string_view kCopyChangedDuringApply = "the project copy changed during apply";

struct ReceivedCopy {
  std::filesystem::path stream;    // the assembled pack
  std::filesystem::path folder;    // the copy's project folder
  bool first = false;              // the origin says the place holds no copy yet
  const Manifest* manifest = nullptr;  // what the origin sent, for the paths in the pack
  std::string copy_key;            // the origin key: the store records' id and scope
  std::uint64_t epoch = 0;         // the epoch the origin planned at
  std::string receipt_id;
};

// Applies the stream file and removes it, whether the apply succeeded or
// not (a stream file that cannot be opened stays, with the error). `.git`
// entries are taken only when the origin says `first` and the key has no
// stored manifest yet: a caller's word alone could write `.git/hooks` into
// a copy that exists. A pack that holds a file or link other than its
// manifest gives, or lacks one the manifest gives, is refused whole before
// anything of it is written (the words Bring uses). The epoch is compared only after the files and the
// stored manifest were written, so "the project copy changed during apply"
// reports a transfer that is on disk but neither counted nor receipted.
[[nodiscard]] std::expected<Applied, UiError> apply_received_copy(store::Store& store, const ReceivedCopy& copy,
                                                                  const CopyKeepHook& keep);

}  // namespace qiv::ui
