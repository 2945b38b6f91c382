// The place's answers to the copy methods another runtime (the origin)
// calls on it: copy_state, copy_put, copy_pack, copy_part and copy_settle.
// The host call dispatcher hands every method beginning with `copy_` here.
//
//   options.routes.copy = [services](Host& host, std::string_view method, const Json& params,
//                                    std::stop_token stop) { return copy_answer(host, method, params, stop, services); };
//
// Everything the place keeps about one origin project is filed under its
// origin key, `origin` ":" `origin_project`: the local project that holds
// the copy (held_origin_project), the stored manifest, the copy epoch, the
// receipts and the packs built for the origin, and the stream files in the
// store's `uploads` folder. Every call takes the key's destination lock
// and holds it to its answer, file work included, so the calls of one origin
// project run one after another while those of others run beside them. A
// copy_put decodes its part before the lock, and one that arrives ahead of
// the stream file's end lets the lock go and waits (kCopyPartTurnWait at
// most) for the parts before it, so a sender may have several out at once.
//
// The epoch makes a plan made elsewhere safe to repeat: every applied
// transfer and every settlement raises it, a copy_put planned at another
// epoch is refused, and a settle of a pack built at another epoch is stale.
// Receipts answer a repeated last part or settle as the first was answered.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/places/copy/copy_wire.hpp"
#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/places/places_call.hpp"

namespace qiv::ui {

class Host;

inline constexpr std::string_view kCopyPackKind = "copy_pack";
inline constexpr std::string_view kCopyWorkRunning = "work is running in this project; the copy waits until it ends";
inline constexpr std::string_view kCopyPlanStale = "the project copy changed during this transfer; retry its plan";
inline constexpr std::string_view kCopyPartTooBig = "a part is too big";

// What the place needs of the parts above it.
struct CopyPlaceServices {
  // Keeps the present version of a project file before a copy replaces or
  // deletes it, so the person can restore it; an error's text refuses that
  // file.
  std::function<std::expected<void, std::string>(store::Store& store, const Project& project,
                                                 const std::filesystem::path& folder, const std::string& path)>
      keep;
  // Test hook: runs with the origin key's lock held, before the method.
  std::function<void(std::string_view method, const std::string& origin_key)> locked;
  // How long a part ahead of its turn waits; tests shorten it.
  std::chrono::milliseconds turn_wait = kCopyPartTurnWait;
};

// The answer of one copy method, or its error; "unknown method `<name>`"
// for another name, once the lock was taken.
[[nodiscard]] CallResult copy_answer(const PlacesCall& call, std::string_view method, const Json& params,
                                     std::stop_token stop, const CopyPlaceServices& services);

// A part whose bytes came raw (copy_raw_part_query) rather than as Base64
// `data`: answered as copy_put is, the same lock, turn and checks. `last`
// is refused: the last part carries the manifest, as a copy_put call.
[[nodiscard]] CallResult copy_put_raw(const PlacesCall& call, const Json& params, std::span<const std::uint8_t> bytes,
                                      std::stop_token stop, const CopyPlaceServices& services);

// The local project holding the origin project's copy, its working folder
// (made when missing) and the origin key.
struct CopyDestination {
  Project project;
  std::filesystem::path folder;
  std::string key;
};
[[nodiscard]] std::expected<CopyDestination, UiError> copy_destination(const PlacesCall& call, const Json& params);

// Whether a chat of the project runs a turn on this computer (one held on
// another computer does not count) or one of its tasks is running. A
// moment's view: work that starts after it does not stop a copy.
bool project_work_running(const PlacesCall& call, const Project& project);

// True when a pack record is given and the stream file has the recorded
// `size` and `sha256` (read through to know it); false for a record from
// before packs were recorded with their digest.
bool copy_pack_file_current(const std::optional<Json>& record, const std::filesystem::path& stream);

}  // namespace qiv::ui
