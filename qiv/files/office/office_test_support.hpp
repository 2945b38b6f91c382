// What the Office format tests share: running the command-line tools that
// check archives and files made elsewhere.
#pragma once

#include <cstdio>
#include <string>

namespace qiv::files::testing {

// The command's standard output; a failing exit adds "[exit N]" at the end.
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "[exit -1]";
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = pclose(pipe);
  if (status != 0) out += "\n[exit " + std::to_string(status) + "]";
  return out;
}

}  // namespace qiv::files::testing
