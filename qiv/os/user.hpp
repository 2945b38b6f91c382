// The password entry of the user the program runs as.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qiv::os {

struct UserEntry {
  std::string home;   // its home folder
  std::string shell;  // its login shell
};

// None when the system has no entry for the user.
std::optional<UserEntry> user_entry();

// The user's home folder: $HOME when it is set and not empty, else the
// password entry's; none when neither gives one.
std::optional<std::filesystem::path> home_folder();

}  // namespace qiv::os
