// Bring: the changes a held chat's place made to its copy come back into
// the project here, with the person's choice for every path changed on
// both sides ("theirs" takes the place's version, "mine" keeps this one and
// sends it there; no choice leaves the path waiting).
//
//   auto choices = copy_choices(params["choices"]);   // or the reader's refusal
//   auto answer = copy_bring(host, held, *choices, big, services, stop);
//   // {written, deleted, refused, kept_mine, waiting} | {ask: {bytes, files}}
//
// One Bring: the place packs the paths to take (copy_pack), the pack is
// downloaded part by part (never past the size the place announced), applied
// here after each replaced file's version is kept, receipted, checked and
// settled with the place (copy_settle); then the files kept here travel
// back as a copy. A pending record and the receipt let the next Bring finish
// a Bring cut off between the apply and the settlement, so a lost answer or
// a crash never takes a change twice or loses one. It holds the origin lock
// of its copy key throughout, as a copy to the place does.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/places/copy/copy_origin.hpp"

namespace qiv::interact {
struct HeldChat;
}

namespace qiv::ui {

class Host;

inline constexpr std::string_view kCopyBringPendingKind = "copy_bring_pending";

// What a Bring needs of the parts above it.
struct CopyBringServices {
  // Keeps the present version of a project file before the apply replaces
  // or deletes it; none keeps nothing.
  std::function<std::expected<void, std::string>(store::Store& store, const Project& project,
                                                 const std::filesystem::path& folder, const std::string& path)>
      keep;
  // Tells the project's file views which paths a settled Bring changed.
  std::function<void(Host& host, const std::string& project, const std::vector<std::string>& paths)> files_changed;
};

// The person's choices: every member of an object of strings, none when no
// choices are given (null); anything else is refused with the reader's text.
[[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> copy_choices(const Json& value);

// `hooks.packed` runs once the files kept here are packed, before they are
// checked.
[[nodiscard]] std::expected<Json, UiError> copy_bring(Host& host, const interact::HeldChat& held,
                                                      const std::map<std::string, std::string>& choices, bool big,
                                                      const CopyBringServices& services, std::stop_token stop,
                                                      const CopyOriginHooks& hooks = {});

}  // namespace qiv::ui
