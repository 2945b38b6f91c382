/*
 * Finds the home folder and login shell of the real user id in the password database; home_folder
 * asks it only when HOME is unset or empty.
 */
#include "qiv/os/user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace qiv::os {

std::optional<UserEntry> user_entry() {
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // The strings found points to live in buffer, so they are copied before it goes away.
  return UserEntry{found->pw_dir != nullptr ? found->pw_dir : "", found->pw_shell != nullptr ? found->pw_shell : ""};
}

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  if (auto user = user_entry(); user && !user->home.empty()) return std::filesystem::path(user->home);
  return std::nullopt;
}

}  // namespace qiv::os
