/*
 * Asks a list of providers for the wording of an action and supplies the text helpers that
 * wordings are built from. The three label queries share one loop that stops at the first provider
 * with an answer, while the base provider declines everything. The helpers build on each other: a
 * JSON field is read and trimmed, then capitalised, shortened or stripped of its path marks.
 * Values of the wrong type become empty text or no text instead of an error.
 */
#include "qiv/interact/interaction/labels.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <array>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/runtime/harness/words.hpp"

namespace qiv::interact {

std::optional<std::string> LabelProvider::activity_line(std::string_view, const Json&) const { return std::nullopt; }

std::optional<std::string> LabelProvider::result_summary(std::string_view, bool, std::string_view) const {
  return std::nullopt;
}

std::optional<std::string> LabelProvider::approval_label(const runtime::ApprovalRequest&) const {
  return std::nullopt;
}

Labels::Labels(std::vector<SharedLabelProvider> providers) : providers_(std::move(providers)) {}

namespace {

// Null entries in the list are skipped. An empty string counts as an answer and ends the search;
// only nullopt passes the question on.
template <typename Ask>
std::optional<std::string> first_answer(const std::vector<SharedLabelProvider>& providers, Ask&& ask) {
  for (const auto& provider : providers) {
    if (!provider) continue;
    if (auto text = ask(*provider)) return text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Labels::activity_line(std::string_view action, const Json& input) const {
  return first_answer(providers_, [&](const LabelProvider& p) { return p.activity_line(action, input); });
}

std::optional<std::string> Labels::result_summary(std::string_view action, bool ok, std::string_view output) const {
  return first_answer(providers_, [&](const LabelProvider& p) { return p.result_summary(action, ok, output); });
}

std::optional<std::string> Labels::approval_label(const runtime::ApprovalRequest& request) const {
  return first_answer(providers_, [&](const LabelProvider& p) { return p.approval_label(request); });
}

std::string text_of(const Json& input, std::string_view key) {
  if (!input.is_object()) return {};
  auto found = input.find(key);
  if (found == input.end() || !found->is_string()) return {};
  return std::string(trim_unicode_whitespace(found->get_ref<const std::string&>()));
}

std::string one_line(std::string_view text) { return runtime::harness::collapse_whitespace(text); }

std::string capitalise(std::string_view text) {
  if (text.empty()) return {};
  const utf8::Char first = utf8::char_at(text, 0);
  std::string out;
  // Text that starts with invalid UTF-8 is returned as it is, since there is no character to map.
  if (!first.valid) return std::string(text);
  // Full case mapping: one character may become several ("ß" gives "SS").
  std::array<UChar, 2> in{};
  // ICU works on UTF-16, where a character above U+FFFF takes two units; hence the room for two.
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in.data(), in_len, static_cast<UChar32>(first.cp));
  std::array<UChar, 8> upper{};
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale is ICU's root locale, so the result does not depend on the computer's
  // language: "i" becomes "I" under Turkish settings too.
  const int32_t len = u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()), in.data(), in_len, "", &status);
  // On an ICU error, or a result longer than the buffer, the text stays unchanged rather than
  // being cut.
  if (U_FAILURE(status) || len > static_cast<int32_t>(upper.size())) return std::string(text);
  // U16_NEXT moves `i` on by one or two units. For "ß" the result has two units, so the loop runs
  // twice and appends "S" each time.
  for (int32_t i = 0; i < len;) {
    UChar32 c = 0;
    U16_NEXT(upper.data(), i, len, c);
    utf8::append(out, static_cast<char32_t>(c));
  }
  // `first.size` counts the bytes of the original character, not of its upper-case form: "ßen"
  // skips two bytes and keeps "en", giving "SSen".
  out.append(text.substr(first.size));
  return out;
}

std::string runtime_word(const Json& input) {
  if (!input.is_object()) return {};
  auto found = input.find("runtime");
  if (found == input.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return {};
  return capitalise(found->get_ref<const std::string&>()) + " ";
}

std::optional<std::string> purpose_text(const Json& input) {
  std::string purpose = text_of(input, "purpose");
  if (purpose.empty()) return std::nullopt;
  // Shortening comes last, so a first letter that grew into several characters still counts
  // towards the 160.
  return clip_line(capitalise(purpose), 160);
}

std::optional<std::string> folder_text(const Json& input) {
  const std::string folder = text_of(input, "folder");
  std::string_view folder_view = folder;
  while (folder_view.starts_with("./")) folder_view.remove_prefix(2);
  while (folder_view.starts_with('/')) folder_view.remove_prefix(1);
  while (folder_view.ends_with('/')) folder_view.remove_suffix(1);
  // ".//web/" becomes "/web/", then "web/", then "web". Input made only of such marks, such as
  // "./" or "/", ends up empty here.
  if (folder_view.empty()) return std::nullopt;
  return std::string(folder_view);
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only one "\r" is dropped; any before it stay part of the line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    // The last line has no line break. Without this exit, `end + 1` would wrap round to 0, nothing
    // would be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string cell_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return print_json(value);
}

std::string row_text(const Json& value) {
  if (!value.is_array()) return print_json(value);
  std::string out;
  // A flag rather than a test for empty `out`, because the first cell may itself be empty: ["",
  // "b"] must give " | b".
  bool first = true;
  for (const auto& cell : value) {
    if (!first) out += " | ";
    first = false;
    out += cell_text(cell);
  }
  return out;
}

}  // namespace qiv::interact
