/*
 * Builds the line from left to right, starting with the action and ending with the id tag. The key
 * argument and the result bring their own separators, so leaving one out leaves no gap.
 */
#include "qiv/runtime/session/recap.hpp"

#include <optional>

#include "qiv/core/ids.hpp"
#include "qiv/core/text.hpp"
#include "qiv/runtime/harness/turn_budget.hpp"
#include "qiv/runtime/limits.hpp"
#include "qiv/store/research.hpp"

namespace qiv::runtime::session {
namespace {

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::optional<std::string> recap_result(store::Store& store, std::string_view project, const Invocation& call) {
  // An absent card and a failed read both fall through to the call's error. A card with an empty
  // summary does not: it yields an empty result.
  if (auto card = store::store_evidence_card_get(store, project, call.id); card && *card)
    return first_line((*card)->summary);
  return call.error;
}

}  // namespace

std::string invocation_recap_line(store::Store& store, std::string_view project, const Invocation& call) {
  std::string line = call.action;
  if (const std::string key = harness::call_key_argument(call.input); !key.empty()) line += " " + key;
  const auto result = recap_result(store, project, call);
  // Trimming only decides whether there is anything to show; the text appended is the untrimmed
  // one, cut to length.
  if (result && !trim_unicode_whitespace(*result).empty())
    line += " \u2192 " + clip_chars(*result, kRecapResultChars);
  return line + " [inv:" + id_short8(call.id) + "]";
}

}  // namespace qiv::runtime::session
