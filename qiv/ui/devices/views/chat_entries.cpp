/*
 * Turns loosely shaped JSON summaries and agent records into the fixed-shape objects that client
 * views show. Each JSON input is read through small typed lookups that answer nothing for a
 * missing key or a value of the wrong type, and the builders then put their defaults in place of
 * that nothing. Agent entries come from typed records instead, and a thread's entry is the agent's
 * entry with four keys replaced. Model keys are resolved by walking groups in list order, and
 * times pass through time_text_from_ms or format_rfc3339. Nothing here keeps state between calls.
 */
#include "qiv/ui/devices/views/chat_entries.hpp"

#include <algorithm>

#include "qiv/core/timestamp.hpp"

namespace qiv::ui {

namespace {

constexpr std::string_view kQiv = "QIV";
// Stands in for a session summary without an update time, and for a millisecond value that cannot
// be written as a four-digit year.
constexpr std::string_view kEpochText = "1970-01-01T00:00:00Z";

// The result points into `object`, so it must not outlive it. Null means the key is absent or
// `object` is no JSON object; a key that holds JSON null gives a real pointer to that null.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_at(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Treats empty text as missing, so a default replaces it. Callers that use text_at instead let an
// empty text through as it is.
std::optional<std::string> nonempty_text_at(const Json& object, std::string_view key) {
  auto text = text_at(object, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// A text as it is; any other value (a missing one as null) as its compact JSON.
std::string text_of(const Json* value) {
  if (value == nullptr) return "null";
  if (value->is_string()) return value->get<std::string>();
  return print_json(*value);
}

std::optional<std::uint64_t> unsigned_at(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A number can be stored as signed and still be zero or more, so it is checked before the
  // conversion; -1 would otherwise wrap to a huge value. Fractions such as 1.5 match neither test
  // and count as missing.
  if (value->is_number_integer() && *value >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

// Project p1 and agent scout give "agent:p1:scout", the form that agent_conversation_key takes
// apart again at the first colon. Both must change together.
std::string agent_key(const AgentEntry& agent) { return "agent:" + agent.project.id + ":" + agent.agent.name; }

}  // namespace

Json session_chat_entry(const Json& summary) {
  std::string id;
  // A text `id` at the top wins even when it is empty; the nested session is looked at only when
  // that key is missing or not text.
  if (auto own = text_at(summary, "id")) {
    id = std::move(*own);
  } else if (const Json* session = member(summary, "session"); session != nullptr) {
    id = text_at(*session, "id").value_or("");
  }
  std::string project = std::string(kQiv);
  // `project_name` comes first, then the `name` inside a `project` object. A `project` that is
  // plain text is passed over and the default stays.
  if (auto named = text_at(summary, "project_name")) {
    project = std::move(*named);
  } else if (const Json* record = member(summary, "project"); record != nullptr && record->is_object()) {
    project = text_at(*record, "name").value_or(std::string(kQiv));
  }
  // Only an array is handed on. Any other value, a text for instance, becomes null, so a reader
  // meets a list or null and nothing else.
  const Json* participants = member(summary, "participants");
  return Json{{"id", std::move(id)},
              {"title", nonempty_text_at(summary, "title").value_or("New chat")},
              {"project", std::move(project)},
              {"computer", kThisComputer},
              {"updatedAt", text_at(summary, "updated_at").value_or(std::string(kEpochText))},
              {"preview", ""},
              {"participants", participants != nullptr && participants->is_array() ? *participants : Json()},
              {"unread", false}};
}

// The later of the creation and update times is shown, so an agent created at 2'000 ms with an
// update time of 1'000 still reads 00:00:02. An empty title falls back to the agent's name and an
// empty description to its role.
Json agent_chat_entry(const AgentEntry& agent) {
  const auto& spec = agent.agent.spec;
  return Json{{"id", agent_key(agent)},
              {"title", spec.title.empty() ? agent.agent.name : spec.title},
              {"project", agent.project.name},
              {"computer", kThisComputer},
              {"updatedAt", time_text_from_ms(std::max(agent.agent.created_ms, agent.agent.updated_ms))},
              {"preview", spec.description.empty() ? spec.role : spec.description},
              {"participants", Json::array({agent.agent.name})},
              {"unread", false},
              {"agent", Json{{"name", agent.agent.name}, {"role", spec.role}}}};
}

std::expected<Json, UiError> agent_thread_chat_entry(const AgentEntry& agent, const orchestrate::AgentThread& thread) {
  // Writing the time is the one step that can fail, so it comes before the entry is built. The
  // thread's own UTC offset stays in the text.
  auto updated = format_rfc3339(thread.updated_at);
  if (!updated) return std::unexpected(ui_refusal(std::move(updated).error()));
  Json entry = agent_chat_entry(agent);
  // Assigning to keys that already exist keeps their place, so a thread's entry has the same key
  // order as its agent's. The plain thread id replaces the "agent:" key, and the agent's project,
  // participants and role stay.
  entry["id"] = thread.id;
  entry["title"] = thread.title;
  entry["updatedAt"] = std::move(*updated);
  entry["preview"] = thread.title;
  return entry;
}

Json working_entry(const Json& item) {
  // The session id serves twice, behind the "working-" prefix as the entry's own id and bare as
  // `chatId`. An empty title is replaced by the default, while an empty `input` is kept as the
  // step.
  const std::string session = text_at(item, "session").value_or("");
  return Json{{"id", "working-" + session},
              {"title", nonempty_text_at(item, "title").value_or("Working")},
              {"step", text_at(item, "input").value_or("Working")},
              {"teammate", kQiv},
              {"computer", kThisComputer},
              {"elapsedSeconds", 0},
              {"phase", "working"},
              {"chatId", session}};
}

Json attention_result_entry(const Json& item) {
  // Kept optional so that an item without a text line gives a null preview, which differs from an
  // empty one.
  const auto line = text_at(item, "line");
  // The id may be text or a number: 42 becomes "42", and a missing id becomes the text "null". A
  // missing, negative or fractional `at_ms` counts as 0 and so shows the epoch.
  return Json{{"id", text_of(member(item, "id"))},
              {"title", text_at(item, "title").value_or("Result")},
              {"project", text_at(item, "place").value_or(std::string(kQiv))},
              {"createdAt", time_text_from_ms(unsigned_at(item, "at_ms").value_or(0))},
              {"kind", "text"},
              {"byteCount", nullptr},
              {"previewText", line ? Json(*line) : Json()},
              {"downloadPath", nullptr}};
}

Json attention_request_entry(const Json& item) {
  // The first text among `line` and `request` is used, and this sentence only when neither is
  // text. A `line` of null does not hide the request.
  std::string detail = "Review this request.";
  if (auto line = text_at(item, "line")) {
    detail = std::move(*line);
  } else if (auto request = text_at(item, "request")) {
    detail = std::move(*request);
  }
  // A `place` is preferred to the `project` value.
  std::string project = std::string(kQiv);
  if (auto place = text_at(item, "place")) {
    project = std::move(*place);
  } else if (auto id = text_at(item, "project")) {
    project = std::move(*id);
  }
  const Json* choices = member(item, "choices");
  return Json{{"id", text_of(member(item, "id"))},
              {"kind", "approval"},
              {"title", text_at(item, "title").value_or("QIV needs your answer")},
              {"detail", std::move(detail)},
              {"teammate", text_at(item, "agent").value_or(std::string(kQiv))},
              {"project", std::move(project)},
              {"computer", text_at(item, "runtime").value_or(std::string(kThisComputer))},
              {"choices", request_choices(choices != nullptr && choices->is_array() ? choices : nullptr)}};
}

Json request_choice_entry(const Json& choice) {
  // A choice without a readable decision counts as a denial, even when the element is a bare
  // number. The comparison below is exact, so "Deny" is passed on unchanged and is not marked
  // destructive.
  const std::string decision = text_at(choice, "decision").value_or("deny");
  return Json{{"decision", decision},
              {"label", text_at(choice, "label").value_or("Choose")},
              {"systemImage", nullptr},
              {"destructive", decision == "deny"}};
}

// Takes a pointer so that an absent list can be given as null; null or a value that is no array
// yields an empty array.
Json request_choices(const Json* choices) {
  Json out = Json::array();
  if (choices == nullptr || !choices->is_array()) return out;
  for (const Json& choice : *choices) out.push_back(request_choice_entry(choice));
  return out;
}

std::optional<std::pair<std::string, std::optional<std::string>>> model_choice_parse(
    const std::vector<ModelGroup>& groups, std::string_view key) {
  for (const ModelGroup& group : groups) {
    for (const ModelChoice& model : group.models) {
      if (key == model.id) return std::pair{model.id, std::optional<std::string>()};
      // The size test must come first because it keeps the index in range. For "sonnet@fast" the
      // id has 6 characters, key[6] is '@' and the rest is "fast".
      if (key.size() > model.id.size() && key.starts_with(model.id) && key[model.id.size()] == '@') {
        const std::string_view rest = key.substr(model.id.size() + 1);
        // When no option fits, the search goes on, so a later model with the same id can still
        // supply it. model_choice_display differs here, as it stops at the first model of that id.
        for (const ModelOption& option : model.options) {
          if (option.name == rest) return std::pair{model.id, std::optional<std::string>(option.name)};
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> model_choice_display(const std::vector<ModelGroup>& groups, std::string_view id,
                                                const std::optional<std::string>& option) {
  static constexpr std::string_view dot = " \u00b7 ";
  for (const ModelGroup& group : groups) {
    for (const ModelChoice& model : group.models) {
      if (model.id != id) continue;
      // The first model of that id answers, found or not.
      if (!option) return group.label + std::string(dot) + model.label;
      for (const ModelOption& named : model.options) {
        if (named.name == *option) return group.label + std::string(dot) + model.label + std::string(dot) + named.label;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string time_text_from_ms(std::uint64_t ms) {
  constexpr std::uint64_t kYear10000 = 253'402'300'800'000;
  // This test also keeps the cast below in range, since values near the top of the unsigned range
  // would turn negative.
  if (ms >= kYear10000) return std::string(kEpochText);
  // The kit's instants hold nanoseconds in 64 bits (about 1677 to 2262). The
  // Gregorian calendar repeats every 400 years, so the instant is moved by
  // whole cycles into that span, written, and its year moved back.
  constexpr std::int64_t kCycleMs = 12'622'780'800'000;  // 146,097 days
  auto shifted = static_cast<std::int64_t>(ms);
  std::int64_t cycles = shifted / kCycleMs;
  shifted %= kCycleMs;
  // A remainder past half a cycle is moved to the negative side, because up to 400 years of
  // nanoseconds would overflow while 200 fit. For 9'999'999'999'999 the remainder becomes
  // -2'622'780'800'001 with cycles at 1, an instant in 1886, and adding 400 gives 2286.
  if (shifted > kCycleMs / 2) {
    shifted -= kCycleMs;
    ++cycles;
  }
  Timestamp t = Timestamp::from_unix_nanos(shifted * 1'000'000);
  t.year = static_cast<std::int32_t>(t.year + 400 * cycles);
  auto text = format_rfc3339(t);
  return text ? std::move(*text) : std::string(kEpochText);
}

// Empty text, another type and a missing key all give the same refusal, which names the key.
std::expected<std::string, UiError> terminal_result_text(const Json& object, std::string_view key) {
  if (auto text = nonempty_text_at(object, key)) return std::move(*text);
  return std::unexpected(ui_refusal("Terminal did not return " + std::string(key)));
}

std::string integer_text_error(IntegerTextFailure failure) {
  switch (failure) {
    case IntegerTextFailure::empty: return "cannot parse integer from empty string";
    case IntegerTextFailure::invalid_digit: return "invalid digit found in string";
    case IntegerTextFailure::too_large: return "number too large to fit in target type";
    case IntegerTextFailure::too_small: return "number too small to fit in target type";
    case IntegerTextFailure::zero: return "number would be zero for non-zero type";
  }
  // Reached only by a value outside the named enumerators; it reuses the invalid digit text.
  return "invalid digit found in string";
}

}  // namespace qiv::ui
