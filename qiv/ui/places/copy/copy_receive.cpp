#include "qiv/ui/places/copy/copy_receive.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "qiv/store/records.hpp"
#include "qiv/ui/places/copy/copy_paths.hpp"

namespace qiv::ui {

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

  // The stored manifest takes the sent one's entries for what was written:
  // a file whose bytes are not its entry's would be recorded as what it is
  // not, so such a pack is taken not at all.
  static const Manifest kNone;
  const Manifest& sent = copy.manifest != nullptr ? *copy.manifest : kNone;
  const CopyPackScope scope{.files = {}, .deleted = {}, .manifest = &sent, .asked = false};
  auto applied = apply_copy_pack(copy.folder, copy.stream, allow_git, keep, &scope);
  std::error_code ignored;
  std::filesystem::remove(copy.stream, ignored);
  if (!applied) return std::unexpected(std::move(applied.error()));

  auto stored = store_get_copy_manifest(store, copy.copy_key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<std::string> touched = applied->written;
  touched.insert(touched.end(), applied->deleted.begin(), applied->deleted.end());
  stored->merge_paths(sent, touched);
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
