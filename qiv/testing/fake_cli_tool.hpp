// A scripted stand-in for a command-line tool (`claude`, `codex`): a shell
// script in a folder of its own that records the arguments of each run and
// then does what the test's script says (print JSON lines, write to stderr,
// never read its input, start a grandchild...).
//
//   FakeCliTool codex("codex", R"(cat >/dev/null; echo '{"type":"thread.started","thread_id":"t"}')");
//   env = {{"QIV_CODEX_BIN", codex.program()}};
//   ... run ...
//   EXPECT_EQ(codex.args().front(), "exec");
//
// The script sees FAKE_DIR, its own folder, where it may leave files for the
// test to read.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::testing {

class FakeCliTool {
 public:
  FakeCliTool(std::string_view name, std::string_view script);

  std::filesystem::path program() const { return program_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The arguments of the latest run; empty before any run.
  std::vector<std::string> args() const;
  // A file the script left in FAKE_DIR, empty when there is none.
  std::string file(std::string_view name) const;

 private:
  TempDir dir_;
  std::filesystem::path program_;
};

}  // namespace qiv::testing
