#include "qiv/ui/resources/system_open.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "qiv/core/scrub.hpp"

extern char** environ;

namespace qiv::ui {

std::expected<void, int> open_with_system(const std::filesystem::path& path) {
  posix_spawn_file_actions_t actions;
  if (const int failed = ::posix_spawn_file_actions_init(&actions); failed != 0) return std::unexpected(failed);
  // The opener reads nothing from the host's input.
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string program = "xdg-open";
  std::string target = path.string();
  char* argv[] = {program.data(), target.data(), nullptr};
  // The opener starts the person's application, which keeps no key of ours.
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!is_secret_variable(*e)) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(spawned);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return std::unexpected(WEXITSTATUS(status));
  }
  return std::unexpected(128 + WTERMSIG(status));
}

}  // namespace qiv::ui
