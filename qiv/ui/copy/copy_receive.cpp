#include "qiv/ui/copy/copy_receive.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "qiv/interact/interaction/links.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/copy/copy_paths.hpp"

namespace qiv::ui {

// A stream whose parts stop coming for as long as the origin awaits a call
// is given up.
CopyArrival::CopyArrival(std::filesystem::path folder, std::filesystem::path stream, bool allow_git,
                         CopyKeepHook keep)
    : feed_(interact::kLinkCopyLimit), allow_git_(allow_git), keep_(std::move(keep)) {
  thread_ = Thread("qiv-copy-arrival", [this, folder = std::move(folder), stream = std::move(stream)](std::stop_token) {
    result_ = apply_fed_copy_pack(folder, stream, feed_, allow_git_, keep_);
  });
}

CopyArrival::~CopyArrival() { give_up(); }

void CopyArrival::give_up() {
  feed_.abandon();
  if (thread_.joinable()) thread_.join();
}

std::expected<Applied, UiError> CopyArrival::finish(std::uint64_t length) {
  feed_.ended(length);
  if (thread_.joinable()) thread_.join();
  if (!result_) return std::unexpected(ui_refusal("the copy's apply did not end"));
  return std::move(*result_);
}

std::shared_ptr<CopyArrival> CopyArrivals::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto at = arrivals_.find(id);
  return at == arrivals_.end() ? nullptr : at->second;
}

void CopyArrivals::put(const std::string& id, std::shared_ptr<CopyArrival> arrival) {
  std::shared_ptr<CopyArrival> before;
  {
    std::lock_guard lock(mutex_);
    before = std::exchange(arrivals_[id], std::move(arrival));
  }
  // The one replaced ends here, outside the registry's lock.
}

std::shared_ptr<CopyArrival> CopyArrivals::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto at = arrivals_.find(id);
  if (at == arrivals_.end()) return nullptr;
  auto arrival = std::move(at->second);
  arrivals_.erase(at);
  return arrival;
}

std::expected<Applied, UiError> apply_received_copy(store::Store& store, const ReceivedCopy& copy,
                                                    const CopyKeepHook& keep) {
  {
    // Not followed: the uploads folder is ours, a link there is not.
    const UniqueFd opened(::open(copy.stream.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (opened.get() < 0) {
      return std::unexpected(ui_error(store::io_error(std::error_code(errno, std::system_category()),
                                                      copy.stream.string())));
    }
  }
  auto agreed = store::store_record_get(store, kCopyManifestKind, copy.copy_key);
  if (!agreed) return std::unexpected(ui_error(std::move(agreed.error())));
  const bool allow_git = copy.first && !agreed->has_value();

  std::optional<std::expected<Applied, UiError>> fed;
  if (copy.arrival) {
    std::error_code ec;
    const auto length = std::filesystem::file_size(copy.stream, ec);
    if (!ec && copy.arrival->allows_git() == allow_git) {
      fed = copy.arrival->finish(length);
    } else {
      copy.arrival->give_up();
    }
  }
  // A staging that failed applied nothing: the whole file is read again,
  // which gives the pack's own error when the pack is at fault.
  auto applied = fed && *fed ? std::move(*fed) : apply_copy_pack(copy.folder, copy.stream, allow_git, keep);
  std::error_code ignored;
  std::filesystem::remove(copy.stream, ignored);
  if (!applied) return std::unexpected(std::move(applied.error()));

  auto stored = store_get_copy_manifest(store, copy.copy_key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<std::string> touched = applied->written;
  touched.insert(touched.end(), applied->deleted.begin(), applied->deleted.end());
  static const Manifest kNone;
  stored->merge_paths(copy.manifest != nullptr ? *copy.manifest : kNone, touched);
  if (auto put = store_put_copy_manifest(*stored, store, copy.copy_key); !put) {
    return std::unexpected(std::move(put.error()));
  }

  auto epoch = store_get_copy_epoch(store, copy.copy_key);
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  if (*epoch != copy.epoch) return std::unexpected(ui_refusal(std::string(kCopyChangedDuringApply)));
  if (auto bumped = store_bump_copy_epoch(store, copy.copy_key, *epoch); !bumped) {
    return std::unexpected(std::move(bumped.error()));
  }
  if (auto put = store::store_record_put(store, kCopyReceiptKind, copy.receipt_id, copy.copy_key,
                                         applied->serialize());
      !put) {
    return std::unexpected(ui_error(std::move(put.error())));
  }
  return std::move(*applied);
}

}  // namespace qiv::ui
