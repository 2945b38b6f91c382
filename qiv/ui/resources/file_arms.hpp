// The arms on a project's files: listing a folder (files), reading a file's
// source view or preview (file_read), replacing a text file (file_write),
// editing it (file_edit), its bytes (file_media), its size and change mark
// (file_probe), its version mark (file_version), putting a kept version back
// (file_restore) and opening it in its application (file_open, for a person
// at this computer only). Every path is the
// reference's id, else the input's `path`, resolved beneath the working
// folder; a link that leads out of it is refused, never read or written
// through. A write tells the project's file subscribers which path changed.
#pragma once

#include <cstdint>
#include <stop_token>
#include <utility>
#include <string>
#include <vector>

#include "qiv/ui/host/host.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {

class ResourceRegistry;

// What file_probe's `change` hashes: a file's size, identity (device,
// inode) and the seconds and nanoseconds of its last modification and of
// its last status change.
struct FileChangeStamp {
  std::uint64_t size = 0;
  std::pair<std::uint64_t, std::uint64_t> identity{};
  std::pair<std::int64_t, std::int64_t> modified{};
  std::pair<std::int64_t, std::int64_t> changed{};
};

// "FileStamp { size: 1024, identity: (3, 41), modified: (17, 5), changed: (17, 9) }"
std::string file_stamp_text(const FileChangeStamp& stamp);
// The BLAKE3 of file_stamp_text, 64 lower-case hex digits.
std::string file_change_token(const FileChangeStamp& stamp);

[[nodiscard]] CallResult run_file_arm(const ArmContext& arm, const ResourceContext& cx);

// For every reference under (file, project, "*") of the registry: a host
// event {kind: "files_changed", project, paths, session, ref}. The arm's
// form serves the file arms; the host's serves work that changes a
// project's files outside them (a Bring).
void publish_files_changed(const CallContext& call, ResourceRegistry& registry, const std::string& project,
                           const std::vector<std::string>& paths);
void publish_files_changed(const ArmContext& arm, const std::string& project, const std::vector<std::string>& paths);

}  // namespace qiv::ui
