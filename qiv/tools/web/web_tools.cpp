/*
 * Offers the actions web.search and web.fetch and turns their JSON results into readable text.
 * WebTools::call dispatches on the action name: a fetch goes to web_fetch with the shared client,
 * while a search tries the engines in order and answers from the first one with hits.
 * web_result_render reads that JSON back by key, so the names written in search (query, engine,
 * results, note) must match those read there. The field helpers give an empty string or zero for
 * what is missing, which lets rendering go on with incomplete results.
 */
#include "qiv/tools/web/web_tools.hpp"

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/runtime/engine/web_step.hpp"
#include "qiv/runtime/harness/turn_handlers.hpp"
#include "qiv/tools/web/fetch.hpp"
#include "qiv/tools/web/html.hpp"

namespace qiv::tools::web {

namespace {

using runtime::ActionDescriptor;

Json property(std::string_view type, std::string_view description) {
  return Json::object({{"type", type}, {"description", description}});
}

Json schema(std::string_view required, Json properties) {
  return Json::object({{"type", "object"}, {"required", Json::array({required})}, {"properties", std::move(properties)}});
}

std::string text_field(const Json& v, std::string_view key) {
  if (!v.is_object()) return {};
  const auto it = v.find(std::string(key));
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t count_field(const Json& v, std::string_view key) {
  if (!v.is_object()) return 0;
  const auto it = v.find(std::string(key));
  if (it == v.end() || !it->is_number_integer()) return 0;
  // The unsigned case is read separately to keep values above the int64 range; a signed negative
  // such as -3 becomes 0 instead of wrapping to a huge count.
  return it->is_number_unsigned() ? it->get<std::uint64_t>() : static_cast<std::uint64_t>(std::max<std::int64_t>(0, it->get<std::int64_t>()));
}

}  // namespace

// Both engines are given client before client_ moves from it. Members initialise in declaration
// order whatever this list says, so engines_ has to be declared ahead of client_. The order of the
// engines is also the order in which search tries them.
WebTools::WebTools(const WebSettings& settings, SharedWebClient client)
    : engines_{ResultPageEngine::brave(settings, client), std::make_shared<const EncyclopediaEngine>(settings, client)},
      client_(std::move(client)) {}

// Changes only a copy, so this object keeps its own engine order; the engines already there become
// fallbacks.
WebTools WebTools::with_engine_first(SharedEngine engine) const {
  WebTools copy = *this;
  copy.engines_.insert(copy.engines_.begin(), std::move(engine));
  return copy;
}

namespace {

std::vector<ActionDescriptor> build_web_tool_descriptors() {
  auto search = ActionDescriptor::make("web.search", "search the web: titles, links and a sentence from each page",
                                       RiskTier::observe);
  search.reuse = runtime::Reuse::volatile_;
  // The range and default quoted for limit are applied by search_limit, so the two must change
  // together.
  search.input_schema =
      schema("query", Json::object({{"query", property("string", "what to look for, as typed in a search box")},
                                    {"limit", property("integer", "results to return, 1 to 10 (default 6)")}}));
  auto fetch = ActionDescriptor::make("web.fetch", "read a web page as text, with its title and links", RiskTier::observe);
  fetch.reuse = runtime::Reuse::stable;
  fetch.input_schema = schema("url", Json::object({{"url", property("string", "an http or https address")}}));
  return {std::move(search), std::move(fetch)};
}

}  // namespace

runtime::DescriptorList WebTools::descriptor_list() const {
  // Allocated once and never deleted, so the kept descriptors outlive the destruction of other
  // statics at exit.
  static auto& kept = *new runtime::KeptDescriptors;
  return kept.get({}, [](const std::vector<std::string>&) { return build_web_tool_descriptors(); });
}

runtime::ToolResult WebTools::call(std::string_view action, const Json& input,
                                   const runtime::CallContext& context) const {
  if (action == "web.search") return search(input, context.stop);
  if (action == "web.fetch") return web_fetch(*client_, input, context.stop);
  return std::unexpected(runtime::ToolError::unknown_action(std::string(action)));
}

// Absent, non-integer and negative limits fall back to 6, while 0 is raised to 1 and 25 is cut to
// 10. The sign is tested before the unsigned read, where -1 would wrap to a huge number and come
// out as 10.
std::size_t search_limit(const Json& input) {
  if (!input.is_object()) return 6;
  const auto it = input.find("limit");
  if (it == input.end() || !it->is_number_integer()) return 6;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return 6;
  const auto n = it->get<std::uint64_t>();
  return n == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(n, 10));
}

runtime::ToolResult WebTools::search(const Json& input, std::stop_token stop) const {
  const std::string query(trim_unicode_whitespace(text_field(input, "query")));
  if (query.empty()) return std::unexpected(runtime::ToolError::bad_input("web.search", "missing string field `query`"));
  if (engines_.empty()) return std::unexpected(runtime::ToolError::tool("web search has no engine"));
  const std::size_t limit = search_limit(input);
  std::vector<std::string> notes;
  // The first engine with hits wins and results are never merged; an error or an empty list only
  // adds a note and moves on.
  for (const auto& engine : engines_) {
    auto hits = engine->search(query, limit, stop);
    if (!hits) {
      notes.push_back(engine->name() + ": " + hits.error().text());
      continue;
    }
    if (hits->empty()) {
      notes.push_back(engine->name() + ": no results");
      continue;
    }
    Json results = Json::array();
    for (const auto& h : *hits) results.push_back(h.to_json());
    return runtime::ToolOutput::of(
        Json::object({{"query", query}, {"engine", engine->name()}, {"results", std::move(results)}}));
  }
  std::string joined;
  for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
  // Running out of engines is still a successful output with an empty results array; the reasons
  // travel in note, joined like "a: no results; b: no results".
  return runtime::ToolOutput::of(Json::object(
      {{"query", query}, {"results", Json::array()}, {"note", "no engine returned results (" + joined + ")"}}));
}

std::expected<std::vector<Hit>, runtime::ToolError> ModelSearchEngine::search(std::string_view query,
                                                                              std::size_t limit,
                                                                              std::stop_token stop) const {
  auto found = runtime::web_search_step(*client_, query, limit, stop);
  if (!found) return std::unexpected(found.error());
  std::vector<Hit> hits;
  for (auto& h : *found) hits.push_back(Hit{std::move(h.title), std::move(h.url), std::move(h.snippet)});
  return hits;
}

// Gives nullopt for any action but the two handled here. Each hit's address also goes into
// sources, in the order shown and with duplicates kept.
std::optional<RenderedResult> web_result_render(std::string_view action, const Json& result) {
  if (action == "web.fetch") {
    const std::string text = text_field(result, "text");
    RenderedResult out;
    out.text = "\"" + text_field(result, "title") + "\" " + text_field(result, "url") + " (" +
               std::to_string(count_field(result, "lines")) + " lines):\n" + clip_chars(text, 1500);
    if (utf8::char_count(text) > 1500) {
      out.text += "\n(the rest: get_evidence on this result, path \"text\", with `match` for a passage)";
    }
    out.sources.push_back(text_field(result, "url"));
    return out;
  }
  if (action != "web.search") return std::nullopt;
  const auto results = result.is_object() ? result.find("results") : result.end();
  // The order of these tests matters: the iterator is dereferenced only once it is known to point
  // at a member. Missing, malformed and empty results all read as no results.
  if (!result.is_object() || results == result.end() || !results->is_array() || results->empty()) {
    return RenderedResult{"no results for \"" + text_field(result, "query") + "\". " + text_field(result, "note"), {}};
  }
  RenderedResult out;
  out.text = std::to_string(results->size()) + " result(s) for \"" + text_field(result, "query") + "\" (" +
             text_field(result, "engine") + "):";
  std::size_t i = 0;
  for (const auto& hit : *results) {
    out.text += "\n" + std::to_string(++i) + ". " + text_field(hit, "title") + " " + text_field(hit, "url");
    const std::string snippet = text_field(hit, "snippet");
    if (!snippet.empty()) out.text += "\n   " + clip_chars(snippet, 200);
    out.sources.push_back(text_field(hit, "url"));
  }
  return out;
}

std::shared_ptr<const runtime::harness::TurnHandler> web_result_presenter() {
  return runtime::harness::turn_handler_of(&web_result_render, &RenderedResult::sources);
}

}  // namespace qiv::tools::web
