// The engine bundle file list: every file of the game engine's application
// bundle with the size and SHA-256 digest the installer checks it against.
//
//   auto files = builtin_bundle_list();        // or the reader's error
//   auto one = BundleFile::read_json(R"({"path":"Godot.app/Contents/PkgInfo","size":9,"sha256":"..."})");
//
// The list is built into the program from a file that scripts/bundle-list
// writes from the engine archive; a build without that file has no list, and
// reading it then fails, so an installation stops before it compares.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::ui {

struct BundleFile {
  std::string path;  // "/" separated, under "Godot.app/Contents/"
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hexadecimal digits
  friend bool operator==(const BundleFile&, const BundleFile&) = default;

  // One record, as an object (members in any order, others ignored) or as
  // the array [path, size, sha256].
  [[nodiscard]] static std::expected<BundleFile, std::string> read_json(std::string_view text);
};

// An array of records, in text order, or the first failure.
[[nodiscard]] std::expected<std::vector<BundleFile>, std::string> read_bundle_list(std::string_view text);

// The list this program was built with.
[[nodiscard]] std::expected<std::vector<BundleFile>, std::string> builtin_bundle_list();

}  // namespace qiv::ui
