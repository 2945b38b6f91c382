// The file records of a page release: each names one file of the release's
// page archive by path, SHA-256 digest and size, for the shell that checks a
// downloaded page update against them.
//
//   auto files = AssetFile::read_json_list(R"([{"path":"index.html","sha256":"ab..","size":120}])");
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::ui {

struct AssetFile {
  std::string path;
  std::string sha256;  // any text; the shell compares it with what it computes
  std::uint64_t size = 0;
  friend bool operator==(const AssetFile&, const AssetFile&) = default;

  // One record, as an object (members in any order, others ignored) or as
  // the array [path, sha256, size].
  [[nodiscard]] static std::expected<AssetFile, std::string> read_json(std::string_view text);
  // An array of records (a release's `files`), in array order, or the first failure.
  [[nodiscard]] static std::expected<std::vector<AssetFile>, std::string> read_json_list(std::string_view text);
};

}  // namespace qiv::ui
