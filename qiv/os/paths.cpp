#include "qiv/os/paths.hpp"

#include <vector>

namespace qiv::os {

namespace {

std::vector<std::filesystem::path> named(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : p) {
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return named(a) == named(b); }

bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const auto in = named(inner);
  const auto out = named(outer);
  if (in.size() < out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (in[i] != out[i]) return false;
  }
  return true;
}

}  // namespace qiv::os
