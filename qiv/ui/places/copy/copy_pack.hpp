// Packs: the tar archives (GNU headers, long names in GNU long-name records)
// that carry a project's files and deletions to another computer. The
// marker `.qiv-copy.json` {"deleted", "version"} comes first, so a reader
// knows at once whether a file is a project copy at all.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "qiv/ui/error.hpp"
#include "qiv/ui/places/copy/copy_records.hpp"

namespace qiv::ui {

inline constexpr std::string_view kCopyMarker = ".qiv-copy.json";

// How a packed file or link stood when it was read: a later change to it
// changes one of these.
struct CopyStamp {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const CopyStamp&, const CopyStamp&) = default;
};

// What a pack holds, learnt while it was written, so that no file is read
// twice: the entries of the listed files and links as their bytes went in
// (what manifest_of_paths would give for them), their stamps, the
// deletions it carries, and the SHA-256 of the pack itself in lower-case hex
// (a stream id).
struct PackedCopy {
  Manifest manifest;
  std::vector<CopyStamp> stamps;
  std::vector<CopyStamp> git_stamps;  // of `.git`'s entries, when it went
  std::vector<std::string> deleted;
  std::string sha256;
};

struct CopyPackOptions {
  // Where the pack's blocks go in place of `output`, in order; false stops
  // the packing.
  std::function<bool(std::string_view)> write{};
  bool digest = true;      // PackedCopy::sha256 is taken (left empty without)
  std::stop_token stop{};  // ends the packing between two entries
};

// Writes the marker, the listed files and links in list order, and with
// `with_git` the whole `.git` folder, into `output` (created or truncated)
// or to `options.write`.
// A listed path that is gone, a folder or under a parent that is no folder
// is passed over; one with a `.git` component or that fails the path check
// stops the pack. A file that changed size while it was read stops it too.
[[nodiscard]] std::expected<PackedCopy, UiError> build_copy_pack(const std::filesystem::path& folder,
                                                           std::span<const std::string> paths,
                                                           std::span<const std::string> deleted, bool with_git,
                                                           const std::filesystem::path& output,
                                                           const CopyPackOptions& options = {});

// The stamps a pack of these paths would take, in its order and without
// reading a byte: the listed files and links (PackedCopy::stamps), then
// with `with_git` each entry of `.git` (PackedCopy::git_stamps), a folder
// with only its path. A path the pack would refuse is refused here in the
// same words. A pack whose stamps are these holds the bytes of any other
// pack made while the files stood so.
[[nodiscard]] std::expected<std::vector<CopyStamp>, UiError> copy_pack_stamps(const std::filesystem::path& folder,
                                                                             std::span<const std::string> paths,
                                                                             bool with_git);

// Whether every packed path, `.git`'s included, still stands as it was read
// and every deleted one is still absent (false as soon as one was written,
// replaced, removed or made since).
[[nodiscard]] bool copy_pack_sources_unchanged(const std::filesystem::path& folder, const PackedCopy& packed);

// Called with a relative path before a present file is replaced by other
// content or removed, so that its version here can be restored; an error's
// text refuses the entry.
using CopyKeepHook = std::function<std::expected<void, std::string>(const std::string& path)>;

// The paths a pack may carry when the receiver asked for them: a file entry
// or deletion of any other path, or a folder entry, refuses the whole pack
// before anything of it is applied. With `manifest`, the pack must also hold
// exactly what the sender's manifest says of it: a file whose bytes, size or
// mode or a link whose target are not its entry's, one without an entry, or
// an entry the pack lacks refuses it whole in the same way, naming the path.
// A pack that came unasked (`asked` false, a copy sent here) is bound by its
// manifest alone: its deletions are the sender's to make, and the `.git`
// entries of a first copy, which no manifest lists, go as they came.
struct CopyPackScope {
  std::set<std::string> files;
  std::set<std::string> deleted;
  const Manifest* manifest = nullptr;
  bool asked = true;
};

// A test's look into an apply: runs after each file the commit put in place
// or moved away, with their count so far.
struct CopyApplyHooks {
  std::function<void(std::size_t committed)> committed;
};

// Unpacks a pack into the folder: per-entry problems land in `refused` and
// the apply goes on; a broken archive or marker stops it with nothing
// applied. Every file is first staged in the folder's stage folder (which
// no listing shows); then, under a journal there, present files are moved
// aside and the staged ones renamed over their targets, and deletions moved
// away. A deletion empties its folders up to the project folder itself.
// What an earlier apply of a program that ended midway left is put right
// first (recover_copy_stages).
[[nodiscard]] std::expected<Applied, UiError> apply_copy_pack(const std::filesystem::path& folder,
                                                              const std::filesystem::path& pack, bool allow_git,
                                                              const CopyKeepHook& keep,
                                                              const CopyPackScope* scope = nullptr,
                                                              const CopyApplyHooks& hooks = {});

// The stages of applies whose program is gone: one that was committing is
// undone (the files moved aside go back, those put where none was go),
// leaving the folder as it was before; then every such stage is removed.
// Stages of this process and of running ones are left alone.
[[nodiscard]] std::expected<void, UiError> recover_copy_stages(const std::filesystem::path& folder);

}  // namespace qiv::ui
