// What both ends of a project copy share: the base parameters of every copy
// call, the copy key, the registry of copy locks and the stream files.
//
// The origin (where the project lives) makes five host calls on the place
// (the runtime holding a copy): copy_state, copy_put, copy_pack, copy_part and
// copy_settle, each through the place links' one door, which bounds a copy_
// call at 180 s.
//
// Copy locks are named kind ":" key: "origin:" + the copy key on the origin,
// "destination:" + the origin key on the place. A copy operation holds its
// lock across every forward and every step of file work, so two operations
// on one copy never interleave while others run beside them.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/host/places.hpp"
#include "qiv/ui/places/copy/copy_scan.hpp"
#include "qiv/ui/places/places_call.hpp"

namespace qiv::interact {
struct HeldChat;
}

namespace qiv::ui {

class Host;

inline constexpr std::string_view kCopyStreamIdRule = "a stream id is 8 to 64 letters, digits or `-`";
inline constexpr std::size_t kCopyPartBytes = 1'048'576;  // the most a sender puts in one part
// The parts of one stream a sender has out before their answers: what the
// place holds of a stream in memory at once is bounded by them.
inline constexpr std::size_t kCopyPartsInFlight = 8;
// The most parts of one origin that wait at the place for their turn: a
// sender that drops its parts out and sends again from an earlier offset
// can briefly have twice its window there; more are not a sender's.
inline constexpr std::size_t kCopyPartsWaiting = 2 * kCopyPartsInFlight;
// How long a part that reached the place before the parts ahead of it
// waits for them, well within the link's wait for a copy_ call; then it is
// answered with where the stream file ends.
inline constexpr std::chrono::seconds kCopyPartTurnWait{60};

// The held chat's project here: "this chat's project is gone" when the store
// has none.
[[nodiscard]] std::expected<Project, UiError> copy_chat_project(store::Store& store, const interact::HeldChat& held);

// {origin, origin_project, name}, put first into every copy call.
Json copy_call_params(std::string_view self_id, const Project& project);

// The project id, ":" and the place's address; a link without one is a
// runtime too old to hold chats.
[[nodiscard]] std::expected<std::string, UiError> copy_key(const Project& project, const PlaceLink& place);

enum class CopyLockKind { origin, destination };

// Where the parts of an origin key's streams that came ahead of their turn
// wait: every part answered wakes them to look at their stream file again.
class CopyTurns {
 public:
  // How many parts were answered so far.
  std::uint64_t seen() const;
  void answered();
  // Until more than `seen` parts were answered, the deadline passed or stop
  // was requested. False, at once, while kCopyPartsWaiting parts already
  // wait: each waiting part holds a worker and its bytes.
  bool wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline, std::stop_token stop);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t answered_ = 0;
  std::size_t waiting_ = 0;
};

// Lives as long as the host and only grows: one lock per kind and key used,
// and the turns of each destination key.
class CopyLocks {
 public:
  CopyLocks() : locks_("copy locks") {}
  // The same lock for the same kind and key, made on first use; the caller
  // awaits it with its operation's stop token, outside the registry's lock.
  std::shared_ptr<CancellableMutex> lock(CopyLockKind kind, std::string_view key);
  std::shared_ptr<CopyTurns> turns(std::string_view key);

 private:
  struct Kept {
    std::shared_ptr<CancellableMutex> lock;
    std::shared_ptr<CopyTurns> turns;
  };
  Guarded<std::map<std::string, Kept, std::less<>>> locks_;
};

// The host's one registry, made on first use.
CopyLocks& copy_locks(const PlacesCall& call);

// A listing of a project for a copy call: the call's stop, and no longer
// than the origin waits for the call's answer.
CopyListBounds copy_list_bounds(std::stop_token stop);

// The bytes of a part's Base64 `data` (none when it is missing or not a
// string) put in `out` in place of what it held, so that a reader of part
// after part keeps one buffer; false when the text is not standard Base64.
[[nodiscard]] bool copy_part_bytes(const Json& part, std::vector<std::uint8_t>& out);

// Buffers of parts that go round from part to part, up to `keep` kept
// between them: a fresh megabyte for every part came with fresh pages from
// the system each time.
class CopyPartBuffers {
 public:
  explicit CopyPartBuffers(std::size_t keep) : keep_(keep) {}
  CopyPartBuffers(const CopyPartBuffers&) = delete;
  CopyPartBuffers& operator=(const CopyPartBuffers&) = delete;
  // An empty buffer, of the room a part took before when there is one.
  std::string take();
  void give(std::string bytes);

 private:
  const std::size_t keep_;
  std::mutex mutex_;
  std::vector<std::string> spare_;
};

// A part that goes raw, beside copy_put, where both ends are this program:
// its bytes are the body of a PUT to kCopyPartPath (qiv/interact/interaction/links.hpp), and the
// query names what copy_put's params do (the base, `stream`, `offset`,
// `first`, `epoch`) with the part's `length` and `sha256` (lower-case hex)
// beside them, each value percent-encoded. A raw part is never the last: the
// manifest goes with the last part, which is a copy_put call.
std::string copy_raw_part_query(const Json& params, std::uint64_t length, std::string_view sha256);

// The texts of a raw part's query, percent-encoded; its numbers are
// `offset`, `epoch` (none: left out, as in copy_put), `length`, and
// `first` is "1" or "0".
inline constexpr std::array<std::string_view, 4> kCopyRawPartTexts = {"origin", "origin_project", "name", "stream"};

// True for 8 to 64 ASCII letters, digits or '-'.
bool copy_stream_id_valid(std::string_view stream);

// "<base>/uploads/copy-<stream>.tar", the folder made when missing; the id is
// checked first, so a refused id creates nothing.
[[nodiscard]] std::expected<std::filesystem::path, UiError> copy_stream_path(const std::filesystem::path& base,
                                                                             std::string_view stream);

}  // namespace qiv::ui
