// The small JSON objects the paired-device views are made of: chat entries
// (an ordinary chat, an agent, one conversation of an agent), work in
// progress, attention items as results and as requests with their choices,
// a model key read against the model choices, times as RFC 3339 text and
// the terminal views' error texts.
//
//   Json entry = session_chat_entry(summary);       // id title project computer updatedAt preview participants unread
//   Json request = attention_request_entry(item);    // id kind title detail teammate project computer choices
//   time_text_from_ms(1'500) == "1970-01-01T00:00:01.5Z"
//
// Every builder is a pure function of its input; a key the input lacks, or
// holds in another type, gets its fixed default, so every entry carries all
// its keys in their order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/records/agent_thread.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/host/places.hpp"
#include "qiv/ui/resources/agent_conversations.hpp"

namespace qiv::ui {

Json session_chat_entry(const Json& summary);
Json agent_chat_entry(const AgentEntry& agent);
// Fails only when the thread's time cannot be written (a year outside 0 to 9999).
[[nodiscard]] std::expected<Json, UiError> agent_thread_chat_entry(const AgentEntry& agent,
                                                                   const orchestrate::AgentThread& thread);
Json working_entry(const Json& item);
Json attention_result_entry(const Json& item);
Json attention_request_entry(const Json& item);
Json request_choice_entry(const Json& choice);
Json request_choices(const Json* choices);

struct ModelOption {
  std::string name;  // the part after "@" in a model key
  std::string label;
};
struct ModelChoice {
  std::string id;
  std::string label;
  std::vector<ModelOption> options;
};
struct ModelGroup {
  std::string label;
  std::vector<ModelChoice> models;
};

// (model id, option) of a key "id" or "id@option"; a model's id is matched
// whole first, so an id that holds "@" itself answers with no option.
std::optional<std::pair<std::string, std::optional<std::string>>> model_choice_parse(
    const std::vector<ModelGroup>& groups, std::string_view key);
// "group · model" or "group · model · option" of the first model with that
// id; none when there is none or it lacks the option.
std::optional<std::string> model_choice_display(const std::vector<ModelGroup>& groups, std::string_view id,
                                                const std::optional<std::string>& option);

// The instant in UTC as RFC 3339 with the fraction's trailing zeros left
// out; "1970-01-01T00:00:00Z" from the year 10000 on.
std::string time_text_from_ms(std::uint64_t ms);

// The value of `key` when it is non-empty text, else "Terminal did not return {key}".
[[nodiscard]] std::expected<std::string, UiError> terminal_result_text(const Json& object, std::string_view key);

enum class IntegerTextFailure { empty, invalid_digit, too_large, too_small, zero };
std::string integer_text_error(IntegerTextFailure failure);

}  // namespace qiv::ui
