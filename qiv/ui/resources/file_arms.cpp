#include "qiv/ui/resources/file_arms.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "qiv/core/digest.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/files/file_kinds.hpp"
#include "qiv/files/library.hpp"
#include "qiv/files/edits.hpp"
#include "qiv/files/project_paths.hpp"
#include "qiv/files/view.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/resources/call_arms.hpp"
#include "qiv/ui/resources/uploads.hpp"
#include "qiv/model/client.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/file_versions.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

namespace {

using K = ResourceOperationKind;
namespace fs = std::filesystem;

constexpr std::string_view kReplacementCharacter = "\uFFFD";

bool names_something(const fs::path& folder, std::string_view path) {
  auto at = files::resolve_project_path(folder, path);
  if (!at) return false;
  auto facts = files::file_facts(*at);
  return facts && *facts;
}

// The path with the bytes of the names it stands for. The page has a name
// that is not UTF-8 only as the listing's JSON wrote it, with replacement
// characters; a part of the path that names nothing as it stands is the one
// entry of its folder written so. None or several such entries: the path
// stays as given, and nothing is there.
std::string on_disk_path(const fs::path& folder, const std::string& path) {
  if (path.find(kReplacementCharacter) == std::string::npos || names_something(folder, path)) return path;
  std::string found;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string name = path.substr(start, end - start);
    start = end + 1;
    const std::string below = found.empty() ? name : found + "/" + name;
    if (name.empty() || name.find(kReplacementCharacter) == std::string::npos || names_something(folder, below)) {
      found = below;
      continue;
    }
    auto at = files::resolve_project_path(folder, found);
    if (!at) return path;
    auto entries = files::list_folder(*at);
    if (!entries) return path;
    std::optional<std::string> only;
    for (const auto& entry : *entries) {
      if (utf8::is_valid(entry.name) || utf8::decode_lossy(entry.name) != name) continue;
      if (only) return path;
      only = entry.name;
    }
    if (!only) return path;
    found = found.empty() ? *only : found + "/" + *only;
  }
  return found;
}

std::string operation_path(const ResourceContext& cx) {
  return on_disk_path(cx.folder, cx.ref.id.empty() ? Params(cx.input).text("path") : cx.ref.id);
}

std::expected<files::ResolvedPath, std::string> resolve(const ResourceContext& cx, std::string_view path) {
  auto at = files::resolve_project_path(cx.folder, path);
  if (!at) return std::unexpected(at.error().text());
  return std::move(*at);
}

// The folder's last component as text (a trailing separator ignored), or
// the whole path when it has none.
std::string folder_name(const fs::path& folder) {
  fs::path named = folder;
  if (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
  std::string name = named.filename() == ".." ? std::string() : named.filename().string();
  if (name.empty()) name = folder.string();
  return utf8::decode_lossy(name);
}

// The project folder as the person knows it: one named by the project's id
// (the store's own) by the project's name.
std::string shown_folder(const ResourceContext& cx) {
  std::string name = folder_name(cx.folder);
  if (name == cx.project_id && cx.project.id == cx.project_id && !cx.project.name.empty()) return cx.project.name;
  return name;
}

// The requested path as the person gave it, a trailing "/" ignored: the
// whole of it, so two files of one name in different folders are told apart.
std::string shown_path(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  return std::string(trim_unicode_whitespace(path));
}

// "{name} is not in {folder}" when the file system cannot say what is there:
// nothing is, or it cannot be read (the project folder itself may be gone). A
// link that leads out of the folder keeps its own refusal.
std::expected<files::FileFacts, std::string> existing(const ResourceContext& cx, const files::ResolvedPath& at,
                                                      std::string_view path) {
  auto facts = files::file_facts(at);
  if (facts && *facts) return **facts;
  if (!facts && facts.error().kind == files::FileErrorKind::BadPath) return std::unexpected(facts.error().text());
  return std::unexpected(shown_path(path) + " is not in " + shown_folder(cx));
}

// What the path names must be a regular file: a FIFO or a device an agent
// made in the project is never opened, so it cannot hold the request.
std::expected<void, std::string> regular_file(const files::FileFacts& facts, std::string_view path) {
  if (facts.folder) return std::unexpected("`" + std::string(path) + "` is a folder");
  if (!facts.regular) return std::unexpected("there is no file " + std::string(path));
  return {};
}

// Folders first; then by lower-cased name, byte by byte, a prefix first.
bool listed_before(const Json& a, const Json& b) {
  const bool a_dir = a["dir"].get<bool>();
  const bool b_dir = b["dir"].get<bool>();
  if (a_dir != b_dir) return a_dir;
  return to_lower_full(a["name"].get<std::string>()) < to_lower_full(b["name"].get<std::string>());
}

CallResult list_files(const ArmContext& arm, const ResourceContext& cx) {
  arm.services.registry.insert({ResourceKind::file, cx.project_id, "*"}, cx.ref);
  auto at = resolve(cx, operation_path(cx));
  if (!at) return std::unexpected(std::move(at).error());
  auto entries = files::list_folder(*at);
  if (!entries) return std::unexpected(entries.error().text());
  // A folder whose name is not UTF-8 still lists: its entries are named
  // relative to it, and only its shown name needs replacement characters.
  const std::string root = utf8::decode_lossy(cx.folder.string());
  const std::string below = files::project_relative_path(*at);
  std::vector<Json> listed;
  for (const auto& entry : *entries) {
    if (entry.name.starts_with('.')) continue;
    const std::string path = below.empty() ? entry.name : below + "/" + entry.name;
    Json listed_entry{{"name", entry.name}, {"path", path}, {"dir", entry.folder}, {"size", entry.size}};
    if (!entry.folder) listed_entry["kind"] = std::string(files::kind_word(files::kind_of_path(path)));
    listed.push_back(std::move(listed_entry));
  }
  std::ranges::stable_sort(listed, listed_before);
  const std::size_t more = listed.size() > kListedEntries ? listed.size() - kListedEntries : 0;
  listed.resize(std::min(listed.size(), kListedEntries));
  return Json{{"root", root}, {"entries", std::move(listed)}, {"more", more}};
}

bool writable_kind(files::FileKind kind) {
  return kind == files::FileKind::Text || kind == files::FileKind::Markdown || kind == files::FileKind::Map;
}

std::optional<std::string> base_of(const Params& p) {
  std::string base = p.text("base");
  if (base.empty()) return std::nullopt;
  return base;
}

// The text the person's write left is kept as a version too, so the file's
// versions list the change just saved. The write is done by then: a store
// that cannot keep it is logged, and the write still answers as written.
void keep_what_was_written(const ArmContext& arm, const ResourceContext& cx, const std::string& path) {
  if (auto kept = keep_version_of_person_write(arm.store, cx.project_id, cx.folder, path); !kept) {
    log::warn("qiv_ui::host", "the saved text was not kept as a version",
              {{"path", path}, {"error", kept.error().full_text()}});
  }
}

// The checks that belong to the page's writes come first, then the file's
// current text is kept as a version; the write itself is the files
// component's, which keeps the file's encoding and line ends and refuses a
// text its kind does not read.
CallResult write_file(const ArmContext& arm, const ResourceContext& cx) {
  const Params p(cx.input);
  const std::string path = operation_path(cx);
  auto at = resolve(cx, path);
  if (!at) return std::unexpected(std::move(at).error());
  auto facts = files::file_facts(*at);
  if (!facts) return std::unexpected(facts.error().text());
  if (*facts && (*facts)->folder) return std::unexpected("`" + path + "` is a folder");
  if (!writable_kind(files::kind_of_path(path))) return std::unexpected("`" + path + "` is not a text file");
  std::error_code error;
  if (!fs::is_directory(at->full().parent_path(), error)) return std::unexpected("there is no folder for `" + path + "`");
  if (auto kept = keep_version_of_person_write(arm.store, cx.project_id, cx.folder, path); !kept) {
    return std::unexpected(std::move(kept).error());
  }
  auto written = files::write_file(cx.folder, path, files::TextContent{p.text("text")}, base_of(p), arm.stop);
  if (!written) {
    // The person is told of the path they gave, not of its resolved form.
    if (written.error().kind == files::FileErrorKind::Changed) {
      return std::unexpected(files::FileError::changed(path).text());
    }
    return std::unexpected(written.error().text());
  }
  keep_what_was_written(arm, cx, path);
  // Subscribers learn the path that was written, wherever it came from.
  publish_files_changed(arm, cx.project_id, {written->path});
  return Json{{"path", written->path}, {"version", written->version}};
}

// The path resolved, present and a regular file.
std::expected<files::ResolvedPath, std::string> present_regular(const ResourceContext& cx, std::string_view path) {
  auto at = resolve(cx, path);
  if (!at) return std::unexpected(std::move(at).error());
  auto facts = existing(cx, *at, path);
  if (!facts) return std::unexpected(std::move(facts).error());
  if (auto file = regular_file(*facts, path); !file) return std::unexpected(std::move(file).error());
  return at;
}

CallResult file_version(const ResourceContext& cx) {
  const std::string path = operation_path(cx);
  auto at = present_regular(cx, path);
  if (!at) return std::unexpected(std::move(at).error());
  auto bytes = files::read_file_capped(*at, path);
  if (!bytes) return std::unexpected(bytes.error().text());
  return Json{{"version", files::file_version(*bytes)}};
}

// The size and change token of the file, read from the file itself as it
// is opened beneath the folder: no link is followed, at the end or on the
// way, and a FIFO does not hold the open. The path is the reference's id.
CallResult file_probe(const ResourceContext& cx) {
  const std::string path = on_disk_path(cx.folder, cx.ref.id);
  auto at = present_regular(cx, path);
  if (!at) return std::unexpected(std::move(at).error());
  const int folder = ::open(at->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::unexpected(shown_path(path) + " is not in " + shown_folder(cx));
  open_how how{};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // The path as given, not its resolved form: a link it names is refused.
  const std::string relative = path;
  const int fd = static_cast<int>(::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how));
  const int failed = errno;
  ::close(folder);
  if (fd < 0) {
    if (failed == ELOOP) return std::unexpected("`" + path + "` is a link; only the file itself is probed");
    return std::unexpected(shown_path(path) + " is not in " + shown_folder(cx));
  }
  struct stat st{};
  const int got = ::fstat(fd, &st);
  ::close(fd);
  if (got != 0 || !S_ISREG(st.st_mode)) return std::unexpected("there is no file " + path);
  const FileChangeStamp stamp{static_cast<std::uint64_t>(st.st_size),
                              {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                              {st.st_mtim.tv_sec, st.st_mtim.tv_nsec},
                              {st.st_ctim.tv_sec, st.st_ctim.tv_nsec}};
  return Json{{"size", stamp.size}, {"change", file_change_token(stamp)}};
}

CallResult restore_file(const ArmContext& arm, const ResourceContext& cx) {
  auto restored = restore_file_version(arm.store, cx.project_id, cx.folder, Params(cx.input).text("artifact"));
  if (!restored) return std::unexpected(std::move(restored).error());
  publish_files_changed(arm, cx.project_id, {restored->path});
  return Json{{"path", restored->path}, {"undo", restored->undo ? Json(*restored->undo) : Json(nullptr)}};
}

CallResult file_media(const ResourceContext& cx) {
  const std::string path = operation_path(cx);
  if (auto at = present_regular(cx, path); !at) return std::unexpected(std::move(at).error());
  auto media = files::file_media(cx.folder, path);
  if (!media) return std::unexpected(media.error().text());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(media->bytes.data());
  return Json{{"media_type", media->media_type},
              {"version", media->version},
              {"size", media->bytes.size()},
              {"data", model::base64_encode_padded({bytes, media->bytes.size()})}};
}

bool model_extension(std::string_view path) { return files::model_type_for_path(path) != nullptr; }

// The source view of a file (a model file's read-only), or its preview.
CallResult read_file(const ArmContext& arm, const ResourceContext& cx) {
  arm.services.registry.insert({ResourceKind::file, cx.project_id, cx.ref.id}, cx.ref);
  const std::string path = operation_path(cx);
  auto at = resolve(cx, path);
  if (!at) return std::unexpected(std::move(at).error());
  if (auto facts = existing(cx, *at, path); !facts) return std::unexpected(std::move(facts).error());
  if (!Params(cx.input).flag("source")) {
    const auto& preview = arm.services.file_preview;
    return preview(cx.folder, path);
  }
  auto opened = files::open_text_source(cx.folder, path);
  if (!opened) return std::unexpected(opened.error().text());
  Json view = files::file_view_build(*opened);
  if (model_extension(path)) view["read_only"] = true;
  return view;
}

CallResult edit_file(const ArmContext& arm, const ResourceContext& cx) {
  const Params p(cx.input);
  auto edits = files::edits_from_input(p.value("edits"));
  if (!edits) return std::unexpected(edits.error().text());
  // One file for the whole edit: the path is found on disk once.
  const std::string path = operation_path(cx);
  // What the edit replaces stays as a version the person can go back to; a
  // path the project cannot hold is refused by the edit in its own words.
  if (resolve(cx, path)) {
    if (auto kept = keep_version_of_person_write(arm.store, cx.project_id, cx.folder, path); !kept) {
      return std::unexpected(std::move(kept).error());
    }
  }
  auto edited = files::edit_file(cx.folder, path, *edits, base_of(p), arm.stop);
  if (!edited) return std::unexpected(edited.error().text());
  keep_what_was_written(arm, cx, path);
  publish_files_changed(arm, cx.project_id, {edited->path});
  return files::file_view_build(*edited);
}

// Only a person at this computer can see an application open here.
CallResult open_file(const ArmContext& arm, const ResourceContext& cx) {
  if (cx.caller == ResourceCaller::forwarded) return std::unexpected(std::string("files on that computer cannot open in a local app"));
  if (cx.caller != ResourceCaller::person) return std::unexpected(ui_persons_own("files open in their app"));
  const std::string path = operation_path(cx);
  auto at = resolve(cx, path);
  if (!at) return std::unexpected(std::move(at).error());
  auto facts = existing(cx, *at, path);
  if (!facts) return std::unexpected(std::move(facts).error());
  const bool known = files::format_for_path(path) != nullptr || model_extension(path);
  if (files::kind_of_path(path) == files::FileKind::Text || !known) {
    return std::unexpected(std::string("only files QIV has a format for open in their app"));
  }
  if (!facts->regular) return std::unexpected("there is no file " + path);
  const auto& opener = arm.services.open_file;
  if (auto opened = opener(at->full()); !opened) return std::unexpected(std::move(opened).error());
  return Json(nullptr);
}

}  // namespace

void publish_files_changed(const CallContext& call, ResourceRegistry& registry, const std::string& project,
                           const std::vector<std::string>& paths) {
  for (const ResourceRef& subscriber : registry.subscribers({ResourceKind::file, project, "*"})) {
    call.hub->publish(page_event(FilesChanged{.project = project,
                                               .paths = paths,
                                               .session = subscriber.location.session,
                                               .ref = rec::write_value(subscriber)}));
  }
}

void publish_files_changed(const ArmContext& arm, const std::string& project, const std::vector<std::string>& paths) {
  publish_files_changed(arm, arm.services.registry, project, paths);
}

std::string file_stamp_text(const FileChangeStamp& s) {
  return fmt::format("FileStamp {{ size: {}, identity: ({}, {}), modified: ({}, {}), changed: ({}, {}) }}", s.size,
                     s.identity.first, s.identity.second, s.modified.first, s.modified.second, s.changed.first,
                     s.changed.second);
}

std::string file_change_token(const FileChangeStamp& stamp) { return blake3_hex(file_stamp_text(stamp)); }

constexpr std::string_view kFileViewExpired = "This file view expired; open it again";

// The page's uploads, kept apart per runtime and session by upload_key.
CallResult upload_arm(const ArmContext& arm, const ResourceContext& cx) {
  const std::string id = upload_key(cx.ref, cx.input);
  const auto& root = arm.store.root();
  if (cx.kind == K::upload_parts) {
    const Json parts = cx.input.is_object() && cx.input.contains("parts") ? cx.input.at("parts") : Json();
    return upload_write_parts(root, id, parts);
  }
  if (cx.kind == K::upload_cancel) return upload_remove(root, id);
  auto moved = upload_move_into_project(root, id, cx.folder, arm.stop);
  if (!moved) return std::unexpected(std::move(moved).error());
  // A marker answered again is read back from the upload folder, so its
  // names are checked like any outside text.
  auto added = rec::read<std::vector<std::string>>(moved->at("added"));
  if (!added) return std::unexpected(std::move(added).error());
  publish_files_changed(arm, cx.project_id, *added);
  return moved;
}

CallResult run_file_arm(const ArmContext& arm, const ResourceContext& cx) {
  switch (cx.kind) {
    case K::file_read:
      return read_file(arm, cx);
    case K::file_edit:
      return edit_file(arm, cx);
    case K::files:
      return list_files(arm, cx);
    case K::file_write:
      return write_file(arm, cx);
    case K::file_version:
      return file_version(cx);
    case K::file_open:
      return open_file(arm, cx);
    case K::file_media:
      return file_media(cx);
    case K::file_probe:
      return file_probe(cx);
    case K::file_restore:
      return restore_file(arm, cx);
    case K::file_snapshot_open:
      return std::unexpected(std::string("File viewing is unavailable on this computer"));
    // No view opens on this computer, so none is ever there to read.
    case K::file_snapshot_status:
      return std::unexpected(std::string(kFileViewExpired));
    case K::file_snapshot_chunk:
      if (!Params(cx.input).count("offset")) return std::unexpected(std::string("a chunk needs an offset"));
      return std::unexpected(std::string(kFileViewExpired));
    case K::file_snapshot_cancel:
    case K::file_snapshot_close:
      return Json::object();
    case K::upload_parts:
    case K::upload_add:
    case K::upload_cancel:
      return upload_arm(arm, cx);
    default:
      return std::unexpected(operation_not_built(cx.kind));
  }
}

}  // namespace qiv::ui
