/*
 * Finds and opens earlier conversations of one project by plain word overlap, and turns the
 * results into text for the model. ConversationsAdapter::call checks the action and field names,
 * then hands over to search, which scores stored conversations against the query, or to read,
 * which returns one turn or a digest of gists and recent turns. Both measure their whole JSON
 * output and cut text to fit a character limit. recall_render later reads that JSON by field name,
 * so the names written and read here must stay the same.
 */
#include "qiv/runtime/harness/recall.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "qiv/core/log.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/runtime/limits.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/records.hpp"

namespace qiv::runtime::harness {
namespace {

constexpr std::string_view kSearch = "conversations.search";
constexpr std::string_view kRead = "conversations.read";

ToolError bad(std::string_view action, std::string message) {
  return ToolError::bad_input(std::string(action), std::move(message));
}

ToolError from_store(const store::StoreError& e) { return ToolError::tool(RuntimeError::from_store(e).message()); }

// A turn that is no object, or a member that is absent or not a string, gives empty text, so a
// damaged turn still renders.
std::string field_text(const Json& turn, std::string_view key) {
  if (!turn.is_object()) return {};
  auto it = turn.find(std::string(key));
  return it != turn.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::uint32_t> turn_index(const Json& turn) {
  if (!turn.is_object()) return std::nullopt;
  auto it = turn.find("index");
  if (it == turn.end()) return std::nullopt;
  // A JSON number may be held as unsigned or as signed; either way it must lie in 0 to UINT32_MAX
  // before the narrowing cast. -1, 4294967296 and 1.5 all give no index.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= UINT32_MAX) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= UINT32_MAX) {
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

std::string turn_text(const Json& turn) {
  return "Person: " + field_text(turn, "input") + "\nReply: " + field_text(turn, "answer");
}

// read repeats these conditions one by one, with an error text of its own for the current
// conversation, and conversation_recall_applies repeats the last three. A change to the rule has
// to reach all of them.
bool eligible(const SessionRecord& r, std::string_view project, std::string_view current) {
  return r.project == project && r.id != current && !r.work_item && !r.execution_scope && !r.execution_managed;
}

// A listed conversation; one that does not read is skipped and logged.
std::optional<SessionRecord> listed_record(const Json& value) {
  auto record = SessionRecord::from_json(value);
  if (record) return std::move(*record);
  log::warn("qiv_runtime::conversations", "a stored session record is unreadable; recall skips it",
            {{"error", record.error().message}});
  return std::nullopt;
}

std::string title_of(const SessionRecord& r) { return char_window(collapse_whitespace(r.title), 0, 100); }

// Where the first piece sharing a word with the query starts, in characters.
std::size_t match_start(const std::string& collapsed, const std::set<std::string>& query) {
  // position counts characters, as char_window needs, while start and end are byte offsets. For
  // "in the docs" and the query word docs the pieces begin at 0, 3 and 7, so 7 is returned.
  std::size_t position = 0;
  std::size_t start = 0;
  while (start <= collapsed.size()) {
    std::size_t end = collapsed.find(' ', start);
    if (end == std::string::npos) end = collapsed.size();
    const std::string_view piece(collapsed.data() + start, end - start);
    if (shared_words(word_set(piece), query) > 0) return position;
    position += utf8::char_count(piece) + 1;
    if (end == collapsed.size()) break;
    start = end + 1;
  }
  return 0;
}

struct Hit {
  SessionRecord record;
  std::string snippet;
  std::size_t score = 0;
  std::optional<std::uint32_t> turn;
};

Json search_output(const std::vector<Json>& hits) {
  Json list = Json::array();
  for (const auto& h : hits) list.push_back(h);
  return Json::object({{"hits", std::move(list)}});
}

}  // namespace

DescriptorList ConversationsAdapter::descriptor_list() const {
  // Refers to a heap object that is never deleted, so no destructor runs for it at exit.
  static auto& kept = *new KeptDescriptors;
  return kept.get({}, [](const std::vector<std::string>&) {
    ActionDescriptor search = ActionDescriptor::make(std::string(kSearch),
                                                     "search your past chats (not this one): up to 5 excerpts",
                                                     RiskTier::observe);
    search.input_schema = *parse_json(
        R"({"type":"object","additionalProperties":false,"required":["query"],"properties":{"query":{"type":"string","maxLength":200}}})");
    ActionDescriptor read = ActionDescriptor::make(std::string(kRead),
                                                   "read a past chat found by search: one turn, or its summary",
                                                   RiskTier::observe);
    read.input_schema = *parse_json(
        R"({"type":"object","additionalProperties":false,"required":["conversation"],"properties":{"conversation":{"type":"string"},"turn":{"type":"integer","minimum":0}}})");
    return std::vector<ActionDescriptor>{std::move(search), std::move(read)};
  });
}

ToolResult ConversationsAdapter::call(std::string_view action, const Json& input, const CallContext&) const {
  if (action != kSearch && action != kRead) return std::unexpected(ToolError::unknown_action(std::string(action)));
  if (input.is_object()) {
    for (auto it = input.begin(); it != input.end(); ++it) {
      const bool known = action == kSearch ? it.key() == "query" : (it.key() == "conversation" || it.key() == "turn");
      if (!known) return std::unexpected(bad(action, "unknown field"));
    }
  }
  return action == kSearch ? search(input) : read(input);
}

ToolResult ConversationsAdapter::search(const Json& input) const {
  if (!input.is_object() || !input.contains("query") || !input["query"].is_string()) {
    return std::unexpected(bad(kSearch, "query must be text"));
  }
  const std::set<std::string> query = word_set(input["query"].get<std::string>());
  // A query such as "is a it" leaves no words. Without this stop every score would be zero and the
  // caller would get an empty list instead of an error.
  if (query.empty()) return std::unexpected(bad(kSearch, "the query has no words to match"));

  auto listed = store::store_session_list(*store_, project_);
  if (!listed) return std::unexpected(from_store(listed.error()));
  std::vector<Hit> hits;
  std::size_t examined = 0;
  for (const Json& value : *listed) {
    auto record = listed_record(value);
    if (!record || !eligible(*record, project_, conversation_)) continue;
    // Only eligible conversations count towards the limit, since the filter above runs first. The
    // old value is compared, so kMaxConversations of them are scored before the next one ends the
    // loop.
    if (examined++ == kMaxConversations) break;

    const std::size_t title_hits = shared_words(word_set(record->title), query);
    std::optional<std::string> best;
    std::size_t best_count = 0;
    std::optional<std::uint32_t> best_turn;
    auto consider = [&](std::string text, std::optional<std::uint32_t> turn) {
      const std::size_t n = shared_words(word_set(text), query);
      // Ties replace the earlier choice. Gists are offered before turns, and turns from old to
      // new, so at equal counts a turn beats a gist and the newest turn wins. A count of zero is
      // refused, which keeps best empty when nothing matches.
      if (n == 0 || n < best_count) return;
      best = std::move(text);
      best_count = n;
      best_turn = turn;
    };
    for (const auto& gist : record->gists) consider(gist, std::nullopt);
    auto turns = store::store_session_turns_recent(*store_, record->id, kTurnsSearched);
    if (!turns) return std::unexpected(from_store(turns.error()));
    for (const Json& turn : *turns) consider(turn_text(turn), turn_index(turn));

    Hit hit;
    // Title words weigh double: two title words and a best text sharing one word give 2 * 2 + 1 =
    // 5. Only the best single text counts, so many weak matches do not add up.
    hit.score = 2 * title_hits + (best ? best_count : 0);
    if (hit.score == 0) continue;
    if (best) {
      const std::string collapsed = collapse_whitespace(*best);
      const std::size_t at = match_start(collapsed, query);
      // Leaves up to 100 characters of context before the match: a match at 250 starts the window
      // at 150, one at 40 starts it at 0.
      hit.snippet = char_window(collapsed, at >= 100 ? at - 100 : 0, 400);
      hit.turn = best_turn;
    } else {
      hit.snippet = char_window(collapse_whitespace(record->title), 0, 400);
    }
    hit.record = std::move(*record);
    hits.push_back(std::move(hit));
  }
  // Stable, so equal scores keep the order in which the store listed the conversations.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });

  std::vector<Json> shown;
  for (std::size_t i = 0; i < hits.size() && shown.size() < 5; ++i) {
    std::string snippet = hits[i].snippet;
    // Adds the hit, measures the whole output and, if that is too long, takes the hit out again
    // and retries with a shorter snippet. Hits already accepted are left as they are.
    for (;;) {
      Json h = Json::object();
      h["conversation"] = hits[i].record.id;
      h["title"] = title_of(hits[i].record);
      h["date"] = recall_date(hits[i].record.updated_at);
      h["snippet"] = snippet;
      if (hits[i].turn) h["turn"] = *hits[i].turn;
      shown.push_back(std::move(h));
      const std::size_t size = json_char_count(search_output(shown));
      if (size <= kSearchChars) break;
      shown.pop_back();
      const std::size_t chars = utf8::char_count(snippet);
      // True when everything besides the snippet's own characters takes more than 1920: 400 in the
      // snippet and 2400 in all leave 2000, so no cut would help enough. When false, size is at
      // most chars + 1920, which keeps the subtraction below from wrapping as long as kSearchChars
      // is 1920 or more.
      const bool hopeless = chars + 1920 < size;
      std::string shorter = hopeless ? std::string() : char_window(snippet, 0, chars - (size - kSearchChars));
      // A window that no longer shortens the text would loop for ever.
      if (hopeless || utf8::char_count(shorter) >= chars) {
        return ToolOutput{{}, {}, std::nullopt, std::nullopt, {}, search_output(shown)};
      }
      snippet = std::move(shorter);
    }
  }
  ToolOutput out;
  out.value = search_output(shown);
  return out;
}

ToolResult ConversationsAdapter::read(const Json& input) const {
  const Json* conversation = input.is_object() && input.contains("conversation") ? &input["conversation"] : nullptr;
  if (!conversation || !conversation->is_string() || conversation->get_ref<const std::string&>().empty()) {
    return std::unexpected(bad(kRead, "conversation must be an id from conversations.search"));
  }
  const std::string wanted = conversation->get<std::string>();
  std::optional<std::uint32_t> turn;
  // The check above has already proved that input is an object. A null turn counts as absent and
  // gives the summary.
  if (input.contains("turn") && !input["turn"].is_null()) {
    const Json& t = input["turn"];
    const bool fits = (t.is_number_unsigned() && t.get<std::uint64_t>() <= UINT32_MAX) ||
                      (t.is_number_integer() && t.get<std::int64_t>() >= 0 && t.get<std::int64_t>() <= UINT32_MAX);
    if (!fits) return std::unexpected(bad(kRead, "turn must be a number from 0"));
    turn = static_cast<std::uint32_t>(t.get<std::uint64_t>());
  }
  // One text serves an unknown id, another project's conversation and one bound to a work item or
  // execution, so the reply does not tell these cases apart.
  const std::string not_here = "no other conversation `" + wanted + "` here; use an id from conversations.search";
  auto found = store::store_session_find_prefix_in(*store_, project_, wanted);
  if (!found) return std::unexpected(from_store(found.error()));
  if (!*found) return std::unexpected(ToolError::tool(not_here));
  auto record = SessionRecord::from_json(**found);
  if (!record) return std::unexpected(ToolError::tool(RuntimeError::from_json(record.error()).message()));
  if (record->project != project_) return std::unexpected(ToolError::tool(not_here));
  // Compares the id that was found, because wanted may be only a prefix of it.
  if (record->id == conversation_) {
    return std::unexpected(ToolError::tool("that is this conversation: its recent turns are already here"));
  }
  if (record->work_item || record->execution_scope || record->execution_managed) {
    return std::unexpected(ToolError::tool(not_here));
  }

  std::string text;
  if (turn) {
    // Asks for the one turn just before turn + 1. If the wanted turn is not stored this can be an
    // older one, hence the index comparison: with only turn 0 stored, a request for 4 must not be
    // answered with turn 0.
    auto turns = store::store_session_turns_before(*store_, record->id, *turn + 1, 1);
    if (!turns) return std::unexpected(from_store(turns.error()));
    if (turns->empty() || turn_index(turns->front()) != turn) {
      return std::unexpected(ToolError::tool(fmt::format("conversation `{}` has no turn {}; it has {} turns, numbered from 0",
                                                         record->id, *turn, record->turn_count)));
    }
    text = turn_text(turns->front());
  } else {
    std::string gists;
    if (!record->gists.empty()) {
      std::vector<std::string> kept;
      std::size_t sum = 0;
      // Walks back from the newest gist so that the oldest are dropped first: of three
      // 500-character lines two fit within 1200, as the third would make 1500. The second loop
      // restores the old-to-new order.
      for (auto it = record->gists.rbegin(); it != record->gists.rend(); ++it) {
        std::string line = "- " + collapse_whitespace(*it) + "\n";
        sum += utf8::char_count(line);
        if (sum > 1200) break;
        kept.push_back(std::move(line));
      }
      gists = "Earlier, in short:\n";
      for (auto it = kept.rbegin(); it != kept.rend(); ++it) gists += *it;
      gists += "\n";
    }
    auto turns = store::store_session_turns_recent(*store_, record->id, 8);
    if (!turns) return std::unexpected(from_store(turns.error()));
    std::vector<std::string> entries;
    std::size_t running = utf8::char_count(gists);
    // Newest first again, with the gists already counted in running. The first entry is kept even
    // when it passes the limit, so a stored turn is not lost altogether; the loop at the end then
    // trims the text.
    for (auto it = turns->rbegin(); it != turns->rend(); ++it) {
      const auto index = turn_index(*it);
      std::string entry = "[turn " + (index ? std::to_string(*index) : std::string("?")) + "] " +
                          char_window(turn_text(*it), 0, 1500) + "\n\n";
      running += utf8::char_count(entry);
      if (running > kReadChars && !entries.empty()) break;
      entries.push_back(std::move(entry));
    }
    text = gists;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) text += *it;
  }

  auto build = [&](const std::string& body) {
    Json out = Json::object();
    out["conversation"] = record->id;
    out["title"] = title_of(*record);
    out["date"] = recall_date(record->updated_at);
    out["turns"] = record->turn_count;
    out["text"] = body;
    if (turn) out["turn"] = *turn;
    return out;
  };
  Json out = build(text);
  // Cuts as many characters off the end of the text as the output is over. At 4300 against a limit
  // of 4000, a text of 3800 shrinks to 3500. An empty text ends the loop even if the other fields
  // alone are too long.
  for (std::size_t size = json_char_count(out); size > kReadChars && !text.empty(); size = json_char_count(out)) {
    const std::size_t chars = utf8::char_count(text);
    const std::size_t over = size - kReadChars;
    text = char_window(text, 0, chars > over ? chars - over : 0);
    out = build(text);
  }
  ToolOutput result;
  result.value = std::move(out);
  return result;
}

std::optional<RecallText> recall_render(std::string_view action, const Json& output) {
  auto text = [&](const Json& o, const char* key) { return field_text(o, key); };
  if (action == kRead) {
    RecallText r;
    r.text = "Chat " + text(output, "conversation") + " \"" + text(output, "title") + "\" (" + text(output, "date") +
             "):\n" + text(output, "text");
    r.conversations.push_back(text(output, "conversation"));
    return r;
  }
  if (action != kSearch) return std::nullopt;
  RecallText r;
  const Json* hits = output.is_object() && output.contains("hits") ? &output["hits"] : nullptr;
  if (!hits || !hits->is_array() || hits->empty()) {
    r.text = "No earlier chat matches.";
    return r;
  }
  r.text = "Earlier chats that match (conversations.read opens one):\n";
  for (const auto& hit : *hits) {
    std::string turn_part;
    // Wrapped under the name index so that turn_index can do the range check; a hit without a turn
    // passes null and gets no number.
    if (auto t = turn_index(Json::object({{"index", hit.is_object() && hit.contains("turn") ? hit["turn"] : Json()}}))) {
      turn_part = ", turn " + std::to_string(*t);
    }
    r.text += "- " + text(hit, "conversation") + " \"" + text(hit, "title") + "\" (" + text(hit, "date") + turn_part +
              "): " + text(hit, "snippet") + "\n";
    r.conversations.push_back(text(hit, "conversation"));
  }
  return r;
}

std::expected<bool, RuntimeError> conversation_recall_applies(store::Store& store, const SessionRecord& conversation) {
  if (conversation.work_item || conversation.execution_scope || conversation.execution_managed) return false;
  auto other = store::store_session_other_has_turns(store, conversation.project, conversation.id);
  if (!other) return std::unexpected(RuntimeError::from_store(other.error()));
  return *other;
}

}  // namespace qiv::runtime::harness
