// The process runner: one child with both output streams piped and kept
// under a byte cap (the last bytes; what was cut is announced first as
// "[N earlier bytes not kept]\n"), waited for under an optional time limit
// and a stop token, and ended with everything it started when it overruns
// or is stopped.
//
//   ProcessSpec spec{.program = python, .args = {"-c", code}, .timeout = std::chrono::seconds(5),
//                    .output_cap = 16000};
//   auto out = contained_process_run(spec, stop);  // ProcessOutput, or ProcessFailure
//
// Exit codes: the child's own when its exit was seen (an exit beats a limit
// seen at the same check); else 124, with standard error ending in "(killed
// after Ns timeout)"; else 130 when stopped (a stop set at the start beats
// an exit); -1 when waiting failed. One collector per run: poll over both
// pipes, the child's pidfd and a StopWake.
//
// process_run leaves processes the child left behind running after a
// normal exit; contained_process_run ends the child's group afterwards and
// fails with cleanup_incomplete when it cannot be emptied.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "qiv/core/records/tool_error.hpp"

namespace qiv::tools {

struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args{};
  std::optional<std::filesystem::path> cwd{};
  // Present: the child's environment holds exactly these pairs (a later
  // pair of the same name wins); absent: the program's own, less secrets.
  std::optional<std::vector<std::pair<std::string, std::string>>> env{};
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<std::size_t> output_cap{};
};

struct ProcessOutput {
  std::vector<std::string> command;
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = -1;
};

struct ProcessFailure {
  ToolError error;
  bool cleanup_incomplete = false;
};

using ProcessResult = std::expected<ProcessOutput, ProcessFailure>;

[[nodiscard]] ProcessResult process_run(const ProcessSpec& spec);
[[nodiscard]] ProcessResult contained_process_run(const ProcessSpec& spec, std::stop_token stop);

// "(killed after {}s timeout)" with the whole seconds of the limit.
std::string timeout_note(std::chrono::milliseconds limit);

// Keeps the last `cap` bytes of a stream, counting what it drops.
class CappedStream {
 public:
  explicit CappedStream(std::optional<std::size_t> cap) : cap_(cap) {}
  void append(std::string_view bytes);
  // The kept bytes as text (invalid UTF-8 replaced), after the marker when
  // bytes were dropped.
  std::string text() const;

 private:
  std::optional<std::size_t> cap_;
  std::string kept_;
  std::uint64_t dropped_ = 0;
};

}  // namespace qiv::tools
