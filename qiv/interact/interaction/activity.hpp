// Activity lines: the one short line, in the present tense, that the person
// sees for each action an agent takes ("Reading report.md", "Messaging Ada"),
// and the summary line of a successful result under it.
//
// Three layers decide a line, in this order: the providers of the label set,
// fixed rules for the system's own actions, and a generic rule for every
// other action (tools of plugins and outside programs) that guesses a verb
// from the method name and a subject from common input keys:
//
//   activity_line(labels, "files.read", {{"path", "a.md"}})           == "Reading a.md"
//   activity_line(labels, "github.search_issues", {{"query", "crash"}}) == "Searching \"crash\""
//
// Callers that show stored or live tool calls pass the input with artifact
// ids replaced by artifact names. Nothing here fails: absent or mistyped
// input values count as empty texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/interact/interaction/labels.hpp"

namespace qiv::interact {

// The providers' line, else the fixed rules', else the generic one.
std::string activity_line(const Labels& labels, std::string_view action, const Json& input);

// The fixed rules alone; none for an action they do not know.
std::optional<std::string> builtin_activity_line(std::string_view action, const Json& input);

// The generic rule alone.
std::string generic_activity_line(std::string_view action, const Json& input);

// How computer actions name the element they aim at: its name between “ and ”,
// "element {ref}", or "an element".
std::string element_text(const Json& input);

// Every "." and "_" made a blank, the first character upper-cased
// ("github.search_issues" gives "Github search issues").
std::string humanise_action(std::string_view action);

// The one line under a finished call: the providers' text, else a rule of the
// action's family over the output's first line ("Wrote report.csv", "Done").
std::string result_summary(const Labels& labels, std::string_view action, bool ok, std::string_view output);

}  // namespace qiv::interact
