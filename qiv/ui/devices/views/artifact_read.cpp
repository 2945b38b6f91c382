/*
 * Reads one artifact in steps that each may end the call: the id's form, the store's record, the
 * blob's path, the open, then the bytes. The cheap checks come first, so a bad id never reaches
 * the store and an oversized record never opens a file. Each early end picks the missing, refused
 * or failed outcome.
 */
#include "qiv/ui/devices/views/artifact_read.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "qiv/store/blobs.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::ui {

namespace {

bool artifact_id_text(std::string_view id) {
  // The cast matters because isxdigit is undefined for a negative char. Upper-case digits pass
  // here, but the id must still equal the record's exactly.
  return id.size() == 64 && std::ranges::all_of(id, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

ArtifactRead artifact_open_error_outcome(const FileError& error) {
  switch (error.kind) {
    case FileErrorKind::not_found: return ArtifactMissing{};
    case FileErrorKind::refused:
    case FileErrorKind::too_large: return ArtifactRefused{};
    // Only this outcome carries the error's text; the two above say nothing of the cause.
    default: return ArtifactFailed{error.full_text()};
  }
}

ArtifactRead read_artifact_content(store::Store& store, std::string_view project, std::string_view id,
                                   std::uint64_t limit) {
  if (!artifact_id_text(id)) return ArtifactMissing{};
  auto record = store::store_artifact_get(store, project, id);
  if (!record) return ArtifactFailed{record.error().full_text()};
  if (!*record) return ArtifactMissing{};
  const Artifact& artifact = **record;
  if (artifact.id.size() != 64 || artifact.id != id || artifact.size > limit) return ArtifactRefused{};
  auto path = store::store_blob_path(store, artifact.id);
  if (!path) return ArtifactRefused{};
  // The file's own length is checked against the limit as it is opened.
  auto file = open_owned_file(*path, OwnedFileOpen{.access = FileAccess::read, .create = false, .max_bytes = limit});
  if (!file) return artifact_open_error_outcome(file.error());
  std::string bytes;
  std::string buffer(64 * 1024, '\0');
  while (bytes.size() <= limit) {
    // Asking for one byte past the limit tells a full file from one too long. With a limit of
    // 100,000 the first read asks for 65,536 bytes and, if filled, the next for 34,465; reaching
    // 100,001 means refusal.
    const std::size_t want = std::min<std::uint64_t>(buffer.size(), limit + 1 - bytes.size());
    const ssize_t n = ::read(file->fd(), buffer.data(), want);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no failure, so the same read
      // is tried again.
      if (errno == EINTR) continue;
      return ArtifactFailed{"could not read the artifact: " + std::string(std::strerror(errno))};
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  // A file that grew after it was measured is refused, not read whole.
  if (bytes.size() > limit) return ArtifactRefused{};
  return ArtifactContent{artifact.id, artifact_kind_text(artifact.kind), std::move(bytes)};
}

}  // namespace qiv::ui
