// The origin's side of a project copy: what the runtime where the project
// lives does to bring the copy a place holds up to date, and to learn what
// changed there.
//
//   auto answer = copy_project_to_runtime(host, place, project, big, stop);
//   // {busy: true} | {ask: {bytes, files}} | {sent: 0, kept_back} | {sent, kept_back, refused}
//   auto state = copy_query_state(host, held, stop);   // {count, changes, both, too_big, epoch}
//
// A copy takes the origin lock of its copy key for its whole run, across
// every call to the place and every step of file work, so a copy and a
// Bring of one project to one place never overlap. A first copy sends the
// whole project (with `.git` when the listing came from git); later ones
// send what changed here since the stored manifest, holding back every path
// that changed at the place too, which only a Bring may decide.
//
// A pack travels in parts of at most 1 MiB, the place's answer naming where
// the next part starts, a few parts out at once: raw (kCopyPartPath) where
// the place takes them so, the last one and every part to a place that
// does not as copy_put calls. The
// pack stays on disk while it travels (only the parts out are in memory,
// whatever its size) and is gone when the stream ends, however it ends.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/oneshot.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/ui/places/copy/copy_records.hpp"
#include "qiv/ui/places/copy/copy_scan.hpp"
#include "qiv/ui/places/copy/copy_wire.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/host/places.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/places/places_call.hpp"

namespace qiv::interact {
struct HeldChat;
}

namespace qiv::ui {

class Host;
class ProjectCopier;  // qiv/ui/resources/services.hpp


inline constexpr std::string_view kCopyNotAcknowledged = "the receiving computer did not acknowledge the transfer";
inline constexpr std::string_view kCopyInvalidOffset = "the receiving computer acknowledged an invalid offset";
inline constexpr std::string_view kCopyChangedWhilePacked =
    "the project changed while its transfer was packed; retry its plan";

// The place of that name among the host's links; a place that is not
// linked has no address, which copy_key refuses.
PlaceLink copy_place(const PlacesCall& call, std::string_view name);

// One copy call to the place, within the links' limit for copy_ methods.
[[nodiscard]] std::expected<Json, UiError> copy_forward(const PlacesCall& call, const PlaceLink& place,
                                                        std::string_view method, Json params, std::stop_token stop);

// Calls out to a place at once, each on a thread of its own, taken back in
// the order they were made. Dropping the window, or clear(), stops the
// calls still out and joins their threads; the window's stop ends them too.
class CopyCallWindow {
 public:
  using Call = std::function<std::expected<Json, UiError>(std::stop_token)>;
  explicit CopyCallWindow(std::stop_token stop) : stop_(std::move(stop)) {}

  // `offset` and `last` say which part the call is, for its taker.
  void launch(std::uint64_t offset, bool last, Call call);
  struct Taken {
    std::uint64_t offset = 0;
    bool last = false;
    std::expected<Json, UiError> answer;
  };
  // The oldest call's answer, waited for; none when the window's stop came
  // first. Only while a call is out.
  [[nodiscard]] std::optional<Taken> take();
  std::size_t size() const { return flights_.size(); }
  bool empty() const { return flights_.empty(); }
  std::uint64_t front_offset() const { return flights_.front().offset; }
  void clear() { flights_.clear(); }

 private:
  struct Flight {
    std::uint64_t offset = 0;
    bool last = false;
    std::shared_ptr<OneShot<std::expected<Json, UiError>>> answer;
    Thread thread;
  };
  std::stop_token stop_;
  std::deque<Flight> flights_;
};

// Sends the pack at `pack` as copy_put parts and answers what the place
// applied; `stream` is the pack's digest as build_copy_pack gave it. Up to
// `window` parts are out at once, each read and sent while the place writes
// the ones before; an answer that names another offset than the end of its
// part sends everything after it again from there. `manifest` goes only with the last part, where the place reads
// it: sent with every part, a large project's manifest alone would pass the
// request cap. A last part whose answer timed out is sent again, twice at
// most: the place may have applied it after the wait ended, and its receipt
// then answers the repeat. Three answers in a row that take nothing of
// their part, or three send-backs before the place gets further than it
// had, end the stream as not acknowledged.
[[nodiscard]] std::expected<Applied, UiError> copy_stream_parts(const PlacesCall& call, const PlaceLink& place,
                                                                const Project& project,
                                                                const std::filesystem::path& pack,
                                                                std::string_view stream, std::uint64_t epoch,
                                                                const Manifest& manifest, bool first,
                                                                std::stop_token stop,
                                                                std::size_t window = kCopyPartsInFlight);

// The pack a stream sends, as the stream reads it: whole in a file, or
// made while it is sent.
struct CopyPackFeed {
  // One part's bytes from `from` (fewer where the pack ends) into `out`,
  // waited for while they are still to be made; true when they end it.
  std::function<std::expected<bool, UiError>(std::uint64_t from, std::string& out, std::stop_token stop)> read;
  // The stream asks for nothing before `offset` again unless the place
  // sends it back there.
  std::function<void(std::uint64_t offset)> release;
  // Asked before the last part goes: the manifest it carries, or why the
  // pack may not be sent whole, which ends the stream with the place
  // applying nothing.
  std::function<std::expected<Manifest, UiError>()> finish;
};
[[nodiscard]] std::expected<Applied, UiError> copy_stream_parts(const PlacesCall& call, const PlaceLink& place,
                                                                const Project& project, const CopyPackFeed& feed,
                                                                std::string_view stream, std::uint64_t epoch,
                                                                bool first, std::stop_token stop,
                                                                std::size_t window = kCopyPartsInFlight);

// What a copy sends: files, deletions, the paths held back because they
// changed at the place too (sorted), whether `.git` goes whole, the
// question to put first for a large first copy, and what the listing could
// not read (so not sent).
struct CopyPlan {
  std::vector<std::string> send;
  std::vector<std::string> remove;
  std::vector<std::string> kept_back;
  bool git = false;
  std::optional<Json> ask;
  CopyUnread unread;
};

[[nodiscard]] std::expected<CopyPlan, UiError> plan_copy(const std::filesystem::path& folder,
                                                         const Changes& place_changes, const Manifest& stored,
                                                         bool first, bool big, const CopyListBounds& bounds);

// Sorted, distinct paths changed both here (against the stored manifest)
// and at the place.
[[nodiscard]] std::expected<std::vector<std::string>, UiError> changed_on_both_sides(
    const std::filesystem::path& folder, const Manifest& stored, const Changes& place_changes,
    const CopyListBounds& bounds);

// Whether every listed path is on disk exactly as the manifest says (a
// path the manifest lacks must be absent); true for no paths.
[[nodiscard]] std::expected<bool, UiError> copy_files_match(const std::filesystem::path& folder,
                                                            const Manifest& manifest,
                                                            std::span<const std::string> paths);

// A test's look between two steps of a copy.
struct CopyOriginHooks {
  std::function<void()> packed;  // the pack is written, its files not yet checked
};

// The program's project copier behind project Terminals on a place:
// copy_project_to_runtime.
std::shared_ptr<ProjectCopier> product_project_copier();

[[nodiscard]] std::expected<Json, UiError> copy_project_to_runtime(const PlacesCall& call, const PlaceLink& place,
                                                                   const Project& project, bool big,
                                                                   std::stop_token stop,
                                                                   const CopyOriginHooks& hooks = {});

// Asks the held chat's place for its copy state: {count (distinct paths
// changed there), changes, both, too_big, epoch (as the place gave it)}.
// Takes no lock and stores nothing.
[[nodiscard]] std::expected<Json, UiError> copy_query_state(const PlacesCall& call, const interact::HeldChat& held,
                                                            std::stop_token stop);

// The project's working folder, in the ui's error.
[[nodiscard]] std::expected<std::filesystem::path, UiError> copy_project_folder(const PlacesCall& call,
                                                                                const Project& project);

}  // namespace qiv::ui
