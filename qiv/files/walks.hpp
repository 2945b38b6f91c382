// The two walks over a project folder behind files.list and files.search.
// Both skip names beginning with "." or "~$" and node_modules, target,
// build, dist and __pycache__; visit entries in byte order of their names;
// check the stop token at every entry; and pass over in silence whatever
// they cannot read.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/files/limits.hpp"
#include "qiv/files/project_paths.hpp"

namespace qiv::files {


bool walk_skips(std::string_view name);

// Appends {"path", "bytes"} for files (links included) and {"path": ".../",
// "dir": true} for folders, each folder's entries right after it at depth 0.
void files_list_walk(const ResolvedPath& folder, int depth, Json& entries, std::stop_token stop);
// Appends name hits and content hits for everything at or below `start`.
void files_search_walk(const ResolvedPath& start, std::string_view lower_query, std::vector<std::string>& hits,
                       std::stop_token stop);
void files_search_file(const ResolvedPath& file, std::string_view lower_query, std::vector<std::string>& hits,
                       std::stop_token stop = {});
// "{path}:{label}: {text}" with the text trimmed and cut to 200 characters,
// while the list holds at most 60 lines.
void push_search_hit(std::string_view path, std::vector<std::string>& hits, std::string_view label,
                     std::string_view text);

}  // namespace qiv::files
