// Uploads: files that reach this computer in parts, each upload a folder of
// its own under "uploads" in the store root, then moved into a project's
// folder. A repeated or resumed part is safe: a part already on disk is
// skipped and one that would leave a gap is refused.
//
//   auto wrote = upload_write_parts(root, "a1-B2-c3", parts);   // {"written": n}
//   auto moved = upload_move_into_project(root, "a1-B2-c3", workspace);
//   // {"added": ["b.txt", "notes 2.txt"], "as": {"b.txt": "b.txt", "notes.txt": "notes 2.txt"}}
//
// Moves into a project never replace anything: an entry goes in under a free
// name ("notes 2.txt", ".env 2", "archive.tar 2.gz") by a rename that refuses
// to overwrite, so a file made there meanwhile makes the move take the next
// number instead of losing that file. Moves take one process-wide lock;
// sending parts and cancelling do not, but a part sent while its upload is
// being moved or made a project is refused. A part that was asked for and
// did not arrive whole (no room for it, a gap before it, a sender gone) is
// remembered until its file holds its bytes, and the upload is not moved
// meanwhile. Errors are the texts the caller answers with.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/limits.hpp"

namespace qiv::store {
class Store;
}

namespace qiv::ui {

using UploadResult = std::expected<Json, UiError>;

// root/uploads/<id>, or "an upload id is 8 to 64 letters, digits or `-`".
[[nodiscard]] std::expected<std::filesystem::path, UiError> upload_dir(const std::filesystem::path& root,
                                                                     std::string_view id);

// One part's bytes written as they arrive, for a sender that streams them
// rather than carrying them in a call: its place is checked when it opens
// (the same rules as a part of a call), then it takes the bytes in pieces
// and is finished once all `length` came. A part never finished (its sender
// gone, a piece refused) leaves nothing of itself: a file it began from the
// start is removed, one it was growing is cut back to its offset.
//
//   auto part = QIV_TRY(UploadPartWriter::open(root, id, "big.bin", 8388608, n));
//   QIV_TRY(part.write(piece));   // as often as pieces come
//   QIV_TRY(part.finish());       // {"written": n}
class UploadPartWriter {
 public:
  [[nodiscard]] static std::expected<UploadPartWriter, UiError> open(const std::filesystem::path& root,
                                                                     std::string_view id, std::string_view path,
                                                                     std::uint64_t offset, std::uint64_t length);
  UploadPartWriter(UploadPartWriter&& other) noexcept;
  UploadPartWriter& operator=(UploadPartWriter&&) = delete;
  UploadPartWriter(const UploadPartWriter&) = delete;
  UploadPartWriter& operator=(const UploadPartWriter&) = delete;
  ~UploadPartWriter();

  [[nodiscard]] std::expected<void, UiError> write(std::span<const std::uint8_t> bytes);
  // {"written": length}, or a refusal when fewer bytes came.
  [[nodiscard]] UploadResult finish();

  // The part's file inside the upload folder `dir`, which is there; the
  // call form opens each of its parts here once all are checked.
  [[nodiscard]] static std::expected<UploadPartWriter, UiError> in_folder(const std::filesystem::path& dir,
                                                                          std::string path, std::uint64_t offset,
                                                                          std::uint64_t length);

 private:
  enum class Mode { start, append, compare };
  UploadPartWriter() = default;
  void give_up();
  // The part's record among the upload's parts that are not whole, made
  // (under the lock of the files being written) before its first byte is
  // written. Ended whole, the records its file now covers go; else its own
  // stays.
  [[nodiscard]] std::expected<void, UiError> begin_record();
  void end_record(bool whole);

  int fd_ = -1;
  Mode mode_ = Mode::start;
  std::filesystem::path target_;
  std::string path_;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t taken_ = 0;
  bool finished_ = false;
  bool live_ = false;  // on the list of parts being written
  std::filesystem::path dir_;
};

// {"written": decoded bytes of every part, skipped ones included}.
[[nodiscard]] UploadResult upload_write_parts(const std::filesystem::path& root, std::string_view id,
                                              const Json& parts);

// {"added": [new names], "as": {upload name: new name}}. The answer is kept
// in the upload's marker, written whole before the first entry moves and
// left when the folder is gone (until the opening's sweep of old uploads):
// a repeated move answers it again, and one a kill cut short finishes the
// moves and answers what the whole move would have. An upload with a part
// that is not whole (refused, failed, cut off or still being written) is
// refused, naming every range missing and every part being written, and
// nothing moves.
[[nodiscard]] UploadResult upload_move_into_project(const std::filesystem::path& root, std::string_view id,
                                                    const std::filesystem::path& project_folder,
                                                    std::stop_token stop = {});

// Makes the upload a new project of that name (trimmed; a taken name gets
// " 2", " 3", ...): the folder becomes the project's folder under
// "workspaces", renamed back when the store refuses the project; refused as
// a move is while a part is not whole. {"id": ..., "name": ...}.
[[nodiscard]] UploadResult upload_finish(const std::filesystem::path& root, store::Store& store, std::string_view id,
                                         std::string_view name, std::stop_token stop = {});

// {}; an upload that does not exist is no error.
[[nodiscard]] UploadResult upload_remove(const std::filesystem::path& root, std::string_view id);

// Tests only: runs with the chosen target path after a name is chosen and
// before the entry is renamed to it.
void set_upload_rename_hook(std::function<void(const std::filesystem::path&)> hook);

// Tests only: runs once a move has found every part of the upload whole,
// before it plans and moves anything.
void set_upload_checked_hook(std::function<void()> hook);

}  // namespace qiv::ui
