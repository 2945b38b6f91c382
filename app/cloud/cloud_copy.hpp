// Copy to Cloud: a project's working folder sent to the account's cloud
// runtime, file by file in parts, over that runtime's host calls:
//
//   upload_project_parts {upload, parts: []}          opens the upload
//   upload_project_parts {upload, parts: [{path, offset, data}, ...]}
//   upload_project_finish {upload, name}              makes the project there
//   upload_project_cancel {upload}                    after a failure or a stop
//
// each through remote_call_with_retries (qiv/ui/places/remote/remote_call.hpp).
// One copy runs at a time; its statuses go to the page as
// "devirir:cloud_copy" ({phase: starting | copying | done | failed |
// stopped, name, ...}), "copying" at most every 250 ms.
//
//   auto cloud = cloud_copy_project(client, hub, "Site", folder, stop);
//
// Limits: 50,000 files and 1 GiB in the folder (links left out and never
// followed; .git and node_modules count like any folder); a part carries at
// most 512 KiB of a file, a batch at most 512 KiB of data and 200 parts.
// Only devirir.cloud_copy_stop (or the call's own stop) stops a copy; it is
// seen after the scan, after the cloud runtime's start and after each batch.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "app/cloud/cloud_client.hpp"
#include "qiv/core/json.hpp"

namespace qiv::ui {
class HostEventHub;
}

namespace qiv::app {

inline constexpr std::uint64_t kCloudCopyMaxFiles = 50'000;
inline constexpr std::uint64_t kCloudCopyMaxBytes = 1'073'741'824;
// Bounds the memory of a copy to one batch, whatever the project holds.
inline constexpr std::size_t kCloudCopyBatchBytes = 524'288;
inline constexpr std::size_t kCloudCopyBatchParts = 200;
inline constexpr std::chrono::milliseconds kCloudCopyStatusEvery{250};

inline constexpr std::string_view kCloudCopyRunning = "A copy to the cloud is already running.";
inline constexpr std::string_view kCloudCopyStopped = "The copy was stopped.";

struct CloudCopyFile {
  std::string path;  // relative to the folder, "/" between its parts
  std::uint64_t size = 0;
  friend bool operator==(const CloudCopyFile&, const CloudCopyFile&) = default;
};

// The files of a folder, sorted by path (bytes), then size.
struct CloudCopyScan {
  std::filesystem::path folder;
  std::vector<CloudCopyFile> files;
};
// More files or bytes than the limits allow: the scan ended there.
struct CloudCopyTooLarge {};

// Walks the folder, depth first: links are left out and never followed, as
// are entries whose relative path is not UTF-8 and anything that is not a
// regular file or a folder (a pipe or a device could not be read whole).
// "<folder> is not a folder" (a link to one is none); a folder that cannot
// be listed is "<path>: <system's message>".
[[nodiscard]] std::expected<std::variant<CloudCopyScan, CloudCopyTooLarge>, std::string> cloud_copy_scan_folder(
    const std::filesystem::path& folder, std::uint64_t file_limit, std::uint64_t byte_limit);

// {"phase": "copying", "name", "files", "bytes", "total_files", "total_bytes"}.
Json cloud_copy_progress_status(const std::string& name, std::uint64_t files, std::uint64_t bytes,
                                std::uint64_t total_files, std::uint64_t total_bytes);

// “<name>” is larger than Copy to Cloud takes (1 GB or 50000 files). ...
std::string cloud_copy_too_large(const std::string& name);

// The copy, start to end: the cloud's answer to upload_project_finish, or
// the person's message. Statuses go to `hub` (none: kept as the last only).
[[nodiscard]] std::expected<Json, std::string> cloud_copy_project(const CloudClient& client, ui::HostEventHub* hub,
                                                                  const std::string& name,
                                                                  const std::filesystem::path& folder,
                                                                  std::stop_token stop = {});

}  // namespace qiv::app
