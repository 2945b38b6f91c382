/*
 * Turns JSON text into bundle file records, one at a time or as a list, through a single field
 * table that the record reader follows. The built-in list takes the same path, so its text is
 * parsed anew on each call and a bad record in it shows up only then, as an error.
 */
#include "qiv/ui/app/bundle_files.hpp"

#include "qiv/core/record.hpp"

#if __has_include("qiv_engine_bundle_list.hpp")
#include "qiv_engine_bundle_list.hpp"  // generated: kEngineBundleListText
#define QIV_HAS_ENGINE_BUNDLE_LIST 1
#endif

template <>
struct qiv::rec::Form<qiv::ui::BundleFile> {
  static constexpr std::string_view name = "BundleFile";
  // The order counts: the array form is read by position, and of several absent members the first
  // one here is named, so {"sha256":"d1"} reports `path`, not `size`.
  static constexpr auto fields = Table{required("path", &qiv::ui::BundleFile::path),
                                       required("size", &qiv::ui::BundleFile::size),
                                       required("sha256", &qiv::ui::BundleFile::sha256)};
};

namespace qiv::ui {

std::expected<BundleFile, std::string> BundleFile::read_json(std::string_view text) {
  auto read = rec::read_text<BundleFile>(text);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::expected<std::vector<BundleFile>, std::string> read_bundle_list(std::string_view text) {
  auto read = rec::read_text<std::vector<BundleFile>>(text);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::expected<std::vector<BundleFile>, std::string> builtin_bundle_list() {
#ifdef QIV_HAS_ENGINE_BUNDLE_LIST
  return read_bundle_list(kEngineBundleListText);
#else
  return std::unexpected(
      "the engine bundle file list is not built into this program (build it with qiv/ui/app/engine_bundle_list.json "
      "from scripts/bundle-list)");
#endif
}

}  // namespace qiv::ui
