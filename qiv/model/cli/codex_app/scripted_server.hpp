// Scripted app servers for the tests: shell scripts that read our lines
// into $FAKE_DIR/in (in1, in2, ... for the servers a turn test starts) and
// answer with the lines the test gives.
#pragma once

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/testing/fake_cli_tool.hpp"

namespace qiv::model::cli::scripted {

// got: reads one line of ours; say: writes one line, kept in "out" before it
// is sent, since the client may end the server as soon as it has read it.
inline constexpr std::string_view kPrelude =
    R"(got() { IFS= read -r line || exit 0; printf '%s\n' "$line" >> "$FAKE_DIR/in${server:-}"; }
say() { printf '%s\n' "$1" >> "$FAKE_DIR/out${server:-}"; printf '%s\n' "$1"; }
)";

inline std::string script(std::string_view body) { return std::string(kPrelude) + std::string(body); }

// The lines the scripted server read ("in" + suffix) or wrote ("out" +
// suffix), in order.
inline std::vector<std::string> lines_in(const testing::FakeCliTool& tool, std::string_view suffix = "",
                                         std::string_view file = "in") {
  std::vector<std::string> lines;
  std::ifstream in(tool.dir() / (std::string(file) + std::string(suffix)));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace qiv::model::cli::scripted
