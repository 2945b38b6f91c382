#include "qiv/ui/resources/system_open.hpp"

#include <chrono>

#include "qiv/core/system_open.hpp"
#include "qiv/os/process.hpp"

namespace qiv::ui {

std::expected<void, UiError> open_with(std::string_view target, const std::string& opener) {
  // The opener reads nothing of ours; the child layer hands it the program's
  // environment without its keys.
  os::Command command{.program = opener,
                      .args = {std::string(target)},
                      .stdin_mode = os::Stdio::null,
                      .stdout_mode = os::Stdio::null,
                      .stderr_mode = os::Stdio::null};
  auto child = os::Child::start(command);
  if (!child) return std::unexpected(ui_refusal(could_not_open(child.error().message)));
  // The opener hands the file or the page to its application and ends;
  // whatever it started stays running.
  auto status = child->wait({}, std::chrono::steady_clock::now() + std::chrono::minutes(1));
  if (!status) return std::unexpected(ui_refusal(could_not_open(status.error().message)));
  child->release_group();
  if (status->success()) return {};
  const std::string name = std::filesystem::path(opener).filename().string();
  if (status->signal) {
    return std::unexpected(ui_refusal(could_not_open(name + " ended by signal " + std::to_string(*status->signal))));
  }
  return std::unexpected(
      ui_refusal(could_not_open(name + " exited with status " + std::to_string(status->code.value_or(0)))));
}

std::expected<void, UiError> open_with_system(const std::filesystem::path& path) {
  return open_with(path.string(), "xdg-open");
}

}  // namespace qiv::ui
