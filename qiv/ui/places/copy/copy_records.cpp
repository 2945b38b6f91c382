/*
 * Turns the copy records to and from JSON and files the manifest and the epoch in the store under
 * a copy key. Reading goes through one template that converts the reader's error into a UiError,
 * and writing uses the field tables of the header. The store functions use the copy key as both id
 * and scope, so a key has one record of each kind and a put replaces it. Getting and raising the
 * epoch are separate calls, joined only by the number the caller passes on.
 */
#include "qiv/ui/places/copy/copy_records.hpp"

#include <algorithm>
#include <limits>

#include "qiv/core/record_define.hpp"
#include "qiv/store/records.hpp"

QIV_RECORD_DEFINE(qiv::ui::Manifest);
QIV_RECORD_DEFINE(qiv::ui::Changes);
QIV_RECORD_DEFINE(qiv::ui::Applied);

namespace qiv::ui {

namespace {

template <typename T>
std::expected<T, UiError> read_record(const Json& value) {
  auto read = rec::read<T>(value);
  if (!read) return std::unexpected(ui_error(std::move(read).error()));
  return std::move(*read);
}

}  // namespace

std::expected<Manifest, UiError> Manifest::from_value(const Json& value) { return read_record<Manifest>(value); }
Json Manifest::serialize() const { return rec::write_value(*this); }

// Repeated paths do no harm, since the second pass assigns or erases the same thing again. With a
// source holding only "new", the paths {"new", "gone"} set "new" and drop "gone", and a path
// missing on both sides changes nothing.
void Manifest::merge_paths(const Manifest& source, std::span<const std::string> paths) {
  for (const auto& path : paths) {
    if (auto found = source.entries.find(path); found != source.entries.end()) {
      entries.insert_or_assign(path, found->second);
    } else {
      entries.erase(path);
    }
  }
}

std::expected<Changes, UiError> Changes::from_value(const Json& value) { return read_record<Changes>(value); }
Json Changes::serialize() const { return rec::write_value(*this); }

std::vector<std::string> Changes::paths() const {
  std::vector<std::string> all;
  for (const auto* list : {&changed, &added, &deleted, &modes}) all.insert(all.end(), list->begin(), list->end());
  // std::unique drops only neighbouring repeats, so the sort has to come first. A path in both
  // `changed` and `modes`, such as "a" in {a, b} and {a}, comes out once: {a, b}.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

std::expected<Applied, UiError> Applied::from_value(const Json& value) { return read_record<Applied>(value); }
Json Applied::serialize() const { return rec::write_value(*this); }

std::expected<Manifest, UiError> store_get_copy_manifest(store::Store& store, std::string_view copy_key) {
  auto stored = store::store_record_get(store, kCopyManifestKind, copy_key);
  if (!stored) return std::unexpected(ui_error(std::move(stored.error())));
  // An absent record and a stored empty manifest give the same result here; a caller that must
  // tell them apart has to look at the record itself.
  if (!*stored) return Manifest{};
  return Manifest::from_value(**stored);
}

std::expected<void, UiError> store_put_copy_manifest(const Manifest& manifest, store::Store& store,
                                                     std::string_view copy_key) {
  auto put = store::store_record_put(store, kCopyManifestKind, copy_key, copy_key, manifest.serialize());
  if (!put) return std::unexpected(ui_error(std::move(put.error())));
  return {};
}

std::expected<std::uint64_t, UiError> store_get_copy_epoch(store::Store& store, std::string_view copy_key) {
  auto stored = store::store_record_get(store, kCopyEpochKind, copy_key);
  if (!stored) return std::unexpected(ui_error(std::move(stored.error())));
  // A malformed record reads as 0 instead of failing, unlike the manifest above; only a failing
  // store is an error.
  if (!*stored || !(*stored)->is_object()) return 0;
  auto epoch = (*stored)->find("epoch");
  // The parser makes every non-negative integer within 64 bits unsigned; a
  // negative one, a float ("7.0" included) or a wider one is none.
  if (epoch == (*stored)->end() || !epoch->is_number_unsigned()) return 0;
  return epoch->get<std::uint64_t>();
}

std::expected<void, UiError> store_bump_copy_epoch(store::Store& store, std::string_view copy_key,
                                                   std::uint64_t current) {
  // 3 becomes 4, and 18446744073709551615 stays as it is. The check comes before the addition
  // because unsigned overflow would wrap silently.
  const std::uint64_t next = current == std::numeric_limits<std::uint64_t>::max() ? current : current + 1;
  auto put = store::store_record_put(store, kCopyEpochKind, copy_key, copy_key, Json{{"epoch", next}});
  if (!put) return std::unexpected(ui_error(std::move(put.error())));
  return {};
}

}  // namespace qiv::ui
