// What a project folder held before an outside program ran in it, and what
// the program changed: blocking file-system work, run on a worker thread.
//
//   folder_list_files      the files below a root with their size and
//                          last-write time, at most 20,000 entries read;
//                          folders named ".*", "venv", "target",
//                          "__pycache__" and "node_modules" are not entered,
//                          links are neither listed nor followed.
//   folder_take_before     the listing, with copies of the files (each at
//                          most 256 MiB, together at most 512 MiB) in a
//                          copies folder emptied first; nothing is copied
//                          when the copies folder and the project lie one
//                          inside the other.
//   folder_compare_before  written (new or changed, less those whose bytes
//                          equal their copy; sorted), removed, the earlier
//                          versions of changed or removed files (at most 50,
//                          512 MiB together) and the paths without one.
// None of them fails: what cannot be read is left out or counted changed.
// Files are opened beneath their root without following any link.
//
//   folder::Before before = folder_take_before(project, work / "before");
//   auto text = QIV_TRY(folder_before_write_text(before));   // kept as before.json
//   folder::Changes changes = folder_compare_before(before, project);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/files/limits.hpp"

namespace qiv::files {

namespace folder {


// One listed file. modified_ns counts nanoseconds since 1970 (0 before it),
// in 128 bits as the record stores it: a file system may give any time.
struct Seen {
  std::uint64_t len = 0;
  JsonU128 modified_ns = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Relative paths joined with "/", in walk order.
using Listing = std::vector<std::pair<std::string, Seen>>;

struct Before {
  Listing files;
  std::string copies;            // the folder as the caller gave it
  std::set<std::string> copied;  // paths with a copy under `copies`
};

// The earlier bytes of a changed or removed file.
struct BeforeVersion {
  std::string name;  // after the last "/"
  std::string path;
  std::string content;
};

struct Changes {
  std::vector<std::string> written;  // ascending by bytes
  std::vector<BeforeVersion> before_versions;
  std::vector<std::string> removed;  // in the record's order
  std::vector<std::string> no_copy;  // in the record's order
};

}  // namespace folder

folder::Listing folder_list_files(const std::filesystem::path& root);
folder::Before folder_take_before(const std::filesystem::path& project, const std::filesystem::path& copies);
folder::Changes folder_compare_before(const folder::Before& before, const std::filesystem::path& project);

// {"files": [[path, {"len", "modified_ns"}]...], "copies", "copied"}, with
// `copied` sorted; fails with "path contains invalid UTF-8 characters" for a
// path that is no text.
[[nodiscard]] std::expected<std::string, std::string> folder_before_write_text(const folder::Before& before);
// Also takes the array forms [files, copies, copied] and [len, modified_ns]
// (of exactly 3 and 2 elements); refuses a key given twice.
[[nodiscard]] std::expected<folder::Before, std::string> folder_before_read_text(std::string_view text);

// A regular file below the root, opened without following any link; none
// when it cannot be read or holds more than `limit` bytes.
std::optional<std::string> folder_read_file(const std::filesystem::path& root, const std::string& relative,
                                            std::uint64_t limit);

// A hook the tests use to change a copy after its bytes are written and
// before it is checked; called with the destination.
void set_snapshot_copy_hook(std::function<void(const std::filesystem::path&)> hook);

// The part of a "/"-joined path after its last "/".
std::string folder_path_name(const std::string& path);

}  // namespace qiv::files
