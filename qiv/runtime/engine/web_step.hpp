// Two small pieces the tool adapters share: the web search step of the web
// tool, which asks the current model client to search, and the filter that
// keeps the files a run changed.
//
//   auto hits = web_search_step(*client, "rust async", 5, stop);
//   // a client without web search: "tool error: this model has no web search"
//   keep_changed_since(stamps, run_started);
//
// File times are compared in units of 100 nanoseconds, the remainder of
// both the file's time and the moment dropped: a file stamped a few
// nanoseconds before the moment, inside the same unit, counts as changed at
// it (file systems and clocks do not agree below that).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/records/tool_error.hpp"
#include "qiv/model/client.hpp"

namespace qiv::runtime {

[[nodiscard]] std::expected<std::vector<model::WebHit>, ToolError> web_search_step(const model::ModelClient& client,
                                                                                   std::string_view query,
                                                                                   std::size_t max_results,
                                                                                   std::stop_token stop);

__extension__ using Nanos128 = unsigned __int128;

// A file found under a folder: its path and its last change in nanoseconds
// since 1970-01-01 UTC.
struct FileStamp {
  std::string path;
  Nanos128 modified = 0;
};

// The 100-nanosecond unit of a file time (past 64 bits: the largest count).
std::uint64_t file_time_unit(Nanos128 modified);
// The 100-nanosecond unit of a moment.
std::int64_t moment_unit(std::chrono::system_clock::time_point since);

// Keeps, in order, the entries changed at or after `since`. `Entry` is any
// record with a `modified` member of type Nanos128.
template <typename Entry>
void keep_changed_since(std::vector<Entry>& entries, std::chrono::system_clock::time_point since) {
  const std::int64_t floor = moment_unit(since);
  std::erase_if(entries, [&](const Entry& e) {
    const std::uint64_t unit = file_time_unit(e.modified);
    return floor >= 0 && unit < static_cast<std::uint64_t>(floor);
  });
}

}  // namespace qiv::runtime
