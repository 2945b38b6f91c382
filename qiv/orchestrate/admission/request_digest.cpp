/*
 * Builds the digest that identifies a request for work and collects the artifact names the request
 * passes on. request_digest hashes one JSON array text, while admission_artifact_names joins the
 * spec's own list with what art_references finds in its texts. The functions keep no state, so
 * equal input gives an equal result.
 */
#include "qiv/orchestrate/admission/request_digest.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qiv/core/digest.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/limits.hpp"

namespace qiv::orchestrate {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::expected<std::string, OrchError> request_digest(const WorkTarget& target, const TaskSpec& spec,
                                                     const std::optional<std::string>& receipt) {
  auto spec_text = rec::try_write_text(spec);
  if (!spec_text) return std::unexpected(orch_json_error(spec_text.error().message));
  std::string text = "[" + rec::write_text(target) + "," + *spec_text;
  // The receipt goes in as a JSON string, so quotes or commas in it cannot pass for array
  // structure.
  if (receipt) {
    text += ",";
    append_json_string(text, *receipt);
  }
  text += "]";
  return (receipt ? "v2:" : "v1:") + blake3_hex(text);
}

std::expected<std::vector<std::string>, std::string> art_references(std::string_view text) {
  constexpr std::string_view mark = "art:";
  constexpr std::size_t min_digits = 8, max_digits = 64;
  std::vector<std::string> found;
  for (auto at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + 1)) {
    const auto start = at + mark.size();
    // The scan takes up to 65 digits, one more than allowed, so that a run that is too long can be
    // told from one of exactly 64.
    auto end = start;
    while (end < text.size() && end - start <= max_digits && is_hex(text[end])) ++end;
    const auto digits = end - start;
    if (digits < min_digits || digits > max_digits) continue;
    const auto reference = text.substr(start, digits);
    // Repeats are skipped before the limit is tested, so naming a known reference again never
    // refuses. The comparison is exact: the same digits in other capitals count as another
    // reference.
    if (std::ranges::find(found, reference) != found.end()) continue;
    if (found.size() == kMaxPassedFiles)
      return std::unexpected(fmt::format("pass at most {} files in one message", kMaxPassedFiles));
    found.emplace_back(reference);
  }
  return found;
}

std::expected<std::vector<std::string>, OrchError> admission_artifact_names(const TaskSpec& spec) {
  // The line break keeps a reference from forming across the two texts, as with an objective
  // ending in "art:1234" and a context starting with "5678".
  auto found = art_references(spec.objective + "\n" + spec.context);
  if (!found) return std::unexpected(orch_runtime_error(found.error()));
  std::vector<std::string> names = spec.artifacts;
  for (auto& reference : *found) {
    if (std::ranges::find(names, reference) == names.end()) names.push_back(std::move(reference));
  }
  return names;
}

}  // namespace qiv::orchestrate
