// The start of every process of this program: the contained-run launcher
// is this program started again, and it must become the sandbox before any
// of the program's start-up runs.
//
//   int main(int argc, char** argv) {
//     if (auto code = qiv::exec::entry(args_of(argc, argv))) return *code;   // a launcher that could not start
//     ...
//
// With "--qiv-contained-run" first, `entry` execs the sandbox (and answers
// only when it could not: 125, after the line "QIV could not start the
// contained run: <why>" on standard error, such as "expected: <folder> --
// <program> [args]" for a wrong line). Otherwise it notes that the hook
// ran, which code.run needs before it is offered.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qiv::exec {

inline constexpr std::string_view kContainedRunFlag = "--qiv-contained-run";

// `args`: the command line after the program's name.
std::optional<int> entry(std::span<const std::string> args);

// The launcher: this program's own path, when the entry hook ran at start
// and the path can be read; none otherwise (without the hook, "Run code is
// not offered: the program did not call qiv::exec::entry()" is logged at
// info level under qiv_exec::sandbox::linux).
std::optional<std::filesystem::path> run_code_entry_check();

}  // namespace qiv::exec
