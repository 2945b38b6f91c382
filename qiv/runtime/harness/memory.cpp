/*
 * Picks the project memories that share words with a request, renders them as a bounded text
 * block, and passes an agent's proposals for new ones to the store. The block depends only on the
 * listed memories, the request text and the budget, which is what lets MemoryCheck::verify render
 * it again and compare. turn_memory_adapter decides separately whether a turn gets the adapter at
 * all.
 */
#include "qiv/runtime/harness/memory.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "qiv/core/ascii_case.hpp"
#include "qiv/runtime/harness/words.hpp"

namespace qiv::runtime::harness {
namespace {

struct Scored {
  // Points into the list that project_memory_block holds, so that vector must stay alive and
  // unchanged while scores are in use.
  const ProjectMemory* memory;
  std::size_t score;
};

std::string memory_line(const ProjectMemory& m) {
  Json line = Json::object();
  // Printing through JSON escapes quotes and line feeds in the stored text, which keeps each
  // memory on one line.
  line["citation"] = "[memory:" + m.id + "]";
  line["topic"] = m.topic;
  line["correction"] = m.body;
  line["source"] = rec::write_value(m.source);
  line["reviewed_by"] = m.reviewed_by ? Json(*m.reviewed_by) : Json(nullptr);
  return print_json(line) + "\n";
}

// Runs of ASCII letters and digits, lower-cased: the words that ask for
// memory are ASCII, and any other character ends a word.
std::vector<std::string> ascii_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += ascii_lower(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

bool input_asks_for_memory(std::string_view input) {
  const auto words = ascii_words(input);
  bool save = false;
  bool correction = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    if (w == "remember" || w == "memorize") return true;
    if (w == "learn" && i + 1 < words.size() && words[i + 1] == "from") return true;
    // These two words may stand apart and in either order, so the answer waits for the end of the
    // loop: "correction: save" counts, "save the file" does not.
    save = save || w == "save";
    correction = correction || w == "correction";
  }
  return save && correction;
}

std::expected<std::shared_ptr<ToolAdapter>, RuntimeError> turn_memory_adapter(
    std::shared_ptr<const ProjectMemories> memories, std::string_view project, std::string_view request_text) {
  if (!memories) return nullptr;
  bool offered = input_asks_for_memory(request_text);
  if (!offered) {
    const std::vector<ProjectMemory> all = QIV_TRY(memories->list(project));
    // Pending memories count here, while the block takes active ones only. A project whose sole
    // memory awaits review is therefore offered the action but gets no block.
    offered = std::ranges::any_of(all, [](const ProjectMemory& m) { return m.state.is_live(); });
  }
  if (!offered) return nullptr;
  return std::make_shared<MemoryAdapter>(std::string(project), std::move(memories));
}

std::expected<std::optional<std::string>, RuntimeError> project_memory_block(const ProjectMemories& memories,
                                                                             std::string_view project,
                                                                             std::string_view request_text,
                                                                             std::uint32_t context_budget) {
  const std::set<std::string> terms = word_set(request_text);
  if (terms.empty()) return std::optional<std::string>{};
  const std::vector<ProjectMemory> all = QIV_TRY(memories.list(project));

  std::vector<Scored> kept;
  for (const ProjectMemory& m : all) {
    if (!m.state.is_active()) continue;
    // One shared topic word is enough (3 × 1 + 0 = 3), and so are three shared body words (0 + 3).
    // Two shared body words alone give 2 and are dropped.
    const std::size_t score = 3 * shared_words(word_set(m.topic), terms) + shared_words(word_set(m.body), terms);
    if (score >= 3) kept.push_back({&m, score});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    const auto at = a.memory->updated_at.unix_nanos();
    const auto bt = b.memory->updated_at.unix_nanos();
    if (at != bt) return at > bt;
    // The id settles ties, so the order does not depend on how the store lists its records.
    // Otherwise verify could report a change when only the listing order moved.
    return a.memory->id < b.memory->id;
  });

  // A budget of 6000 gives 750 tokens, 8000 or more gives 1000, and anything under 8 gives 0.
  const std::uint32_t memory_budget = context_budget / 8 < 1000 ? context_budget / 8 : 1000;
  std::string block(kMemoryHeader);
  std::size_t shown = 0;
  for (const Scored& s : kept) {
    if (shown == 5) break;
    std::string line = memory_line(*s.memory);
    // The estimate covers the header, the lines so far and the closing line feed. A memory that
    // does not fit is skipped without ending the loop, so a shorter one further down can still use
    // the room.
    if (estimate_tokens(block + line + "\n") > memory_budget) continue;
    block += line;
    ++shown;
  }
  if (shown == 0) return std::optional<std::string>{};
  block += "\n";
  return std::optional<std::string>{std::move(block)};
}

std::expected<void, RuntimeError> MemoryCheck::verify() const {
  // With no memories object there is nothing to render, and the check passes whatever `block`
  // holds.
  if (!memories) return {};
  const std::optional<std::string> now = QIV_TRY(project_memory_block(*memories, project, request_text, context_budget));
  if (now == block) return {};
  return std::unexpected(RuntimeError::memory_changed());
}

DescriptorList MemoryAdapter::descriptor_list() const {
  // Allocated once and never deleted, so no destructor runs at exit while something may still use
  // it. All adapters share it, so the descriptor must not depend on the project.
  static auto& kept = *new KeptDescriptors;
  return kept.get({}, [](const std::vector<std::string>&) {
    ActionDescriptor d = ActionDescriptor::make(
        "memory.suggest", "suggest a reusable project correction for the person to review; never activates memory",
        RiskTier::mutate);
    Json schema = Json::object();
    schema["type"] = "object";
    // call checks the field names itself as well, so a new property has to be added in both
    // places.
    schema["additionalProperties"] = false;
    schema["required"] = Json::array({"topic", "correction"});
    Json properties = Json::object();
    properties["topic"] = Json::object({{"type", "string"}, {"maxLength", 128}});
    properties["correction"] = Json::object({{"type", "string"}, {"maxLength", 2000}});
    properties["replaces"] = Json::object({{"type", "string"}});
    schema["properties"] = std::move(properties);
    d.input_schema = std::move(schema);
    return std::vector{std::move(d)};
  });
}

ToolResult MemoryAdapter::call(std::string_view action, const Json& input, const CallContext& context) const {
  constexpr std::string_view kAction = "memory.suggest";
  if (action != kAction) return std::unexpected(ToolError::unknown_action(std::string(action)));
  // The invocation is dereferenced for propose below, so a call without one must stop here.
  if (!context.invocation) return std::unexpected(ToolError::bad_input(std::string(kAction), "a recorded call is required"));
  std::optional<std::string> replaces;
  if (input.is_object()) {
    // A null `replaces` counts as absent. This check runs before the one for unknown fields, so
    // input with both faults reports this one.
    if (auto it = input.find("replaces"); it != input.end() && !it->is_null()) {
      if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
        return std::unexpected(ToolError::bad_input(std::string(kAction), "replaces must be a memory id"));
      }
      replaces = it->get<std::string>();
    }
  }
  // Input that is not an object, such as an array, gets the same error as an unknown field.
  bool known_fields = input.is_object();
  if (known_fields) {
    for (const auto& [key, value] : input.items()) {
      if (key != "topic" && key != "correction" && key != "replaces") known_fields = false;
    }
  }
  if (!known_fields) return std::unexpected(ToolError::bad_input(std::string(kAction), "unknown memory field"));
  // A missing or non-string text becomes empty and is left for propose to judge, so its refusal
  // text is what the agent sees.
  auto text_of = [&](const char* key) {
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto proposed = memories_->propose(project_, text_of("topic"), text_of("correction"), *context.invocation, replaces);
  if (!proposed) return std::unexpected(ToolError::tool(std::move(proposed).error()));
  ToolOutput out;
  Json value = Json::object();
  value["id"] = proposed->id;
  value["state"] = "pending";
  value["review"] = "/memory show " + proposed->id;
  out.value = std::move(value);
  return out;
}

}  // namespace qiv::runtime::harness
