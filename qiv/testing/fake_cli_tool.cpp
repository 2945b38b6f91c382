/*
 * Writes a shell script that saves its arguments, each ended by a NUL, before running the test's
 * own commands, and reads back what the script left in its folder.
 */
#include "qiv/testing/fake_cli_tool.hpp"

#include <fstream>
#include <sstream>

namespace qiv::testing {

namespace {

// A single-quoted shell word.
std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

FakeCliTool::FakeCliTool(std::string_view name, std::string_view script) {
  const std::string body = "#!/bin/sh\nFAKE_DIR=" + shell_word(dir_.path().string()) +
                           "\nexport FAKE_DIR\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$FAKE_DIR/args\"\n" +
                           std::string(script) + "\n";
  program_ = dir_.write(std::string("bin/") + std::string(name), body);
  // The script must be executable to be started by its path.
  std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
}

std::vector<std::string> FakeCliTool::args() const {
  const std::string all = file("args");
  std::vector<std::string> out;
  std::size_t start = 0;
  // The NUL ends an argument, so spaces, line breaks and empty arguments survive.
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string FakeCliTool::file(std::string_view name) const {
  std::ifstream in(dir_.path() / name, std::ios::binary);
  std::ostringstream text;
  // A missing file adds nothing, leaving the result empty.
  text << in.rdbuf();
  return text.str();
}

}  // namespace qiv::testing
