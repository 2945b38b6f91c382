// The password entry of the user the program runs as.
#pragma once

#include <optional>
#include <string>

namespace qiv::os {

struct UserEntry {
  std::string home;   // its home folder
  std::string shell;  // its login shell
};

// None when the system has no entry for the user.
std::optional<UserEntry> user_entry();

}  // namespace qiv::os
