// The folder this program keeps its ssh connection sockets and tunnel ends
// in. A socket there carries commands, the program and access tokens to
// other computers, so the folder must be one no other user could have made
// or can reach into: a shared /tmp would let anyone plant a "master" socket
// that ssh then hands our sessions to.
//
//   auto root = reach_folder_default(env);             // $XDG_RUNTIME_DIR/qiv-reach, else ~/.cache/qiv-reach
//   auto ssh = QIV_TRY(reach_subfolder(*root, "ssh"));  // both 0700, ours, no link
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::reach {

inline constexpr std::string_view kReachFolderName = "qiv-reach";

// Reads one environment variable; none when it is not set.
using ReachEnv = std::function<std::optional<std::string>(std::string_view name)>;
ReachEnv reach_process_env();

// $XDG_RUNTIME_DIR joined with "qiv-reach" when it is an absolute path,
// else the user's cache folder ($XDG_CACHE_HOME when absolute, else
// $HOME/.cache) joined with it; none when neither is known.
std::optional<std::filesystem::path> reach_folder_default(const ReachEnv& env);

// take_private_folder, refusing a folder group or others can open: the
// folder made when it is missing (0700 whatever the umask) or the one there
// when it is a folder, not a link, of this user, that group and others
// cannot open. Anything else is refused, naming the path and why: it is
// left as it is.
[[nodiscard]] std::expected<std::filesystem::path, std::string> reach_private_folder(
    const std::filesystem::path& folder);

// The folder `name` inside `root`, each checked as reach_private_folder
// checks it.
[[nodiscard]] std::expected<std::filesystem::path, std::string> reach_subfolder(const std::filesystem::path& root,
                                                                                std::string_view name);

}  // namespace qiv::reach
