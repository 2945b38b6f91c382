/*
 * Moves a blocking step onto a worker and lets the caller leave early without the step losing its
 * ground. run_on_worker does the waiting and drops the still-wanted flag on its way out;
 * guarded_run adds the checks made on the worker just before the body starts. Whatever both sides
 * touch is held by shared pointers, because a step already running can outlive the call.
 */
#include "qiv/computer/guarded_call.hpp"

#include <atomic>
#include <exception>

#include "qiv/computer/state.hpp"
#include "qiv/core/oneshot.hpp"

namespace qiv::computer {

namespace {

// Drops the flag however the wait ends.
struct DropWhenDone {
  std::shared_ptr<StillWanted> wanted;
  ~DropWhenDone() { wanted->drop(); }
};

}  // namespace

std::expected<void, std::string> run_on_worker(ComputerState& state, std::shared_ptr<StillWanted> wanted,
                                               std::stop_token stop, std::move_only_function<void()> body) {
  // Declared first so that every return below drops the flag, a failed spawn included.
  DropWhenDone dropping{wanted};
  auto done = std::make_shared<OneShot<std::expected<void, std::string>>>();
  auto started = state.workers().spawn(
      "qiv-computer", [done, body = std::move(body)](std::stop_token) mutable {
        // Each path sets the result; an exception that got past here would leave the caller
        // waiting for an answer.
        try {
          body();
          done->set({});
        } catch (const std::exception& e) {
          done->set(std::unexpected(std::string(e.what())));
        } catch (...) {
          done->set(std::unexpected(std::string("the step failed")));
        }
      });
  if (!started) return std::unexpected(std::string("the Computer is closing"));
  auto answer = done->wait(stop);
  // An empty answer means the stop came first, while a step that threw gives a filled one holding
  // its error.
  if (!answer) return std::unexpected(std::string(kCallStopped));
  return *answer;
}

namespace detail {

std::expected<void, ToolError> guarded_run(const ComputerCaller& caller,
                                           std::move_only_function<void(ComputerBackEnd&, std::stop_token)> body) {
  auto state = caller.state;
  auto wanted = std::make_shared<StillWanted>();
  const auto epoch = state->epoch_counter();
  // The value at call time; the worker compares the live counter with it to notice a change made
  // while the step was queued.
  const std::uint64_t epoch_value = epoch->load();
  std::shared_ptr<ComputerBackEnd> back_end = state->back_end()->scoped(epoch, epoch_value, wanted);
  if (!back_end) back_end = state->back_end();

  auto refusal = std::make_shared<std::optional<std::string>>();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto ran = run_on_worker(*state, wanted, caller.stop,
                           [state, wanted, epoch, epoch_value, back_end, owner = caller.owner, refusal, started,
                            body = std::move(body)]() mutable {
                             // Runs before the mark below, so a step held up in this hook still
                             // counts as not started.
                             if (state->hooks().before_step) state->hooks().before_step();
                             // Marked before the flag is read: a caller that dropped the flag and
                             // then finds this unset knows the step will never run.
                             started->store(true);
                             if (!wanted->wanted() || epoch->load() != epoch_value) {
                               *refusal = std::string(kCanceledBeforeDispatch);
                               return;
                             }
                             if (!state->on() || epoch->load() != epoch_value || !state->holder_test(owner)) {
                               *refusal = std::string(kTakenBack);
                               return;
                             }
                             body(*back_end, wanted->stop_token());
                           });
  if (!ran) {
    // The flag has already been dropped by now, so an unset mark proves the body cannot run later.
    // A set mark proves only that the worker got this far, hence the vaguer text.
    if (!started->load()) return std::unexpected(ToolError::tool(std::string(kCanceledBeforeDispatch)));
    return std::unexpected(ToolError::tool(std::string(kNoAnswer) + ran.error()));
  }
  // Read only after a finished run, when the worker no longer writes to it.
  if (*refusal) return std::unexpected(ToolError::tool(std::move(**refusal)));
  return {};
}

}  // namespace detail

}  // namespace qiv::computer
