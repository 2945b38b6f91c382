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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qiv/core/threads.hpp"

#include "qiv/store/store.hpp"
#include "qiv/ui/copy/copy_pack.hpp"
#include "qiv/ui/copy/copy_records.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

inline constexpr std::string_view kCopyChangedDuringApply = "the project copy changed during apply";

// A pack staged on a thread of its own while its parts come to the stream
// file, so that at the last part only its commit is left. Its stage goes
// with it when it is given up; the stream file stays, for a resumed stream
// and an apply of the whole file.
class CopyArrival {
 public:
  CopyArrival(std::filesystem::path folder, std::filesystem::path stream, bool allow_git, CopyKeepHook keep);
  CopyArrival(const CopyArrival&) = delete;
  CopyArrival& operator=(const CopyArrival&) = delete;
  ~CopyArrival();
  bool allows_git() const { return allow_git_; }
  // Its staging ends with nothing applied, its stage removed.
  void give_up();
  // The stream file's parts are written up to `length`.
  void grown(std::uint64_t length) { feed_.grown(length); }
  // What applying the pack, which ends at `length`, did.
  [[nodiscard]] std::expected<Applied, UiError> finish(std::uint64_t length);

 private:
  CopyPackFeed feed_;
  bool allow_git_;
  CopyKeepHook keep_;
  std::optional<std::expected<Applied, UiError>> result_;
  Thread thread_;  // last: joined before what it uses goes
};

// The arrivals of a host's incoming copies, by the origin key and stream;
// the caller holds the key's copy lock.
class CopyArrivals {
 public:
  std::shared_ptr<CopyArrival> find(const std::string& id);
  void put(const std::string& id, std::shared_ptr<CopyArrival> arrival);
  std::shared_ptr<CopyArrival> take(const std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CopyArrival>> arrivals_;
};

struct ReceivedCopy {
  std::filesystem::path stream;    // the assembled pack
  std::filesystem::path folder;    // the copy's project folder
  bool first = false;              // the origin says the place holds no copy yet
  const Manifest* manifest = nullptr;  // what the origin sent, for the paths in the pack
  std::string copy_key;            // the origin key: the store records' id and scope
  std::uint64_t epoch = 0;         // the epoch the origin planned at
  std::string receipt_id;
  std::shared_ptr<CopyArrival> arrival;  // the pack staged as it came, when it was
};

// Applies the stream file (what `arrival` staged, when it staged it with the
// same `.git` rule and did not fail) and removes it, whether the apply succeeded or
// not (a stream file that cannot be opened stays, with the error). `.git`
// entries are taken only when the origin says `first` and the key has no
// stored manifest yet: a caller's word alone could write `.git/hooks` into
// a copy that exists. The epoch is compared only after the files and the
// stored manifest were written, so "the project copy changed during apply"
// reports a transfer that is on disk but neither counted nor receipted.
[[nodiscard]] std::expected<Applied, UiError> apply_received_copy(store::Store& store, const ReceivedCopy& copy,
                                                                  const CopyKeepHook& keep);

}  // namespace qiv::ui
