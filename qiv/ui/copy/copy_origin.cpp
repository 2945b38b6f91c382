#include "qiv/ui/copy/copy_origin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <system_error>

#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/oneshot.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/ui/copy/copy_pack.hpp"
#include "qiv/ui/copy/copy_paths.hpp"
#include "qiv/ui/copy/copy_scan.hpp"
#include "qiv/ui/copy/copy_wire.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/params.hpp"

namespace qiv::ui {

namespace {

// How often a last part that timed out goes again.
constexpr int kLastPartRepeats = 2;
// Answers in a row that name an offset already sent, before the stream ends.
constexpr int kStalledAnswers = 3;

UiError file_error(const std::filesystem::path& path, int err) {
  return ui_refusal(path.string() + ": " + std::strerror(err));
}

// Reads exactly `size` bytes at `offset` (fewer only at the end of the file).
std::expected<void, UiError> read_at(int fd, const std::filesystem::path& path, std::uint64_t offset,
                                     std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(file_error(path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return {};
}

// Whether the path is in `sorted` (byte order).
bool among(const std::vector<std::string>& sorted, const std::string& path) {
  return std::binary_search(sorted.begin(), sorted.end(), path);
}

void sort_unique(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

Changes changes_of(const Json& state) {
  if (!state.is_object()) return {};
  const auto it = state.find("changes");
  if (it == state.end()) return {};
  auto read = Changes::from_value(*it);
  return read ? std::move(*read) : Changes{};
}

// One part to the place: raw where the place takes it so (a part that is
// not the last; the last carries the manifest as a copy_put call), else as
// copy_put with the bytes in Base64. A place that knows no raw route turns
// `raw` off for the parts after this one.
std::expected<Json, UiError> copy_put_part(const CallContext& call, const PlaceLink& place, Json params,
                                           std::string_view bytes, std::atomic<bool>& raw, std::stop_token stop) {
  if (!Params(params).flag("last") && raw.load() && call.places.links) {
    const std::string query = copy_raw_part_query(params, bytes.size(), sha256_hex(bytes));
    auto answer = QIV_TRY(call.places.links->forward_copy_part(place, query, bytes, stop));
    if (answer) return std::move(*answer);
    raw.store(false);
  }
  params["data"] = base64_encode(bytes);
  return copy_forward(call, place, "copy_put", std::move(params), std::move(stop));
}

}  // namespace

PlaceLink copy_place(const CallContext& call, std::string_view name) {
  if (auto place = find_place(call.places.links.get(), name)) return std::move(*place);
  PlaceLink unlinked;
  unlinked.name = std::string(name);
  return unlinked;
}

std::expected<Json, UiError> copy_forward(const CallContext& call, const PlaceLink& place, std::string_view method,
                                          Json params, std::stop_token stop) {
  const auto& links = call.places.links;
  if (!links) return std::unexpected(ui_not_found(place.name + " is not linked here"));
  return links->forward(place, method, std::move(params), std::move(stop));
}

std::expected<std::filesystem::path, UiError> copy_project_folder(const CallContext& call, const Project& project) {
  auto folder = runtime::project_workspace(call.store, project.id);
  if (!folder) return std::unexpected(ui_error(folder.error()));
  return std::move(*folder);
}

void CopyCallWindow::launch(std::uint64_t offset, bool last, Call call) {
  auto answer = std::make_shared<OneShot<std::expected<Json, UiError>>>();
  Thread thread("qiv-copy-part", [answer, call = std::move(call), stop = stop_](std::stop_token dropped) {
    std::stop_source ends;
    const std::stop_callback by_caller(stop, [&ends] { ends.request_stop(); });
    const std::stop_callback by_drop(dropped, [&ends] { ends.request_stop(); });
    answer->set(call(ends.get_token()));
  });
  flights_.push_back({offset, last, std::move(answer), std::move(thread)});
}

std::optional<CopyCallWindow::Taken> CopyCallWindow::take() {
  Flight flight = std::move(flights_.front());
  flights_.pop_front();
  auto answered = flight.answer->wait(stop_);
  if (!answered) return std::nullopt;
  return Taken{flight.offset, flight.last, std::move(*answered)};
}

std::expected<Applied, UiError> copy_stream_parts(const CallContext& call, const PlaceLink& place,
                                                  const Project& project, const std::filesystem::path& pack,
                                                  std::string_view stream, std::uint64_t epoch,
                                                  const Manifest& manifest, bool first, std::stop_token stop,
                                                  std::size_t window) {
  const UniqueFd fd(::open(pack.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(file_error(pack, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(file_error(pack, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ui_refusal(pack.string() + ": not a file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Read through the descriptor from here on: the name goes now, so no
  // ending of the stream, a crash included, leaves the pack behind.
  std::error_code ignored;
  std::filesystem::remove(pack, ignored);
  if (size == 0) return std::unexpected(ui_refusal("nothing to send"));

  // The parts out at once end with the stream, however it ends: the
  // window stops and joins them as it goes.
  CopyCallWindow flights(stop);
  const Json base = copy_call_params(call.runtime_id, project);
  // Parts go raw until the place shows it takes them only as calls.
  const auto raw = std::make_shared<std::atomic<bool>>(true);
  std::string bytes;
  std::uint64_t sending = 0;  // where the next part to send starts
  bool last_out = false;      // the part that ends the pack is out
  std::optional<std::uint64_t> furthest;  // the largest offset of a part answered
  int stalled = 0;
  int repeats = 0;
  window = std::max<std::size_t>(window, 1);
  while (true) {
    if (stop.stop_requested()) {
      return std::unexpected(call_stopped());
    }
    // The next parts are read and sent while the place writes the ones
    // before them.
    while (flights.size() < window && !last_out) {
      const std::uint64_t end = std::min(size, sending + kCopyPartBytes);
      if (auto read = read_at(fd.get(), pack, sending, static_cast<std::size_t>(end - sending), bytes); !read) {
        return std::unexpected(std::move(read).error());
      }
      const bool last = end == size;
      Json params = base;
      params["stream"] = stream;
      params["offset"] = sending;
      params["last"] = last;
      params["first"] = first;
      params["epoch"] = epoch;
      if (last) params["manifest"] = manifest.serialize();
      flights.launch(sending, last,
                     [&call, &place, params = std::move(params), part = std::move(bytes), raw](std::stop_token ends) {
                       return copy_put_part(call, place, params, part, *raw, std::move(ends));
                     });
      sending = end;
      last_out = last;
    }
    auto flight = flights.take();
    if (!flight) {
      return std::unexpected(call_stopped());
    }
    auto answer = std::move(flight->answer);
    furthest = std::max(furthest.value_or(0), flight->offset);
    // Any other answer than "go on after this part" sends the parts still
    // out after it again from where the place asks.
    const auto resend_from = [&](std::uint64_t offset) {
      flights.clear();
      sending = offset;
      last_out = false;
    };
    if (!answer) {
      // The place applies the whole pack inside its last part and may pass
      // the link's wait while doing it; its receipt answers the repeat.
      if (flight->last && answer.error().kind == UiErrorKind::NotAnswering && repeats < kLastPartRepeats &&
          !stop.stop_requested()) {
        ++repeats;
        resend_from(flight->offset);
        continue;
      }
      return std::unexpected(std::move(answer).error());
    }
    if (Params(*answer).flag("done")) {
      return Applied::from_value(answer->value("applied", Json()));
    }
    const auto next = Params(*answer).count("next");
    if (!next) {
      return std::unexpected(ui_refusal(std::string(kCopyNotAcknowledged)));
    }
    if (*next > size) {
      return std::unexpected(ui_refusal("the receiving computer acknowledged an invalid offset"));
    }
    // A place may send the sender back once (it lost what it had); one
    // that never moves past what it was sent would keep the sender forever.
    if (*next <= *furthest) {
      if (++stalled >= kStalledAnswers) {
        return std::unexpected(ui_refusal(std::string(kCopyNotAcknowledged)));
      }
    } else {
      stalled = 0;
    }
    const bool in_order = !flights.empty() ? *next == flights.front_offset() : *next == sending && !last_out;
    if (!in_order) resend_from(*next);
  }
}

std::expected<std::vector<std::string>, UiError> changed_on_both_sides(const std::filesystem::path& folder,
                                                                       const Manifest& stored,
                                                                       const Changes& place_changes,
                                                                       const CopyListBounds& bounds) {
  const Changes here = QIV_TRY(compute_copy_changes(folder, stored, bounds));
  const std::vector<std::string> there = place_changes.paths();
  std::vector<std::string> both;
  for (const auto& path : here.paths()) {
    if (among(there, path)) both.push_back(path);
  }
  return both;
}

std::expected<CopyPlan, UiError> plan_copy(const std::filesystem::path& folder, const Changes& place_changes,
                                           const Manifest& stored, bool first, bool big,
                                           const CopyListBounds& bounds) {
  CopyPlan plan;
  if (first) {
    ProjectFiles files = QIV_TRY(list_project_files(folder, bounds));
    if ((files.bytes > kCopyAskBytes || files.count > kCopyAskFiles) && !big) {
      plan.ask = Json{{"bytes", files.bytes}, {"files", files.count}};
    }
    plan.send = std::move(files.paths);
    plan.git = files.from_git;
    plan.unread = std::move(files.unread);
    return plan;
  }
  const Changes here = QIV_TRY(compute_copy_changes(folder, stored, bounds, &plan.unread));
  const std::vector<std::string> there = place_changes.paths();
  std::vector<std::string> local;
  for (const auto* list : {&here.changed, &here.added, &here.modes}) {
    local.insert(local.end(), list->begin(), list->end());
  }
  sort_unique(local);
  for (auto& path : local) (among(there, path) ? plan.kept_back : plan.send).push_back(std::move(path));
  for (const auto& path : here.deleted) (among(there, path) ? plan.kept_back : plan.remove).push_back(path);
  sort_unique(plan.kept_back);
  return plan;
}

std::expected<bool, UiError> copy_files_match(const std::filesystem::path& folder, const Manifest& manifest,
                                              std::span<const std::string> paths) {
  const Manifest now = QIV_TRY(manifest_of_paths(folder, paths));
  for (const auto& path : paths) {
    const auto want = manifest.entries.find(path);
    const auto have = now.entries.find(path);
    const bool wanted = want != manifest.entries.end();
    if (wanted != (have != now.entries.end())) return false;
    if (wanted && want->second != have->second) return false;
  }
  return true;
}

std::expected<Json, UiError> copy_project_to_runtime(const CallContext& call, const PlaceLink& place, const Project& project,
                                                     bool big, std::stop_token stop, const CopyOriginHooks& hooks) {
  const std::string key = QIV_TRY(copy_key(project, place));
  const auto lock = copy_locks(call).lock(CopyLockKind::origin, key);
  const auto held = lock->acquire(stop);
  if (!held) return std::unexpected(call_stopped());

  const Json state =
      QIV_TRY(copy_forward(call, place, "copy_state", copy_call_params(call.runtime_id, project), stop));
  if (Params(state).flag("busy")) return Json{{"busy", true}};
  const std::filesystem::path folder = QIV_TRY(copy_project_folder(call, project));
  const Manifest stored = QIV_TRY(store_get_copy_manifest(call.store, key));
  const bool first = Params(state).flag("first");
  const std::uint64_t epoch = Params(state).count("epoch").value_or(0);

  CopyPlan plan = QIV_TRY(plan_copy(folder, changes_of(state), stored, first, big, copy_list_bounds(stop)));
  if (plan.ask) return Json{{"ask", std::move(*plan.ask)}};
  if (!first && plan.send.empty() && plan.remove.empty()) return Json{{"sent", 0}, {"kept_back", plan.kept_back}};

  std::vector<std::string> paths = plan.send;
  paths.insert(paths.end(), plan.remove.begin(), plan.remove.end());
  const std::filesystem::path pack = QIV_TRY(copy_stream_path(call.store.root(), new_uuid_v4()));
  std::error_code ignored;
  auto built = build_copy_pack(folder, plan.send, plan.remove, plan.git, pack);
  if (!built) {
    std::filesystem::remove(pack, ignored);
    return std::unexpected(std::move(built).error());
  }
  if (hooks.packed) hooks.packed();
  if (!copy_pack_sources_unchanged(folder, *built)) {
    std::filesystem::remove(pack, ignored);
    return std::unexpected(ui_refusal(std::string(kCopyChangedWhilePacked)));
  }
  const Manifest& sent = built->manifest;

  Applied applied =
      QIV_TRY(copy_stream_parts(call, place, project, pack, built->sha256, epoch, sent, first, stop));
  Manifest recorded = first ? Manifest{} : QIV_TRY(store_get_copy_manifest(call.store, key));
  recorded.merge_paths(sent, paths);
  QIV_TRY(store_put_copy_manifest(recorded, call.store, key));
  // What could not be read here did not go either: it is named beside what
  // the place refused.
  for (auto& [path, reason] : plan.unread) applied.refused.emplace_back(path, "it could not be read here: " + reason);
  return Json{{"sent", applied.written.size() + applied.deleted.size()},
              {"kept_back", plan.kept_back},
              {"refused", applied.serialize()["refused"]}};
}

std::expected<Json, UiError> copy_query_state(const CallContext& call, const interact::HeldChat& held,
                                              std::stop_token stop) {
  const Project project = QIV_TRY(copy_chat_project(call.store, held));
  const PlaceLink place = copy_place(call, held.place);
  const Json state =
      QIV_TRY(copy_forward(call, place, "copy_state", copy_call_params(call.runtime_id, project), stop));
  const Changes changes = changes_of(state);
  const std::filesystem::path folder = QIV_TRY(copy_project_folder(call, project));
  const std::string key = QIV_TRY(copy_key(project, place));
  const Manifest stored = QIV_TRY(store_get_copy_manifest(call.store, key));
  const std::vector<std::string> both = QIV_TRY(changed_on_both_sides(folder, stored, changes, copy_list_bounds(stop)));
  const bool too_big =
      changes.bytes > kCopyAskBytes || changes.changed.size() + changes.added.size() > kCopyAskFiles;
  Json epoch = state.is_object() ? state.value("epoch", Json()) : Json();
  return Json{{"count", changes.paths().size()},
              {"changes", changes.serialize()},
              {"both", both},
              {"too_big", too_big},
              {"epoch", std::move(epoch)}};
}

}  // namespace qiv::ui
