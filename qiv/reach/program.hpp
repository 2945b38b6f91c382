// The agent program as it is installed, served and removed on another
// computer. Reach does not know the program itself: the caller describes it
// (RemoteProgram), and this file checks that description before anything
// runs there, fixes where the program's files lie under the remote home
// (RemoteLayout) and builds its command lines.
//
//   auto name = QIV_TRY(RemoteProgram::check(program, step));
//   auto layout = RemoteLayout::from_home(home, name);   // <home>/.local/share/<name>/<name>, ...
//   auto words = remote_command_line(program, layout, program.version_arguments());
//   auto out = ssh_run_words(ssh, words, SshInput::none(), 30s, step, stop);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/reach/failure.hpp"

namespace qiv::reach {

struct SshInvocation;
struct SshOutput;

// What the caller tells of its program; which words it takes for each
// operation are the caller's.
class RemoteProgram {
 public:
  virtual ~RemoteProgram() = default;
  virtual std::string name() const = 0;
  virtual std::vector<std::string> serve_arguments(std::string_view socket) const = 0;
  virtual std::vector<std::string> issue_token_arguments(std::string_view token_name) const = 0;
  virtual std::vector<std::string> revoke_arguments(std::string_view token_name) const = 0;
  virtual std::vector<std::string> version_arguments() const = 0;
  virtual std::vector<std::pair<std::string, std::string>> environment() const = 0;
  // Relative to the home folder.
  virtual std::optional<std::string> store_folder() const = 0;
  virtual std::optional<std::string> read_version(std::string_view output) const = 0;
  virtual std::optional<std::string> read_token(std::string_view output) const = 0;

  // The name, once it and the environment are fit to reach a remote shell:
  // 1 to 40 bytes of ASCII letters, digits, "-", "." and "_", beginning
  // with a letter or digit ("`{}` cannot be a program's name there"); each
  // variable a shell name whose value holds no NUL or line break ("`{}`
  // cannot be set in the program's environment"). Class 8, the given step.
  [[nodiscard]] static std::expected<std::string, SshFailure> check(const RemoteProgram& program, std::uint8_t step);
};

// The store folder the removal may delete: relative, no empty, "." or ".."
// piece; slashes at both ends trimmed ("`{}` cannot be deleted as the
// program's store").
[[nodiscard]] std::expected<std::string, SshFailure> remote_store_check(std::string_view folder, std::uint8_t step);

// The program's places there; "home" without its trailing slashes.
struct RemoteLayout {
  std::string data_dir;    // home/.local/share/<name>
  std::string program;     // data_dir/<name>
  std::string state_dir;   // home/.local/state/<name>
  std::string socket_dir;  // state_dir/sock
  std::string socket;      // socket_dir/serve.sock
  std::string pid_file;    // state_dir/serve.pid
  std::string log_file;    // state_dir/serve.log
  std::string unit_dir;    // home/.config/systemd/user
  std::string unit_file;   // unit_dir/<name>.service
  std::string unit_name;   // <name>.service

  static RemoteLayout from_home(std::string_view home, std::string_view name);
};

// "env" and NAME=value words when the program has an environment, the
// program path, the arguments. The words are quoted when the line is joined.
std::vector<std::string> remote_command_line(const RemoteProgram& program, const RemoteLayout& layout,
                                             const std::vector<std::string>& arguments);

// "{what} {target}: {explanation}", class 8.
SshFailure remote_step_failure(const SshInvocation& ssh, std::string_view what, const SshOutput& output,
                               std::uint8_t step);

}  // namespace qiv::reach
