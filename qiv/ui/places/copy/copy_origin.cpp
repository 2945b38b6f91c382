#include "qiv/ui/places/copy/copy_origin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/oneshot.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/ui/places/copy/copy_pack.hpp"
#include "qiv/ui/places/copy/copy_paths.hpp"
#include "qiv/ui/places/copy/copy_scan.hpp"
#include "qiv/ui/places/copy/copy_wire.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

namespace {

// How often a last part that timed out goes again.
constexpr int kLastPartRepeats = 2;
// Answers in a row that take nothing of the part they answer, before the
// stream ends.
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

// The stream id of a pack about to be made: the SHA-256 of all that fixes
// its bytes (the copy key, the epoch, the deletions, whether `.git` goes and
// the stamp of every entry it will hold), since the pack's own digest is
// known only once the whole is written. A pack made again from files that
// stand as they stood names the stream the place already holds in part; a
// file changed since names another.
std::string planned_stream_id(std::string_view key, std::uint64_t epoch, const std::vector<std::string>& deleted,
                              bool with_git, const std::vector<CopyStamp>& stamps) {
  Json entries = Json::array();
  for (const auto& s : stamps) entries.push_back(Json::array({s.path, s.size, s.inode, s.mtime_ns, s.ctime_ns}));
  Json deletions = Json::array();
  for (const auto& path : deleted) deletions.push_back(path);
  const Json plan{{"key", key}, {"epoch", epoch}, {"deleted", std::move(deletions)}, {"git", with_git},
                  {"entries", std::move(entries)}};
  return sha256_hex(print_json(plan));
}

// A pack's bytes as its packer makes them, held in memory from the oldest
// offset the stream may still send again: the packer waits while the ring
// is full, a reader while the bytes it asks for are still to be made.
// Bytes made before the offset the ring keeps from are only counted, so a
// pack made again from the start can serve a place that sent the stream
// back.
class PackRing {
 public:
  explicit PackRing(std::uint64_t keep_from) : floor_(keep_from), ring_(kBytes) {}

  // The packer's: false once it is stopped.
  bool put(std::string_view bytes, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (!bytes.empty()) {
      if (!room_.wait(lock, stop, [&] { return made_ < floor_ || made_ - floor_ < ring_.size(); }) ||
          stop.stop_requested()) {
        return false;
      }
      if (made_ < floor_) {
        const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), floor_ - made_));
        made_ += skipped;
        bytes.remove_prefix(skipped);
        continue;
      }
      const auto at = static_cast<std::size_t>(made_ % ring_.size());
      const std::size_t n = std::min({bytes.size(), ring_.size() - at,
                                      ring_.size() - static_cast<std::size_t>(made_ - floor_)});
      std::memcpy(ring_.data() + at, bytes.data(), n);
      made_ += n;
      bytes.remove_prefix(n);
      if (made_ >= wanted_) made_more_.notify_all();
    }
    return true;
  }
  void end(bool whole) {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      whole_ = whole;
    }
    made_more_.notify_all();
  }

  enum class Read { some, last, gone, past_end, failed, stopped };
  // Up to `n` bytes from `from` into `out`, once they are made: `last` when
  // they end the pack; `gone` when the ring no longer holds `from`.
  Read read(std::uint64_t from, std::size_t n, std::string& out, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    if (from < floor_) return Read::gone;
    // One byte past the part: a part that ends where the bytes made end
    // may still be the last.
    wanted_ = from + n + 1;
    if (!made_more_.wait(lock, stop, [&] { return ended_ || made_ >= wanted_; })) return Read::stopped;
    if (ended_ && !whole_) return Read::failed;
    if (from > made_) return Read::past_end;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(n, made_ - from));
    out.resize(length);
    const auto at = static_cast<std::size_t>(from % ring_.size());
    const std::size_t first = std::min(length, ring_.size() - at);
    std::memcpy(out.data(), ring_.data() + at, first);
    std::memcpy(out.data() + first, ring_.data(), length - first);
    return ended_ && from + length == made_ ? Read::last : Read::some;
  }
  // Nothing before `offset` is read again but for a send-back.
  void release(std::uint64_t offset) {
    {
      std::lock_guard lock(mutex_);
      if (offset <= floor_) return;
      floor_ = offset;
    }
    room_.notify_all();
  }

 private:
  // The parts a stream has out, a window of them before (a place's answer
  // may name where the file ended a part or two back) and one after: the
  // packer stays ahead.
  static constexpr std::size_t kBytes = 3 * kCopyPartsInFlight * kCopyPartBytes;
  std::mutex mutex_;
  std::condition_variable_any room_;
  std::condition_variable_any made_more_;
  std::uint64_t floor_;      // the oldest offset held
  std::uint64_t made_ = 0;   // the bytes made so far
  std::uint64_t wanted_ = 0;  // the reader waits for the bytes made to reach it
  bool ended_ = false;
  bool whole_ = false;
  std::vector<char> ring_;
};

// A part's bytes while its call has them, then given back.
struct LentPart {
  LentPart(std::shared_ptr<CopyPartBuffers> from, std::string bytes) : from(std::move(from)), bytes(std::move(bytes)) {}
  LentPart(const LentPart&) = delete;
  LentPart& operator=(const LentPart&) = delete;
  ~LentPart() { from->give(std::move(bytes)); }
  std::shared_ptr<CopyPartBuffers> from;
  std::string bytes;
};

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
std::expected<Json, UiError> copy_put_part(const PlacesCall& call, const PlaceLink& place, Json params,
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

PlaceLink copy_place(const PlacesCall& call, std::string_view name) {
  if (auto place = find_place(call.places.links.get(), name)) return std::move(*place);
  PlaceLink unlinked;
  unlinked.name = std::string(name);
  return unlinked;
}

std::expected<Json, UiError> copy_forward(const PlacesCall& call, const PlaceLink& place, std::string_view method,
                                          Json params, std::stop_token stop) {
  const auto& links = call.places.links;
  if (!links) return std::unexpected(ui_not_found(place.name + " is not linked here"));
  return links->forward(place, method, std::move(params), std::move(stop));
}

std::expected<std::filesystem::path, UiError> copy_project_folder(const PlacesCall& call, const Project& project) {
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

std::expected<Applied, UiError> copy_stream_parts(const PlacesCall& call, const PlaceLink& place,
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
  const CopyPackFeed whole{
      .read = [&](std::uint64_t from, std::string& out, std::stop_token) -> std::expected<bool, UiError> {
        if (from > size) return std::unexpected(ui_refusal(std::string(kCopyInvalidOffset)));
        const std::uint64_t end = std::min(size, from + kCopyPartBytes);
        QIV_TRY(read_at(fd.get(), pack, from, static_cast<std::size_t>(end - from), out));
        return end == size;
      },
      .release = [](std::uint64_t) {},
      .finish = [&manifest]() -> std::expected<Manifest, UiError> { return manifest; }};
  return copy_stream_parts(call, place, project, whole, stream, epoch, first, std::move(stop), window);
}

std::expected<Applied, UiError> copy_stream_parts(const PlacesCall& call, const PlaceLink& place,
                                                  const Project& project, const CopyPackFeed& feed,
                                                  std::string_view stream, std::uint64_t epoch, bool first,
                                                  std::stop_token stop, std::size_t window) {
  // The parts out at once end with the stream, however it ends: the
  // window stops and joins them as it goes.
  CopyCallWindow flights(stop);
  const Json base = copy_call_params(call.runtime_id, project);
  // Parts go raw until the place shows it takes them only as calls.
  const auto raw = std::make_shared<std::atomic<bool>>(true);
  const auto buffers = std::make_shared<CopyPartBuffers>(2 * kCopyPartsInFlight);
  std::uint64_t sending = 0;  // where the next part to send starts
  bool last_out = false;      // the part that ends the pack is out
  int stalled = 0;  // answers in a row that took nothing of their part
  std::uint64_t furthest = 0;  // the furthest offset the place has named
  std::uint64_t previous = 0;  // the offset it named last
  int sent_back = 0;           // answers since `furthest` grew that named less than the one before
  int repeats = 0;
  window = std::max<std::size_t>(window, 1);
  while (true) {
    if (stop.stop_requested()) {
      return std::unexpected(call_stopped());
    }
    // The next parts are read and sent while the place writes the ones
    // before them.
    feed.release(flights.empty() ? sending : flights.front_offset());
    while (flights.size() < window && !last_out) {
      std::string bytes = buffers->take();
      const bool last = QIV_TRY(feed.read(sending, bytes, stop));
      const std::uint64_t end = sending + bytes.size();
      Json params = base;
      params["stream"] = stream;
      params["offset"] = sending;
      params["last"] = last;
      params["first"] = first;
      params["epoch"] = epoch;
      if (last) {
        auto manifest = feed.finish();
        if (!manifest) return std::unexpected(std::move(manifest).error());
        params["manifest"] = manifest->serialize();
      }
      const auto part = std::make_shared<LentPart>(buffers, std::move(bytes));
      flights.launch(sending, last, [&call, &place, params = std::move(params), part, raw](std::stop_token ends) {
        return copy_put_part(call, place, params, part->bytes, *raw, std::move(ends));
      });
      sending = end;
      last_out = last;
    }
    auto flight = flights.take();
    if (!flight) {
      return std::unexpected(call_stopped());
    }
    auto answer = std::move(flight->answer);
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
    // A place may send the sender back (it lost what it had) and take the
    // parts again, from however far back; one that takes none of the parts
    // it is sent, or sends it back again and again before getting further,
    // would keep the sender forever.
    if (*next > furthest) {
      furthest = *next;
      sent_back = 0;
    } else if (*next < previous && ++sent_back >= kStalledAnswers) {
      return std::unexpected(ui_refusal(std::string(kCopyNotAcknowledged)));
    }
    previous = *next;
    if (*next <= flight->offset) {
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

std::expected<Json, UiError> copy_project_to_runtime(const PlacesCall& call, const PlaceLink& place,
                                                     const Project& project, bool big, std::stop_token stop,
                                                     const CopyOriginHooks& hooks) {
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
  const std::vector<CopyStamp> stamps = QIV_TRY(copy_pack_stamps(folder, plan.send, plan.git));
  const std::string stream = planned_stream_id(key, epoch, plan.remove, plan.git, stamps);
  // The pack is made while it is sent, into memory that holds the parts
  // the stream may still send again; a place that sends it back further
  // has it made again from the start. Its last part, which has the place
  // apply the whole, goes only once every entry is known to have been read
  // as the stream id says it stood.
  struct Packing {
    explicit Packing(std::uint64_t keep_from) : ring(keep_from) {}
    PackRing ring;
    std::optional<std::expected<PackedCopy, UiError>> built;
    Thread thread;  // last: joined before what it fills goes
  };
  std::unique_ptr<Packing> packing;
  std::optional<std::expected<Manifest, UiError>> finished;
  const auto start_packing = [&](std::uint64_t keep_from) {
    packing.reset();
    finished.reset();
    packing = std::make_unique<Packing>(keep_from);
    packing->thread = Thread("qiv-copy-pack", [&plan, &folder, p = packing.get()](std::stop_token stopped) {
      // However the body ends, its reader hears of it and finds a result.
      struct Ended {
        Packing* p;
        ~Ended() {
          if (!p->built) p->built = std::unexpected(ui_refusal("the pack could not be made"));
          p->ring.end(p->built->has_value());
        }
      } ended{p};
      const auto write = [p, stopped](std::string_view bytes) { return p->ring.put(bytes, stopped); };
      p->built = build_copy_pack(folder, plan.send, plan.remove, plan.git, {},
                                 {.write = write, .digest = false, .stop = stopped});
    });
  };
  const auto finish = [&]() -> std::expected<Manifest, UiError> {
    if (finished) return *finished;
    packing->thread.join();
    const auto& built = *packing->built;
    if (!built) {
      finished = std::unexpected(built.error());
    } else {
      if (hooks.packed) hooks.packed();
      std::vector<CopyStamp> as_read = built->stamps;
      as_read.insert(as_read.end(), built->git_stamps.begin(), built->git_stamps.end());
      if (as_read != stamps || !copy_pack_sources_unchanged(folder, *built)) {
        finished = std::unexpected(ui_refusal(std::string(kCopyChangedWhilePacked)));
      } else {
        finished = built->manifest;
      }
    }
    return *finished;
  };
  const auto read = [&](std::uint64_t from, std::string& out,
                        std::stop_token stopping) -> std::expected<bool, UiError> {
    while (true) {
      switch (packing->ring.read(from, kCopyPartBytes, out, stopping)) {
        case PackRing::Read::some: return false;
        case PackRing::Read::last: return true;
        case PackRing::Read::gone: start_packing(from); break;
        case PackRing::Read::past_end: {
          // A pack made again may have come out shorter: its files changed.
          if (auto made = finish(); !made) return std::unexpected(std::move(made).error());
          return std::unexpected(ui_refusal(std::string(kCopyInvalidOffset)));
        }
        case PackRing::Read::failed: return std::unexpected(finish().error());
        case PackRing::Read::stopped: return std::unexpected(call_stopped());
      }
    }
  };
  start_packing(0);
  auto streamed = copy_stream_parts(
      call, place, project,
      CopyPackFeed{.read = read,
                   .release =
                       [&](std::uint64_t offset) {
                         // A window is kept behind the oldest part out, for an
                         // answer that names where the place's file ended a
                         // part or two back.
                         constexpr std::uint64_t kBehind = kCopyPartsInFlight * kCopyPartBytes;
                         packing->ring.release(offset > kBehind ? offset - kBehind : 0);
                       },
                   .finish = finish},
      stream, epoch, first, stop);
  // A place that had applied this stream already answers before the last
  // part; what it holds is recorded only for a pack read as stamped, which
  // the packer, no longer kept waiting for a reader, goes on to the end of.
  if (streamed && !finished) {
    const std::stop_callback stopping(stop, [&packing] { packing->thread.request_stop(); });
    packing->ring.release(std::numeric_limits<std::uint64_t>::max());
    (void)finish();
    if (stop.stop_requested()) return std::unexpected(call_stopped());
  }
  packing.reset();  // stopped and joined when the stream ended first
  if (!streamed) return std::unexpected(std::move(streamed).error());
  if (!*finished) return std::unexpected(finished->error());
  Applied applied = std::move(*streamed);
  const Manifest& sent = **finished;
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

std::expected<Json, UiError> copy_query_state(const PlacesCall& call, const interact::HeldChat& held,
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
