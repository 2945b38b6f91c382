// The guarded back-end call: every blocking back-end step runs on a worker
// of the Computer state, one step per call, with no lock of the state held,
// while the caller waits with its own stop token.
//
// The call's still-wanted flag falls when the wait ends however it ends; a
// step not yet started then refuses to start ("the Computer operation was
// canceled before dispatch"), and one already running runs to its end with
// its answer discarded. A step that starts after the person took the
// computer back, turned it off or gave it to another owner does nothing.
//
//   auto frame = QIV_TRY(guarded_call<Frame>(caller, [app](ComputerBackEnd& b, std::stop_token) {
//     return b.window_frame(app);
//   }));
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "qiv/computer/back_end.hpp"
#include "qiv/core/records/tool_error.hpp"

namespace qiv::computer {

class ComputerState;

// Who calls: the Computer state, the calling tool source's owner (empty for
// the unowned one) and the call's stop token.
struct ComputerCaller {
  std::shared_ptr<ComputerState> state;
  std::string owner;
  std::stop_token stop;
};

inline constexpr std::string_view kCanceledBeforeDispatch = "the Computer operation was canceled before dispatch";
inline constexpr std::string_view kTakenBack =
    "the person took the computer back; stop using it and tell them what is left to do";
inline constexpr std::string_view kNoAnswer = "the computer did not answer: ";
// Why no answer came when the caller itself stopped waiting.
inline constexpr std::string_view kCallStopped = "the call was stopped";

// A step: the back end to use for this call and the stop token that is
// stopped when the call's still-wanted flag falls.
template <typename T>
using ComputerStep = std::move_only_function<std::expected<T, std::string>(ComputerBackEnd&, std::stop_token)>;

// Runs body on a worker of the state and waits for it with stop, dropping
// `wanted` once the wait ends. Nothing when the body ran to its end; else why
// it gave no answer (it threw, the state is closing, stop came first).
[[nodiscard]] std::expected<void, std::string> run_on_worker(ComputerState& state, std::shared_ptr<StillWanted> wanted,
                                                             std::stop_token stop,
                                                             std::move_only_function<void()> body);

namespace detail {
// The untyped call: the body runs only when the step may start.
[[nodiscard]] std::expected<void, ToolError> guarded_run(
    const ComputerCaller& caller, std::move_only_function<void(ComputerBackEnd&, std::stop_token)> body);
}  // namespace detail

// The step's answer, its failure text as ToolError::Tool, or the call's own
// failure (canceled before dispatch, taken back, no answer).
template <typename T>
[[nodiscard]] std::expected<T, ToolError> guarded_call(const ComputerCaller& caller, ComputerStep<T> step) {
  auto answer = std::make_shared<std::optional<std::expected<T, std::string>>>();
  auto ran = detail::guarded_run(caller, [answer, step = std::move(step)](ComputerBackEnd& back_end,
                                                                            std::stop_token stop) mutable {
    *answer = step(back_end, std::move(stop));
  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!**answer) return std::unexpected(ToolError::tool(std::move((*answer)->error())));
  return std::move(***answer);
}

}  // namespace qiv::computer
