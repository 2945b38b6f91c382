// The records both ends of a project copy write, send inside the copy
// methods and keep in the store: what a copy holds (Manifest, one Entry per
// file or link), how a folder differs from it (Changes) and what applying a
// pack did (Applied); and the store records filed under a copy key.
//
// Store records (id and scope both the copy key):
//   copy_manifest  the Manifest both sides last agreed the copy holds
//   copy_epoch     {"epoch": u64}, raised by one at each applied transfer or
//                  settlement; a plan made at another epoch is stale
//   copy_receipt   written by the operations that apply (an Applied for a pack)
//
// No lock here: a read of the epoch and its raise are made atomic by the copy
// lock the callers hold for the copy key.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

inline constexpr std::string_view kCopyManifestKind = "copy_manifest";
inline constexpr std::string_view kCopyEpochKind = "copy_epoch";
inline constexpr std::string_view kCopyReceiptKind = "copy_receipt";

// One path of a copy: a file (no link; mode 0o644, or 0o444 read-only) or a
// link (size 0, mode 0, its digest that of the target text).
struct Entry {
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::string sha256;
  std::optional<std::string> link;

  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Manifest {
  // Byte-wise path order, whatever order the JSON had: "B" < "a" < "a/b".
  std::map<std::string, Entry> entries;

  [[nodiscard]] static std::expected<Manifest, UiError> from_value(const Json& value);
  Json serialize() const;
  // Each listed path takes the source's entry, or leaves the target when the
  // source lacks it; paths not listed stay as they are.
  void merge_paths(const Manifest& source, std::span<const std::string> paths);
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct Changes {
  std::vector<std::string> changed;
  std::vector<std::string> added;
  std::vector<std::string> deleted;
  std::vector<std::string> modes;
  std::uint64_t bytes = 0;

  [[nodiscard]] static std::expected<Changes, UiError> from_value(const Json& value);
  Json serialize() const;
  // The sorted, distinct paths of the four lists.
  std::vector<std::string> paths() const;
  friend bool operator==(const Changes&, const Changes&) = default;
};

struct Applied {
  std::vector<std::string> written;
  std::vector<std::string> deleted;
  std::vector<std::pair<std::string, std::string>> refused;  // (path, reason)

  [[nodiscard]] static std::expected<Applied, UiError> from_value(const Json& value);
  Json serialize() const;
  friend bool operator==(const Applied&, const Applied&) = default;
};

// An empty manifest when the key has none; a stored value that does not read
// is an error with the reader's message, and the record stays as it is.
[[nodiscard]] std::expected<Manifest, UiError> store_get_copy_manifest(store::Store& store, std::string_view copy_key);
[[nodiscard]] std::expected<void, UiError> store_put_copy_manifest(const Manifest& manifest, store::Store& store,
                                                                   std::string_view copy_key);

// 0 when the key has no epoch, and for a stored value that is not a
// non-negative 64-bit integer.
[[nodiscard]] std::expected<std::uint64_t, UiError> store_get_copy_epoch(store::Store& store,
                                                                         std::string_view copy_key);
// Writes current + 1 without reading the stored value; the largest epoch
// stays where it is rather than wrapping to 0, which would make every old
// plan current again.
[[nodiscard]] std::expected<void, UiError> store_bump_copy_epoch(store::Store& store, std::string_view copy_key,
                                                                 std::uint64_t current);

}  // namespace qiv::ui

template <>
struct qiv::rec::Form<qiv::ui::Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields = Table{defaulted("size", &qiv::ui::Entry::size, always),
                                       defaulted("mode", &qiv::ui::Entry::mode, always),
                                       defaulted("sha256", &qiv::ui::Entry::sha256, always),
                                       defaulted("link", &qiv::ui::Entry::link, always)};
};
template <>
struct qiv::rec::Form<qiv::ui::Manifest> {
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = Table{defaulted("entries", &qiv::ui::Manifest::entries, always)};
};
template <>
struct qiv::rec::Form<qiv::ui::Changes> {
  static constexpr std::string_view name = "Changes";
  static constexpr auto fields = Table{required("changed", &qiv::ui::Changes::changed),
                                       required("added", &qiv::ui::Changes::added),
                                       required("deleted", &qiv::ui::Changes::deleted),
                                       required("modes", &qiv::ui::Changes::modes),
                                       required("bytes", &qiv::ui::Changes::bytes)};
};
template <>
struct qiv::rec::Form<qiv::ui::Applied> {
  static constexpr std::string_view name = "Applied";
  static constexpr auto fields = Table{required("written", &qiv::ui::Applied::written),
                                       required("deleted", &qiv::ui::Applied::deleted),
                                       required("refused", &qiv::ui::Applied::refused)};
};
QIV_RECORD_OUT_OF_LINE(qiv::ui::Manifest);
QIV_RECORD_OUT_OF_LINE(qiv::ui::Changes);
QIV_RECORD_OUT_OF_LINE(qiv::ui::Applied);
