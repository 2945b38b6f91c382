// The tests a turn puts a model reply through before the reply may end the
// turn: a tool call written into the text instead of being called, files
// said to be saved that no call saved, an announcement of work with no call
// to do it, a lone short line, and a long answer restated beside another
// read-only look at files the turn already wrote.
//
// Every function here is pure (the file-system probe of unwritten_names is
// the one exception, and it never leaves the project's folder); the turn
// loop keeps the flags that limit how often each re-ask fires and sends the
// fixed texts below.
//
//   if (writes_tool_call_as_text(reply.text, step_tools)) ask_again(kToolCallAsTextReask);
//   auto names = unwritten_names(reply.text, files_written, folder, turn_started_at);
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/model/client.hpp"
#include "qiv/runtime/engine/descriptor.hpp"

namespace qiv::runtime::harness {

inline constexpr std::string_view kToolCallAsTextReask =
    "Your last reply wrote a tool call as text, so nothing ran. To use a tool, call it as a tool. If you are done, "
    "reply with the final answer only.";
inline constexpr std::string_view kAnnouncesWorkReask =
    "Your reply says what you will do next, but it called no tool, so nothing was done and the turn would end here. "
    "Do it now by calling the tool. If the work is already done or cannot be done, reply with the final answer "
    "only.";
inline constexpr std::string_view kOneShortLineReask =
    "Your last reply was one short line and called no tool, so the turn would end here. If the work is finished, "
    "give the result to the person. If not, continue with the next call.";
inline constexpr std::string_view kUncheckedChangeReask =
    "Check the change you made before you finish: read it back, run it, or look at it. If you cannot check it, say "
    "plainly that it is unchecked. The person has not seen your last reply, so then give your whole answer, with "
    "every result, name and value it needs.";

// The pieces a reply's claims are judged in, line by line (lines end at a
// line feed, a carriage return before it removed; blank lines are skipped
// and keep a pending heading):
//   - a list item (after leading white space: "-", "*" or "+" first, or only
//     ASCII digits before its first ". ") while a heading is pending is one
//     piece: the heading, a blank, and the item without its leading white
//     space;
//   - any other line drops the heading and is cut after every ".", "!" or
//     "?" that a blank follows (the blank starts the next piece); the rest,
//     trailing white space removed, is always a piece, even empty, and
//     becomes the pending heading when it ends with ":".
//   "Steps:\n- open it\nDone. Next" -> "Steps:", "Steps: - open it", "Done.", " Next"
std::vector<std::string> harness_reply_sentences(std::string_view text);
// The same pieces under their earlier name.
inline std::vector<std::string> claim_units(std::string_view text) { return harness_reply_sentences(text); }

// One of the last three claim units says the model will do something now
// ("i'll now", "i am going to", ...) without a question or condition ("?",
// "if you", "confirm", ...).
bool announces_work(std::string_view text);

// Exactly one non-blank line, at most 240 characters trimmed, not ending in
// a question mark ("?" or U+FF1F) and not citing a stored call ("inv:").
bool is_one_short_line(std::string_view text);

// The text writes a call of an offered tool: its name (or the name with "."
// written "__") directly followed by "(", not preceded by a letter, digit,
// "." or "_", with "{" or ")" as the first non-blank character after "(".
bool writes_tool_call_as_text(std::string_view text, const std::vector<model::ToolDef>& tools);

// Both texts have words (runs of letters and digits of at least 3
// characters, lower-cased) and at least half of the smaller set occurs in
// the larger.
bool texts_similar(std::string_view a, std::string_view b);

// Trimmed, "\" as "/", leading "./" and trailing "/" removed.
std::string normalize_check_path(std::string_view path);

// What the restatement test needs to know of an action.
struct CheckedAction {
  bool meta_tool = false;
  std::optional<ActionDescriptor> descriptor;
};
using ActionInfo = std::function<CheckedAction(std::string_view name)>;

// A long answer (600 characters trimmed, 3 non-blank lines) beside calls
// that each only read a path the turn wrote (or a folder of one).
bool restates_answer(std::string_view text, const std::vector<model::ToolCall>& calls,
                     const std::vector<std::string>& files_written, const ActionInfo& info);

// The file names the text claims were saved ("I saved the report to
// out/summary.md") that neither a call of the turn wrote nor exist in the
// project's folder modified since the turn began, in order of first
// appearance. Names that are absolute or lead out of the folder are never
// looked up on disk.
std::vector<std::string> unwritten_names(std::string_view text, const std::vector<std::string>& files_written,
                                         const std::optional<std::filesystem::path>& folder,
                                         std::filesystem::file_time_type turn_started);

// "Your answer says <names> was saved, but no tool call in this turn wrote
// <it|them>. <what the turn wrote> Save <it|them> now with a tool, or reply
// with an answer that names only the files that were written."
std::string files_claim_reask(const std::vector<std::string>& names, const std::vector<std::string>& files_written);

}  // namespace qiv::runtime::harness
