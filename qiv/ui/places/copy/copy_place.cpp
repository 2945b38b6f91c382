/*
 * Answers the calls by which another computer copies a project to and from this one. For a copy
 * coming in, the parts are appended to a stream file and the last one has it applied; for one
 * going out, a pack is built, read in parts and then settled. An epoch per destination ties the
 * steps together: a plan or pack made at one epoch is stale at another. Receipts let a repeated
 * call get its answer again without redoing the work. A lock per destination covers each call, and
 * a part ahead of its turn lets go of it while waiting.
 */
#include "qiv/ui/places/copy/copy_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <span>
#include <system_error>
#include <vector>

#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/interact/interaction/registry.hpp"
#include "qiv/orchestrate/agent_tools/tool_pieces.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/chat/held_origin.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/places/copy/copy_pack.hpp"
#include "qiv/ui/places/copy/copy_paths.hpp"
#include "qiv/ui/places/copy/copy_receive.hpp"
#include "qiv/ui/places/copy/copy_records.hpp"
#include "qiv/ui/places/copy/copy_scan.hpp"
#include "qiv/ui/places/copy/copy_wire.hpp"

namespace qiv::ui {

namespace {

// Stands for an epoch not given. Using the largest value, and not 0, keeps it from matching a low
// epoch that is really stored.
constexpr std::uint64_t kNoEpoch = std::numeric_limits<std::uint64_t>::max();

UiError file_error(int code, const std::filesystem::path& path) {
  return ui_error(store::io_error(std::error_code(code, std::system_category()), path.string()));
}

UiError file_error(const std::error_code& code, const std::filesystem::path& path) {
  return ui_error(store::io_error(code, path.string()));
}

// An epoch the caller leaves out, or gives in another form, matches no
// stored epoch short of the largest.
std::uint64_t epoch_of(const Json& object, std::string_view key) { return Params(object).count(key).value_or(kNoEpoch); }

// One key serves the lock and the stored manifest, epoch, packs and receipts. copy_destination
// builds its key here too, so the lock taken before the destination is known guards the right
// records.
std::string origin_key_of(const Json& params) {
  const Params p(params);
  return p.text("origin") + ":" + p.text("origin_project");
}

// Keeps apart a store that failed (an error) and a record that is not there (an empty optional),
// which callers treat differently.
std::expected<std::optional<Json>, UiError> record_get(store::Store& store, std::string_view kind,
                                                       std::string_view id) {
  auto got = store::store_record_get(store, kind, id);
  if (!got) return std::unexpected(ui_error(std::move(got.error())));
  return std::move(*got);
}

std::expected<void, UiError> record_put(store::Store& store, std::string_view kind, std::string_view id,
                                        std::string_view scope, const Json& value) {
  auto put = store::store_record_put(store, kind, id, scope, value);
  if (!put) return std::unexpected(ui_error(std::move(put.error())));
  return {};
}

// Starts as an array so that an empty list is written as [] and not as null.
Json strings_json(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& item : list) out.push_back(item);
  return out;
}

// The length of the file at the path; none when it is missing or cannot be
// looked at.
std::optional<std::uint64_t> file_length(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow a link, so a link counts as no file, like a folder or any other thing
  // that is not regular.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The hook holds references, so it must not outlive the call, the destination or the services;
// copy_put uses it within a single apply. Without a `keep` service the hook is empty.
CopyKeepHook keep_hook(const PlacesCall& call, const CopyDestination& destination, const CopyPlaceServices& services) {
  if (!services.keep) return {};
  return [&call, &destination, &services](const std::string& path) -> std::expected<void, std::string> {
    return services.keep(call.store, destination.project, destination.folder, path);
  };
}

// Compares the folder with the manifest last agreed on. Nothing is reserved by this: the caller
// sends the epoch back with its parts, and copy_put finds out whether it still holds.
CallResult copy_state(const PlacesCall& call, const Json& params, std::stop_token stop) {
  auto destination = copy_destination(call, params);
  if (!destination) return std::unexpected(std::move(destination.error()));
  // `first` is told by the absence of this record alone, so an agreed manifest with no entries
  // still counts as a copy made before.
  auto agreed = record_get(call.store, kCopyManifestKind, destination->key);
  if (!agreed) return std::unexpected(std::move(agreed.error()));
  auto manifest = store_get_copy_manifest(call.store, destination->key);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto changes = compute_copy_changes(destination->folder, *manifest, copy_list_bounds(std::move(stop)));
  if (!changes) return std::unexpected(std::move(changes.error()));
  // Only reported here. copy_put looks again for itself and refuses, since work may start after
  // this answer.
  const bool busy = project_work_running(call, destination->project);
  auto epoch = store_get_copy_epoch(call.store, destination->key);
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  Json answer = Json::object();
  answer["project"] = Json{{"id", destination->project.id}, {"name", destination->project.name}};
  answer["first"] = !agreed->has_value();
  answer["changes"] = changes->serialize();
  answer["busy"] = busy;
  answer["epoch"] = *epoch;
  return answer;
}

// `next` is the offset at which the next part has to start.
Json not_done(std::uint64_t next) { return Json{{"done", false}, {"next", next}}; }

// The part's bytes as decoded before the lock, or as they came raw (none
// when `data` is not standard Base64); nothing when the part came ahead of
// its turn and may still wait for it.
std::optional<CallResult> copy_put(const PlacesCall& call, const Json& params,
                                   std::optional<std::span<const std::uint8_t>> bytes, bool may_wait,
                                   const CopyPlaceServices& services) {
  auto destination = copy_destination(call, params);
  if (!destination) return std::unexpected(std::move(destination.error()));
  // Looked at for each part, not only the last, so work that starts in the middle of a transfer
  // stops it at the next part.
  if (project_work_running(call, destination->project)) {
    return std::unexpected(ui_refusal(std::string(kCopyWorkRunning)));
  }
  const Params p(params);
  const std::string stream = p.text("stream");
  const std::uint64_t epoch = epoch_of(params, "epoch");
  // The epoch and the stream are both in the id, so the same bytes sent under a later plan are a
  // new copy and not a repeat.
  const std::string receipt_id = destination->key + ":" + std::to_string(epoch) + ":" + stream;
  auto receipt = record_get(call.store, kCopyReceiptKind, receipt_id);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // Comes before the epoch is compared, so a repeat of a last part already applied gets its first
  // answer whatever the epoch is by now.
  if (*receipt) return Json{{"done", true}, {"applied", std::move(**receipt)}};

  auto current = store_get_copy_epoch(call.store, destination->key);
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current != epoch) return std::unexpected(ui_refusal(std::string(kCopyPlanStale)));
  auto path = copy_stream_path(call.store.root(), stream);
  if (!path) return std::unexpected(std::move(path.error()));
  // Waits until here so that a repeat is answered from its receipt, and a stale plan is named as
  // such, even when the data does not decode.
  if (!bytes) return std::unexpected(ui_refusal("the part's `data` is not standard Base64"));
  const std::span<const std::uint8_t> data = *bytes;
  if (data.size() > kCopyPutMaxBytes) return std::unexpected(ui_refusal(std::string(kCopyPartTooBig)));

  // A part that does not start where the file ends writes nothing: the
  // origin resumes from the length named, which also picks up a stream
  // broken off earlier where it stopped. One ahead of the file's end first
  // waits a while for the parts sent before it.
  const std::uint64_t offset = p.count("offset").value_or(0);
  // No file yet counts as length 0, so the part at offset 0 creates it. With 1000 bytes on disk, a
  // part at 1000 is written; one at 500 is answered with next 1000; one at 1500 waits if it may,
  // and otherwise gets next 1000 too.
  const std::uint64_t length = file_length(*path).value_or(0);
  if (offset > length && may_wait) return std::nullopt;
  if (offset != length) return not_done(length);
  {
    // O_APPEND puts the bytes at the file's end, which the check above has shown to be `offset`;
    // the caller's lock keeps other parts from moving it. A link at the path reads as length 0
    // above and fails to open here.
    const UniqueFd file(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return std::unexpected(file_error(errno, *path));
    // Written a slice at a time: the page cache takes each write in pieces
    // of about its size, and pieces of a megabyte came fresh from the
    // system several times as dear per byte, a part's write waiting on it.
    constexpr std::size_t kSlice = 128 * 1024;
    std::size_t written = 0;
    while (written < data.size()) {
      // A write may take less than it was offered, so the count returned moves the position, not
      // the slice size. A part of 300 KiB goes out as 128, 128 and 44 when each write is taken
      // whole.
      const ssize_t n =
          ::write(file.get(), data.data() + written, std::min(kSlice, data.size() - written));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // No part stays in halves: the next one is asked from where this
        // one began.
        const int failed = errno;
        (void)::ftruncate(file.get(), static_cast<off_t>(length));
        // Reports the errno saved before ftruncate, which may set one of its own.
        return std::unexpected(file_error(failed, *path));
      }
      written += static_cast<std::size_t>(n);
    }
  }
  // An empty part that is not the last is allowed: it adds nothing and gets its own offset back as
  // `next`.
  if (!p.flag("last")) return not_done(offset + data.size());

  // The manifest is read only here: it travels with the last part alone.
  const Json* sent = p.find("manifest");
  auto manifest = Manifest::from_value(sent != nullptr ? *sent : Json());
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // Borrows the manifest by pointer, which is enough because the apply finishes before this
  // function returns. `epoch` and `receipt_id` go along so that the apply works with the same ones
  // checked above.
  ReceivedCopy copy{.stream = *path,
                    .folder = destination->folder,
                    .first = p.flag("first"),
                    .manifest = &*manifest,
                    .copy_key = destination->key,
                    .epoch = epoch,
                    .receipt_id = receipt_id};
  auto applied = apply_received_copy(call.store, copy, keep_hook(call, *destination, services));
  if (!applied) return std::unexpected(std::move(applied.error()));
  return Json{{"done", true}, {"applied", applied->serialize()}};
}

// The stream file's name with `tar` replaced by a fresh id, in its folder.
std::filesystem::path partial_path(const std::filesystem::path& stream) {
  std::filesystem::path partial = stream;
  partial.replace_extension(new_uuid_v4_hex() + ".partial");
  return partial;
}

// Builds the pack for the files asked for, or finds the one built earlier, and answers with the
// stream name that copy_part and copy_settle take. The record stored beside it is what copy_settle
// later reads, so it must say what the pack really holds.
CallResult copy_pack(const PlacesCall& call, const Json& params) {
  auto destination = copy_destination(call, params);
  if (!destination) return std::unexpected(std::move(destination.error()));
  const std::vector<std::string> files = orchestrate::input_strings(params, "files");
  const std::vector<std::string> deleted = orchestrate::input_strings(params, "deleted");
  // Taken from the files as they are now. It becomes part of the stream's name, so a file changed
  // since an earlier pack gives another name and cannot be served from the old bytes.
  auto manifest = manifest_of_paths(destination->folder, files);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto epoch = store_get_copy_epoch(call.store, destination->key);
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  // The same request against the same files at the same epoch names the
  // same pack, so a repeat reuses the one built.
  Json plan = Json::object();
  plan["key"] = destination->key;
  plan["epoch"] = *epoch;
  plan["files"] = strings_json(files);
  plan["deleted"] = strings_json(deleted);
  plan["manifest"] = manifest->serialize();
  const std::string stream = sha256_hex(print_json(plan));
  auto path = copy_stream_path(call.store.root(), stream);
  if (!path) return std::unexpected(std::move(path.error()));
  const std::string pack_id = destination->key + ":" + stream;
  auto record = record_get(call.store, kCopyPackKind, pack_id);
  if (!record) return std::unexpected(std::move(record.error()));

  std::uint64_t size = 0;
  std::string digest;
  // True only when there is a record, so it may be read below without another look.
  if (copy_pack_file_current(*record, *path)) {
    std::error_code ec;
    size = std::filesystem::file_size(*path, ec);
    if (ec) return std::unexpected(file_error(ec, *path));
    digest = Params(**record).text("sha256");
  } else {
    // A file may be left under this name whose record is missing or no longer fits it.
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
    const auto partial = partial_path(*path);
    // Built under another name so that the stream's own name never shows a pack half written. On
    // failure that name is removed again below.
    auto built = build_copy_pack(destination->folder, files, deleted, false, partial);
    if (!built) {
      // A half-written pack is of no use to a later call, which builds anew.
      std::filesystem::remove(partial, ignored);
      return std::unexpected(std::move(built.error()));
    }
    digest = built->sha256;
    std::error_code ec;
    size = std::filesystem::file_size(partial, ec);
    // Both names are in one folder, so the rename replaces in a single step. It is skipped when
    // the size could not be read, and the one check below covers both failures.
    if (!ec) std::filesystem::rename(partial, *path, ec);
    if (ec) {
      std::filesystem::remove(partial, ignored);
      return std::unexpected(file_error(ec, *path));
    }
  }
  Json stored = Json::object();
  stored["manifest"] = manifest->serialize();
  stored["deleted"] = strings_json(deleted);
  stored["epoch"] = *epoch;
  stored["size"] = size;
  stored["sha256"] = digest;
  // Stored after the rename: a stop between the two leaves a file without its record, which the
  // next call does not trust and builds again. The other order could leave a record that speaks of
  // a pack not there yet.
  if (auto put = record_put(call.store, kCopyPackKind, pack_id, destination->key, stored); !put) {
    return std::unexpected(std::move(put.error()));
  }
  Json answer = Json::object();
  answer["stream"] = stream;
  answer["size"] = size;
  answer["epoch"] = *epoch;
  answer["manifest"] = manifest->serialize();
  answer["deleted"] = strings_json(deleted);
  return answer;
}

// Needs only the stream name and an offset, and changes nothing, so a part can be asked for again
// after a broken answer. The caller adds up the next offset from the bytes it got.
CallResult copy_part(const PlacesCall& call, const Json& params) {
  const Params p(params);
  auto path = copy_stream_path(call.store.root(), p.text("stream"));
  if (!path) return std::unexpected(std::move(path.error()));
  const std::uint64_t offset = p.count("offset").value_or(0);
  // O_NONBLOCK keeps the open from hanging should the path be a FIFO with no writer; it makes no
  // difference to a regular file.
  const UniqueFd file(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(file_error(errno, *path));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(file_error(errno, *path));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  std::string buffer;
  // An offset at or past the end reads nothing and is answered with empty data and `done` true.
  if (offset < length) {
    buffer.resize(kCopyPartBytes);
    ssize_t n = -1;
    do {
      n = ::pread(file.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(file_error(errno, *path));
    // Fewer bytes than asked for are normal near the end. The buffer must shrink to them, or the
    // zeros it was filled with would be sent as content.
    buffer.resize(static_cast<std::size_t>(n));
  }
  Json answer = Json::object();
  answer["data"] = base64_encode(buffer);
  // Of a file of 1000 bytes, 100 bytes read at offset 900 make 1000 >= 1000, so the part is the
  // last.
  answer["done"] = offset + buffer.size() >= length;
  return answer;
}

// Records what the other side really took from a pack. Only then does the agreed manifest change;
// building and reading the pack leave it as it was.
CallResult copy_settle(const PlacesCall& call, const Json& params) {
  auto destination = copy_destination(call, params);
  if (!destination) return std::unexpected(std::move(destination.error()));
  store::Store& store = call.store;
  const std::vector<std::string> paths = orchestrate::input_strings(params, "paths");
  const std::string stream = Params(params).text("stream");
  // The word in the middle keeps these ids apart from the receipts of copy_put, which are of the
  // same kind but have the epoch's number there.
  const std::string settle_id = destination->key + ":settle:" + stream;
  auto settled = record_get(store, kCopyReceiptKind, settle_id);
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (*settled) return Json{{"ok", true}};
  // A stale pack is an ordinary answer and not an error: the caller has to start over from a new
  // pack.
  const Json stale{{"ok", false}, {"stale", true}};
  const std::string pack_id = destination->key + ":" + stream;
  auto record = record_get(store, kCopyPackKind, pack_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return stale;
  const Json& pack = **record;
  auto manifest = Manifest::from_value(pack.is_object() && pack.contains("manifest") ? pack["manifest"] : Json());
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const std::vector<std::string> deleted = orchestrate::input_strings(pack, "deleted");
  // A record without a usable epoch gives kNoEpoch, which leads to the stale answer below.
  const std::uint64_t built_at = epoch_of(pack, "epoch");
  auto current = store_get_copy_epoch(store, destination->key);
  if (!current) return std::unexpected(std::move(current.error()));
  if (built_at != *current) return stale;

  auto agreed = store_get_copy_manifest(store, destination->key);
  if (!agreed) return std::unexpected(std::move(agreed.error()));
  agreed->merge_paths(*manifest, paths);
  for (const auto& path : deleted) {
    // A deletion counts only if the other side names it among `paths`. With deleted [a, b] and
    // paths [a], the entry of `a` goes and that of `b` stays agreed.
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) agreed->entries.erase(path);
  }
  // The manifest is stored before the epoch moves: if the bump fails and leaves the epoch as it
  // was, a repeat still passes the comparison above and can settle.
  if (auto put = store_put_copy_manifest(*agreed, store, destination->key); !put) {
    return std::unexpected(std::move(put.error()));
  }
  // Moving the epoch on makes everything else planned at the old one stale, as it was compared
  // with an agreed manifest that has just changed.
  if (auto bumped = store_bump_copy_epoch(store, destination->key, built_at); !bumped) {
    return std::unexpected(std::move(bumped.error()));
  }
  // Has to be stored before the pack's record is deleted: with that record gone, the receipt is
  // all that tells a repeat of this call from a stale one.
  if (auto put = record_put(store, kCopyReceiptKind, settle_id, destination->key, Json{{"paths", strings_json(paths)}});
      !put) {
    return std::unexpected(std::move(put.error()));
  }
  (void)store::store_record_delete(store, kCopyPackKind, pack_id);  // a pack left over is stale from now on
  if (!stream.empty()) {
    auto path = copy_stream_path(store.root(), stream);
    if (!path) return std::unexpected(std::move(path.error()));
    // The settling is done by now, so a file that cannot be removed does not turn the answer into
    // a failure.
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
  return Json{{"ok", true}};
}

// A part that came ahead of its turn gives up the lock while it waits, so
// that the parts before it can be written; its bytes are decoded before the
// lock, beside the writing of another part.
CallResult copy_put_in_turn(const PlacesCall& call, const Json& params, const std::string& key,
                            std::optional<std::span<const std::uint8_t>> bytes, std::stop_token stop,
                            const CopyPlaceServices& services) {
  // Parts of one copy may arrive on several calls at once and out of order. Each tries under the
  // lock; one that is too early lets go, waits until another part has been answered, and tries
  // again.
  const auto lock = copy_locks(call).lock(CopyLockKind::destination, key);
  const auto turns = copy_locks(call).turns(key);
  auto deadline = std::chrono::steady_clock::now() + services.turn_wait;
  while (true) {
    // Read before the lock is taken. A part answered between this look and the wait has then
    // already moved the count past `seen`, and the wait cannot miss it.
    const std::uint64_t seen = turns->seen();
    std::optional<CallResult> answer;
    {
      // The inner block ends the hold before the wait. Waiting with the lock held would keep out
      // the very part that is waited for.
      auto held = lock->acquire(stop);
      if (!held) return std::unexpected(call_stopped());
      if (services.locked) services.locked("copy_put", key);
      // Once the deadline has passed, copy_put may no longer ask to wait and must answer, which
      // ends the loop. A wait that fails sets the deadline to the present, so the next round is
      // the last.
      answer = copy_put(call, params, bytes, std::chrono::steady_clock::now() < deadline, services);
    }
    if (answer) {
      // Counted for refusals as well as for parts written, so those waiting look again at what the
      // stream file holds now.
      turns->answered();
      return std::move(*answer);
    }
    // Past the parts a sender may have waiting, a part is answered at
    // once with where the stream file ends.
    if (!turns->wait_past(seen, deadline, stop)) deadline = std::chrono::steady_clock::now();
    // A stop during the wait ends the call here, without another turn for the lock.
    if (stop.stop_requested()) return std::unexpected(call_stopped());
  }
}

}  // namespace

// Takes the destination's lock before the method runs, so the methods themselves never lock.
// copy_put goes its own way because it must be able to let the lock go between tries.
CallResult copy_answer(const PlacesCall& call, std::string_view method, const Json& params, std::stop_token stop,
                       const CopyPlaceServices& services) {
  const std::string key = origin_key_of(params);
  if (method == "copy_put") {
    // Owns the decoded bytes for as long as the call waits; the span below only points into it.
    std::vector<std::uint8_t> data;
    std::optional<std::span<const std::uint8_t>> bytes;
    // Data that does not decode leaves `bytes` empty instead of failing here, as copy_put has
    // earlier answers to give first.
    if (copy_part_bytes(params, data)) bytes = std::span<const std::uint8_t>(data);
    return copy_put_in_turn(call, params, key, bytes, std::move(stop), services);
  }
  const auto lock = copy_locks(call).lock(CopyLockKind::destination, key);
  // Passes the token by copy, since copy_state still needs it for its scan.
  auto held = lock->acquire(stop);
  if (!held) return std::unexpected(call_stopped());
  if (services.locked) services.locked(method, key);
  if (method == "copy_state") return copy_state(call, params, std::move(stop));
  if (method == "copy_pack") return copy_pack(call, params);
  if (method == "copy_part") return copy_part(call, params);
  if (method == "copy_settle") return copy_settle(call, params);
  return std::unexpected(ui_refusal("unknown method `" + std::string(method) + "`"));
}

// The way in for bytes that need no decoding. They are not copied here, so the caller's buffer
// must stay valid through any wait for a turn.
CallResult copy_put_raw(const PlacesCall& call, const Json& params, std::span<const std::uint8_t> bytes,
                        std::stop_token stop, const CopyPlaceServices& services) {
  if (Params(params).flag("last")) {
    return std::unexpected(ui_refusal("a part sent raw is never the last: that one goes with its manifest"));
  }
  return copy_put_in_turn(call, params, origin_key_of(params), bytes, std::move(stop), services);
}

// Finds the project held for an origin, and its folder. Each method but copy_part starts here, so
// even a call that only asks for the state leaves the folder in place.
std::expected<CopyDestination, UiError> copy_destination(const PlacesCall& call, const Json& params) {
  const Params p(params);
  auto project = held_origin_project(call.store, p.text("origin"), p.text("origin_project"), p.text("name"));
  if (!project) return std::unexpected(std::move(project.error()));
  auto folder = runtime::project_workspace(call.store, project->id);
  if (!folder) return std::unexpected(ui_error(folder.error()));
  std::error_code ec;
  // A folder that exists already is no error to create_directories; `ec` is set only when it could
  // not be made.
  std::filesystem::create_directories(*folder, ec);
  if (ec) return std::unexpected(file_error(ec, *folder));
  return CopyDestination{std::move(*project), std::move(*folder), origin_key_of(params)};
}

// Work is looked for in two places, the chats now working and the running tasks of the
// orchestrators, and either one is enough.
bool project_work_running(const PlacesCall& call, const Project& project) {
  const Json working = working_list(call);
  for (const auto& chat : working) {
    if (!chat.is_object()) continue;
    const auto at = chat.find("project");
    if (at == chat.end() || !at->is_string() || at->get_ref<const std::string&>() != project.id) continue;
    const auto place = chat.find("place");
    // A chat that names a place does not count; one with no `place`, or a null one, does.
    if (place == chat.end() || place->is_null()) return true;
  }
  for (const auto& orch : call.engine.orchestration().orchestrators()) {
    if (!orch || orch->project_id() != project.id) continue;
    for (const auto& task : orch->tasks().list()) {
      if (task.state == orchestrate::TaskState::running) return true;
    }
  }
  return false;
}

// Each doubt, be it a missing record, a field left out or a failed scan, answers false, which
// costs only a new build. The cheap looks at the record and the length come first, so the file is
// read through only when they agree.
bool copy_pack_file_current(const std::optional<Json>& record, const std::filesystem::path& stream) {
  if (!record || !record->is_object()) return false;
  const Params p(*record);
  const auto size = p.count("size");
  const std::string digest = p.text("sha256");
  const auto length = file_length(stream);
  if (!size || !length || *size != *length || digest.empty()) return false;
  // Bytes changed in place keep the size, and would be served to every
  // later Bring, which refuses them, until the files there change: the
  // pack is read through once more, and made again when it reads otherwise.
  auto now = scan_copy_entry(stream.parent_path(), stream.filename().string());
  // The scan can fail, or find no entry, so both layers are tested before the entry is read. A
  // link is refused even if its size and digest would fit.
  return now && *now && !(*now)->link && (*now)->size == *size && (*now)->sha256 == digest;
}

}  // namespace qiv::ui
