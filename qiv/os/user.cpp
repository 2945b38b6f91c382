#include "qiv/os/user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>

namespace qiv::os {

std::optional<UserEntry> user_entry() {
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return UserEntry{found->pw_dir != nullptr ? found->pw_dir : "", found->pw_shell != nullptr ? found->pw_shell : ""};
}

}  // namespace qiv::os
