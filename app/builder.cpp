#include "app/builder.hpp"

#include <system_error>

namespace qiv::app {

std::optional<std::filesystem::path> uv_beside(const std::filesystem::path& executable) {
  auto uv = executable.parent_path() / "uv";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(uv, ec)) return std::nullopt;
  return uv;
}

std::optional<std::filesystem::path> uv_beside_executable() {
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return uv_beside(executable);
}

}  // namespace qiv::app
