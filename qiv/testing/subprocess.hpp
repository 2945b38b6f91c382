// Runs a built program as a child process and captures what it prints, for
// tests of the command line.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qiv::testing {

struct ProgramResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  int signal = 0;      // the signal that ended it, if any
  std::string out;
  std::string err;
  bool timed_out = false;  // killed when RunOptions::timeout passed
};

struct RunOptions {
  // Variables set (or, with nullopt, removed) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;
  std::optional<std::filesystem::path> cwd;
  // Kills the program (SIGKILL) when it runs longer, so a program that hangs
  // fails its test instead of stalling the run.
  std::optional<std::chrono::milliseconds> timeout;
};

ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const RunOptions& options = {});

// The path of a program built in this tree (from QIV_BINARY_DIR, which ctest sets).
std::filesystem::path built_program(const std::string& relative);

}  // namespace qiv::testing
