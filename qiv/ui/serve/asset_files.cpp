/*
 * Declares once how a record maps to JSON, and has both readers run on that declaration, handing
 * back either the value or just the failure's message.
 */
#include "qiv/ui/serve/asset_files.hpp"

#include "qiv/core/record.hpp"

template <>
struct qiv::rec::Form<qiv::ui::AssetFile> {
  static constexpr std::string_view name = "AssetFile";
  // Order matters: the array form fills fields by position, so ["a","b",7] gives path a, sha256 b,
  // size 7, and the first missing field is the one reported.
  static constexpr auto fields = Table{required("path", &qiv::ui::AssetFile::path),
                                       required("sha256", &qiv::ui::AssetFile::sha256),
                                       required("size", &qiv::ui::AssetFile::size)};
};

namespace qiv::ui {

std::expected<AssetFile, std::string> AssetFile::read_json(std::string_view text) {
  auto read = rec::read_text<AssetFile>(text);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::expected<std::vector<AssetFile>, std::string> AssetFile::read_json_list(std::string_view text) {
  auto read = rec::read_text<std::vector<AssetFile>>(text);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace qiv::ui
