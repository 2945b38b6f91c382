// The checked, size-limited read of an artifact's record and bytes that a
// result download hands out. It trusts neither the asked id nor the file on
// disk: the bytes come back only when the id is 64 hex digits, the record
// exists and names itself, the file in `objects` is an ordinary file, and
// everything fits the limit (checked against the record, the file's length
// and the bytes read, never reading more than limit + 1).
//
//   auto read = read_artifact_content(store, project, id, 52'428'800);
//   if (auto* content = std::get_if<ArtifactContent>(&read)) ... content->bytes
//
// Blocking: call it on a worker thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "qiv/core/owned_file.hpp"
#include "qiv/store/store.hpp"

namespace qiv::ui {

struct ArtifactContent {
  std::string id;
  std::string kind;  // the kind as text: "text", "json", ...
  std::string bytes;
};
struct ArtifactMissing {};  // a malformed id, no record, or no file
struct ArtifactRefused {};  // a record or file that fails a check, or content over the limit
struct ArtifactFailed {
  std::string error;  // what the store or the file system said
};
using ArtifactRead = std::variant<ArtifactContent, ArtifactMissing, ArtifactRefused, ArtifactFailed>;

ArtifactRead read_artifact_content(store::Store& store, std::string_view project, std::string_view id,
                                   std::uint64_t limit);

// The outcome of a failed open of the artifact's file: missing when it does
// not exist, refused when something other than a regular file stands there
// (a link is never followed), failed otherwise.
ArtifactRead artifact_open_error_outcome(const FileError& error);

}  // namespace qiv::ui
