// The small texts a turn puts around the person's input: the TASK section
// (with the Plan-mode prefix, or the still unfinished earlier request in the
// input's place), the joined input the turn looks things up with, the
// PROJECT section with the project's artifacts, the pictures of the context
// message, and the clip the conversation transcript uses.
//
//   std::string task = task_text_for_mode(setup, input, budget);
//   std::string joined = prompt_join_lines(setup, input);   // goal, memory lookup
//   auto project = QIV_TRY(render_project_artifacts(*store, project_id));
//   ChatMessage context = attach_pictures(setup, rendered_context);
//
// Lengths are counted in characters and never cut inside one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qiv/core/records/runtime_error.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/runtime/harness/records.hpp"
#include "qiv/runtime/harness/turn_setup_record.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime::harness {

inline constexpr std::string_view kPlanOnlyPrefix =
    "Plan only. Inspect what you need, but do not change project or external state. Return an actionable plan.\n\n";
inline constexpr std::string_view kPicturesNotSentNote = "\n(an image was attached, but this model is not sent images)";

// The TASK section: the input as it is, or (with an unfinished request) the
// request's rendering within L = min(max(budget / 2, 1000), 4000)
// characters; prefixed with kPlanOnlyPrefix in Plan mode.
std::string task_text_for_mode(const HarnessSetup& setup, std::string_view input, std::uint32_t context_budget);

// "The person asked for this (it is not finished yet):\n<request>", then the
// newest follow-ups (L / 500 of them, 2 to 8, each cut to L / 8 characters,
// 80 below L = 648, at most 500) and the note to follow the newest.
std::string unfinished_request_text(const Goal& request, std::size_t limit);

// The request's text and each follow-up on a line of its own.
std::string text_with_lines(const Goal& request);

// The unfinished request's lines, a line break and the input; the input
// alone without one.
std::string prompt_join_lines(const HarnessSetup& setup, std::string_view input);

// The text, a blank and the focused file's path when the focus names a file.
std::string prompt_join_words(const HarnessSetup& setup, std::string_view text);

std::string join_with_blank_line(std::string_view first, std::string_view second);

// "Project: <name> — <workspace>\n" and the first 12 artifacts, newest
// first; the project's absence is ProjectNotFound, store failures Store.
[[nodiscard]] std::expected<std::string, RuntimeError> render_project_artifacts(store::Store& store, std::string_view project);

// The context message: a user message with the text, carrying the setup's
// pictures when the main model takes pictures, else the text with
// kPicturesNotSentNote once.
ChatMessage attach_pictures(const HarnessSetup& setup, std::string text);

// 1600 per picture when the main model takes pictures, else 0.
std::uint32_t picture_token_cost(const HarnessSetup& setup);

// The text trimmed; when longer than `limit` characters its first `limit`
// and "…\n(clipped: <limit> of <count> characters)".
std::string clip_chars_with_note(std::string_view text, std::size_t limit);

}  // namespace qiv::runtime::harness
