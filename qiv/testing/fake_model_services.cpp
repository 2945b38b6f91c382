/*
 * Plays scripted Anthropic Messages and OpenAI services over a loopback FakeHttpServer, and looks
 * for an installed node with both official client packages. A test queues answers, failures, held
 * streams or searches; each chat request that passes the service's checks takes the front step,
 * and an answer goes out whole or as server-sent events according to the request's stream flag. A
 * refused request leaves the queue untouched, and one that finds it empty gets a 500. Tests and
 * handlers run on different threads, so the queues sit behind mutexes. Image replies have a queue
 * of their own.
 */
#include "qiv/testing/fake_model_services.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <utility>
#include <variant>

#include "qiv/core/json.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::testing {
namespace {

using qiv::Json;

// ---- Shared by both services ----

struct Held {
  // Used only when the request asks for a stream; otherwise the test writes the whole body through
  // the feed itself.
  FakeAnswer opening;
  // The same feed that hold() returned to the test, which continues and ends the reply through it.
  std::shared_ptr<StreamFeed> feed;
};
struct Search {
  std::vector<FakeSearchResult> results;
};
using Step = std::variant<FakeAnswer, FakeFailure, Held, Search>;

// Steps added by the test's thread and taken on the server's I/O thread, in order, one for each
// request that passes the checks.
struct Script {
  mutable std::mutex mutex;
  std::deque<Step> steps;
  unsigned served = 0;  // numbers the ids of replies

  void push(Step step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
  // Returns at once when nothing is queued, because waiting would block the server's only thread;
  // the handlers turn nullopt into a 500.
  std::optional<Step> pop() {
    std::lock_guard lock(mutex);
    if (steps.empty()) return std::nullopt;
    Step s = std::move(steps.front());
    steps.pop_front();
    return s;
  }
  // Starts at 1 and moves on with every step taken, failures included, so the number in a reply's
  // id is that step's place in the script.
  unsigned next_id() {
    std::lock_guard lock(mutex);
    return ++served;
  }
};

const std::vector<HttpField> kJsonType = {{"Content-Type", "application/json"}};
const std::vector<HttpField> kEventStreamType = {{"Content-Type", "text/event-stream; charset=utf-8"},
                                                 {"Cache-Control", "no-cache"}};

// Cuts text into `pieces` parts of about equal size, never inside a UTF-8
// character; empty text gives no parts.
std::vector<std::string> split_text(std::string_view text, std::size_t pieces) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  pieces = std::max<std::size_t>(1, pieces);
  // Rounding up keeps the count at or below `pieces`: 10 bytes in 3 pieces give a size of 4 and
  // parts of 4, 4 and 2. There can be fewer parts than asked: 5 bytes in 4 pieces give 2, 2 and 1.
  const std::size_t size = (text.size() + pieces - 1) / pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    // The cut only ever moves forward, past the continuation bytes, so a part may be longer than
    // `size`. With a size of 1, a two-byte "é" still comes out as one part.
    std::size_t end = std::min(text.size(), at + size);
    while (end < text.size() && utf8::is_continuation_byte(text[end])) ++end;
    out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// The arguments of a call as the JSON value a whole reply carries; the
// services only ever send valid JSON there.
Json arguments_value(const FakeToolCall& call) {
  // Blank arguments become {}, and so does text that does not parse. The streamed forms and
  // OpenAI's whole reply send the text as scripted, so malformed arguments reach a client only
  // through those.
  if (call.arguments.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  auto parsed = qiv::parse_json(call.arguments);
  return parsed ? *parsed : Json::object();
}

// Tool names both services accept: ^[a-zA-Z0-9_-]{1,64}$ (no dots).
bool valid_tool_name(const Json& name) {
  // get_ref() would throw on any other type, and callers pass null when the name is missing.
  if (!name.is_string()) return false;
  const auto& s = name.get_ref<const std::string&>();
  if (s.empty() || s.size() > 64) return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool is_json_content_type(const RecordedRequest& r) {
  // A prefix match lets parameters through, as in "application/json; charset=utf-8". The value
  // itself is compared with regard to case.
  auto type = r.header("content-type");
  return type && type->starts_with("application/json");
}

// Only a literal true asks for a stream; a missing, null or non-boolean value means a whole reply.
bool streaming_requested(const Json& body) {
  auto it = body.find("stream");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// Empty for a missing key, a value of another type or a parent that is no object, so the checks
// can look into malformed requests without throwing.
std::string string_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ---- Anthropic Messages ----

Reply anthropic_error(unsigned status, std::string_view type, std::string_view message,
                      std::vector<HttpField> extra = {}) {
  Json body = {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}, {"request_id", "req_fake"}};
  std::vector<HttpField> headers = kJsonType;
  // The request id appears in this header and in the body, with the same value in both.
  headers.push_back({"request-id", "req_fake"});
  headers.insert(headers.end(), extra.begin(), extra.end());
  return Reply::whole(status, qiv::print_json(body), std::move(headers));
}

// What the service refuses before it looks at the model's answer; nullopt
// when the request passes.
std::optional<Reply> anthropic_check(const RecordedRequest& r, const std::string& key, Json& body) {
  // The service takes the key in x-api-key, or as a bearer token (as its
  // newer client libraries send it).
  if (r.header("x-api-key") != key && r.header("authorization") != "Bearer " + key) {
    // A missing header is nullopt and equals no key, not even an empty one. Unlike in the OpenAI
    // service, an empty key does not switch this check off.
    return anthropic_error(401, "authentication_error", "invalid x-api-key");
  }
  if (!r.header("anthropic-version")) {
    return anthropic_error(400, "invalid_request_error", "anthropic-version: header is required");
  }
  if (!is_json_content_type(r)) {
    return anthropic_error(400, "invalid_request_error", "the content type must be application/json");
  }
  auto parsed = qiv::parse_json(r.body);
  if (!parsed || !parsed->is_object()) {
    return anthropic_error(400, "invalid_request_error", "The request body is not valid JSON.");
  }
  // From here on the caller's body is filled. The handler later reads the model and the first
  // message from it without checking again, so the tests below have to cover what it relies on.
  body = std::move(*parsed);
  auto bad = [](std::string message) { return anthropic_error(400, "invalid_request_error", message); };
  // contains() comes first here and below, because operator[] on a non-const object would insert a
  // null under a missing key.
  if (!body.contains("model") || !body["model"].is_string()) return bad("model: Field required");
  // A zero, negative or fractional number is refused with the same message as a missing one.
  if (!body.contains("max_tokens") || !body["max_tokens"].is_number_unsigned() || body["max_tokens"] == 0) {
    return bad("max_tokens: Field required");
  }
  if (!body.contains("messages") || !body["messages"].is_array()) return bad("messages: Field required");
  if (body["messages"].empty()) return bad("messages: at least one message is required");
  for (std::size_t i = 0; i < body["messages"].size(); ++i) {
    const Json& m = body["messages"][i];
    const std::string role = string_at(m, "role");
    // There is no system role in this API: the system prompt travels in a field of its own,
    // checked further down.
    if (role != "user" && role != "assistant") {
      return bad("messages." + std::to_string(i) + ".role: Input should be 'user' or 'assistant'");
    }
    if (!m.contains("content") || !(m["content"].is_string() || m["content"].is_array())) {
      return bad("messages." + std::to_string(i) + ".content: Field required");
    }
  }
  if (body.contains("system") && !(body["system"].is_string() || body["system"].is_array())) {
    return bad("system: Input should be a valid string or list");
  }
  if (body.contains("tools")) {
    if (!body["tools"].is_array()) return bad("tools: Input should be a valid list");
    for (std::size_t i = 0; i < body["tools"].size(); ++i) {
      const Json& t = body["tools"][i];
      // The service's own search tool brings no schema, so it passes on its type alone, before the
      // rules for custom tools apply.
      if (t.contains("type") && string_at(t, "type").starts_with("web_search")) continue;
      // The order matters: value() throws on anything but an object, so the type is tested first.
      if (!t.is_object() || !valid_tool_name(t.value("name", Json()))) {
        return bad("tools." + std::to_string(i) + ".custom.name: String should match pattern '^[a-zA-Z0-9_-]{1,64}$'");
      }
      if (!t.contains("input_schema") || !t["input_schema"].is_object()) {
        return bad("tools." + std::to_string(i) + ".custom.input_schema: Field required");
      }
    }
  }
  return std::nullopt;
}

// Cached tokens are counted beside input_tokens, not within them: input 10 and cache_read 30 are
// reported as 10 and 30, where openai_usage() gives 40 with 30 of them cached. The output count is
// a parameter because a stream opens with a provisional 1.
Json anthropic_usage(const FakeUsage& u, std::uint32_t output) {
  return {{"input_tokens", u.input},
          {"cache_creation_input_tokens", u.cache_creation},
          {"cache_read_input_tokens", u.cache_read},
          {"output_tokens", output}};
}

// A stop reason set by the test wins, whatever the answer contains; otherwise the presence of
// calls decides.
std::string anthropic_stop_reason(const FakeAnswer& a) {
  if (!a.stop_reason.empty()) return a.stop_reason;
  return a.calls.empty() ? "end_turn" : "tool_use";
}

// `n` is the call's position in its answer, so made-up ids start again at toolu_fake_0 in each
// reply. A test that needs ids unique across a conversation has to set them. Whole and streamed
// replies both use this function, so the same answer gets the same ids in either form.
std::string anthropic_call_id(const FakeToolCall& call, std::size_t n) {
  return call.id.empty() ? "toolu_fake_" + std::to_string(n) : call.id;
}

Reply anthropic_whole(const FakeAnswer& a, const std::string& model, unsigned id) {
  // Starts as an explicit array, so an answer with neither text nor calls has the content [] and
  // not null.
  Json content = Json::array();
  // Splitting the text into pieces matters only for streaming; here they are joined into one
  // block, left out when the result is empty.
  if (!join_texts(a.text, "").empty()) content.push_back({{"type", "text"}, {"text", join_texts(a.text, "")}});
  for (std::size_t i = 0; i < a.calls.size(); ++i) {
    const auto& call = a.calls[i];
    content.push_back({{"type", "tool_use"},
                       {"id", anthropic_call_id(call, i)},
                       {"name", call.name},
                       {"input", arguments_value(call)}});
  }
  Json body = {{"id", "msg_fake_" + std::to_string(id)},
               {"type", "message"},
               {"role", "assistant"},
               {"model", model},
               {"content", std::move(content)},
               {"stop_reason", anthropic_stop_reason(a)},
               {"stop_sequence", nullptr},
               {"usage", anthropic_usage(a.usage, a.usage.output)}};
  return Reply::whole(200, qiv::print_json(body), kJsonType);
}

// The name goes out twice, in the event line and as the data's "type"; callers have to pass the
// same value in both places.
void send_event(StreamFeed& feed, std::string_view name, const Json& data) {
  feed.send(sse_event(name, qiv::print_json(data)));
}

// The events of a streamed message up to and including the text deltas.
void anthropic_stream_opening(StreamFeed& feed, const FakeAnswer& a, const std::string& model, unsigned id) {
  // These calls only queue steps on the feed, so they can run inside the handler before the reply
  // has started. The stop reason is still null here and arrives with message_delta.
  send_event(feed, "message_start",
             {{"type", "message_start"},
              {"message",
               {{"id", "msg_fake_" + std::to_string(id)},
                {"type", "message"},
                {"role", "assistant"},
                {"model", model},
                {"content", Json::array()},
                {"stop_reason", nullptr},
                {"stop_sequence", nullptr},
                {"usage", anthropic_usage(a.usage, 1)}}}});
  send_event(feed, "ping", {{"type", "ping"}});
  // anthropic_stream_rest() closes block 0 on this same condition, so the two tests have to change
  // together. The block is left open on return, which lets a held stream pause in the middle of
  // its text.
  if (a.text.empty()) return;
  send_event(feed, "content_block_start",
             {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  for (const auto& piece : a.text) {
    send_event(feed, "content_block_delta",
               {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
  }
}

// Ends a stream begun by anthropic_stream_opening() in one of three ways: an error event, a
// dropped connection or the normal closing events. The error wins when a cut is set too, and
// neither of these closes the text block or sends any scripted calls.
void anthropic_stream_rest(StreamFeed& feed, const FakeAnswer& a) {
  if (a.stream_error) {
    send_event(feed, "error",
               {{"type", "error"}, {"error", {{"type", a.stream_error->type}, {"message", a.stream_error->message}}}});
    // The HTTP body still ends properly, so the client learns of the failure from the event and
    // not from the transport.
    feed.finish();
    return;
  }
  if (a.cut_after_text) {
    feed.cut();
    return;
  }
  // With text the calls take blocks 1, 2 and so on; without it they begin at 0. The made-up ids
  // follow `i` instead, so the first call is toolu_fake_0 either way.
  std::size_t index = 0;
  if (!a.text.empty()) {
    send_event(feed, "content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  for (std::size_t i = 0; i < a.calls.size(); ++i, ++index) {
    const auto& call = a.calls[i];
    // The input starts as an empty object, and the real arguments follow as text that the client
    // joins and parses.
    send_event(
        feed, "content_block_start",
        {{"type", "content_block_start"},
         {"index", index},
         {"content_block",
          {{"type", "tool_use"}, {"id", anthropic_call_id(call, i)}, {"name", call.name}, {"input", Json::object()}}}});
    // Every call starts with an empty fragment, which is also the only one when it has no
    // arguments. {"a":1} in 2 pieces is 7 bytes at a size of 4, so the fragments are an empty one,
    // {"a" and :1}.
    std::vector<std::string> fragments{""};
    for (auto& piece : split_text(call.arguments, call.argument_pieces)) fragments.push_back(std::move(piece));
    for (const auto& fragment : fragments) {
      send_event(feed, "content_block_delta",
                 {{"type", "content_block_delta"},
                  {"index", index},
                  {"delta", {{"type", "input_json_delta"}, {"partial_json", fragment}}}});
    }
    send_event(feed, "content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
  }
  // Brings the real stop reason and output count, which take the place of the null and the 1 sent
  // in message_start.
  send_event(feed, "message_delta",
             {{"type", "message_delta"},
              {"delta", {{"stop_reason", anthropic_stop_reason(a)}, {"stop_sequence", nullptr}}},
              {"usage", {{"output_tokens", a.usage.output}}}});
  send_event(feed, "message_stop", {{"type", "message_stop"}});
  feed.finish();
}

// Renders a search as one whole message: an introduction, the search call, the block of results,
// then a cited text for each result that has one.
Reply anthropic_search(const std::vector<FakeSearchResult>& results, const Json& request, const std::string& model,
                       unsigned id) {
  std::string query;
  // anthropic_check() has made sure that there is a first message. Content given as a list of
  // blocks is not looked into and leaves the query empty.
  if (const Json& first = request["messages"][0]; first.contains("content") && first["content"].is_string()) {
    query = first["content"].get<std::string>();
  }
  Json found = Json::array();
  for (const auto& r : results) {
    found.push_back({{"type", "web_search_result"},
                     {"url", r.url},
                     {"title", r.title},
                     {"encrypted_content", "EqgfCioIARgBIiQ3YTAwMjY1Mi1jZjQ2"},
                     {"page_age", nullptr}});
  }
  Json content = Json::array();
  content.push_back({{"type", "text"}, {"text", "I'll search the web for that."}});
  // The id joins this call to the result block that follows, so both have to carry the same one.
  content.push_back(
      {{"type", "server_tool_use"}, {"id", "srvtoolu_fake_1"}, {"name", "web_search"}, {"input", {{"query", query}}}});
  content.push_back(
      {{"type", "web_search_tool_result"}, {"tool_use_id", "srvtoolu_fake_1"}, {"content", std::move(found)}});
  for (const auto& r : results) {
    // A result without cited text still appears among the results above; it just gets no citation.
    if (r.cited_text.empty()) continue;
    content.push_back({{"type", "text"},
                       {"text", "A result from " + r.title + "."},
                       {"citations", Json::array({{{"type", "web_search_result_location"},
                                                   {"url", r.url},
                                                   {"title", r.title},
                                                   {"encrypted_index", "Eo8BCioIAhgBIiQyYjQ0OWJmZi1lNm"},
                                                   {"cited_text", r.cited_text}}})}});
  }
  // A search step carries no usage of its own, so the reply takes FakeUsage's defaults and a fixed
  // 50 output tokens.
  Json usage = anthropic_usage(FakeUsage{}, 50);
  usage["server_tool_use"] = {{"web_search_requests", 1}};
  Json body = {{"id", "msg_fake_" + std::to_string(id)},
               {"type", "message"},
               {"role", "assistant"},
               {"model", model},
               {"content", std::move(content)},
               {"stop_reason", "end_turn"},
               {"stop_sequence", nullptr},
               {"usage", std::move(usage)}};
  return Reply::whole(200, qiv::print_json(body), kJsonType);
}

// Goes by the tool's type and not its name, so a custom tool that is merely named web_search does
// not count.
bool offers_web_search(const Json& body) {
  if (!body.contains("tools") || !body["tools"].is_array()) return false;
  return std::ranges::any_of(body["tools"],
                             [](const Json& t) { return string_at(t, "type").starts_with("web_search_"); });
}

// ---- OpenAI chat completions ----

Reply openai_error(unsigned status, std::string_view type, std::string_view message, std::string_view code = {},
                   std::vector<HttpField> extra = {}) {
  // Without a code the field is null, not an empty string.
  Json body = {{"error",
                {{"message", message},
                 {"type", type},
                 {"param", nullptr},
                 {"code", code.empty() ? Json(nullptr) : Json(code)}}}};
  std::vector<HttpField> headers = kJsonType;
  headers.insert(headers.end(), extra.begin(), extra.end());
  return Reply::whole(status, qiv::print_json(body), std::move(headers));
}

// Returns the refusal, or nullopt after filling `body`. An empty key switches the authorization
// check off, a rule the image and model handlers follow too.
std::optional<Reply> openai_check(const RecordedRequest& r, const std::string& key, Json& body) {
  if (!key.empty() && r.header("authorization") != "Bearer " + key) {
    return openai_error(401, "invalid_request_error", "Incorrect API key provided.", "invalid_api_key");
  }
  auto bad = [](std::string message) { return openai_error(400, "invalid_request_error", message); };
  if (!is_json_content_type(r)) return bad("Unsupported content type: the body must be application/json.");
  auto parsed = qiv::parse_json(r.body);
  if (!parsed || !parsed->is_object()) {
    return bad("We could not parse the JSON body of your request.");
  }
  body = std::move(*parsed);
  if (!body.contains("model") || !body["model"].is_string()) return bad("you must provide a model parameter");
  if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) {
    return bad("Invalid 'messages': empty array. Expected an array with minimum length 1.");
  }
  for (std::size_t i = 0; i < body["messages"].size(); ++i) {
    const Json& m = body["messages"][i];
    const std::string role = string_at(m, "role");
    const std::string at = "messages[" + std::to_string(i) + "]";
    if (role != "system" && role != "developer" && role != "user" && role != "assistant" && role != "tool") {
      return bad("Invalid value for '" + at + ".role'.");
    }
    // A tool result has to name the call it answers.
    if (role == "tool" && !(m.contains("tool_call_id") && m["tool_call_id"].is_string())) {
      return bad("Missing required parameter: '" + at + ".tool_call_id'.");
    }
    const bool has_calls = m.contains("tool_calls") && m["tool_calls"].is_array() && !m["tool_calls"].empty();
    // Only an assistant message that makes calls may leave its content out. A null content passes,
    // because only the presence of the key is tested.
    if (!m.contains("content") && !(role == "assistant" && has_calls)) {
      return bad("Missing required parameter: '" + at + ".content'.");
    }
    if (has_calls) {
      for (const Json& call : m["tool_calls"]) {
        // The arguments have to be a string, not an object. Whether that string holds valid JSON
        // is not checked.
        const Json fn = call.value("function", Json::object());
        if (!fn.is_object() || !valid_tool_name(fn.value("name", Json())) || !fn.contains("arguments") ||
            !fn["arguments"].is_string()) {
          return bad("Invalid '" + at + ".tool_calls': each call needs a function name and arguments text.");
        }
      }
    }
  }
  if (body.contains("tools")) {
    if (!body["tools"].is_array()) return bad("Invalid type for 'tools': expected an array.");
    for (std::size_t i = 0; i < body["tools"].size(); ++i) {
      const Json& t = body["tools"][i];
      // Comes out null when the tool is no object or has no function, which the test below then
      // refuses; calling value() on a non-object would throw.
      const Json fn = t.is_object() ? t.value("function", Json()) : Json();
      if (string_at(t, "type") != "function" || !fn.is_object() || !valid_tool_name(fn.value("name", Json()))) {
        return bad("Invalid 'tools[" + std::to_string(i) +
                   "].function.name': string does not match pattern. Expected a string that matches the pattern "
                   "'^[a-zA-Z0-9_-]+$'.");
      }
    }
  }
  // The mere presence of the field is refused without streaming, even if it is an empty object.
  if (body.contains("stream_options") && !streaming_requested(body)) {
    return bad("The 'stream_options' parameter is only allowed when 'stream' is enabled.");
  }
  return std::nullopt;
}

// Follows the same rule as anthropic_stop_reason(), with OpenAI's names for the outcomes.
std::string openai_finish_reason(const FakeAnswer& a) {
  if (!a.stop_reason.empty()) return a.stop_reason;
  return a.calls.empty() ? "stop" : "tool_calls";
}

// Here cached tokens are part of the prompt count. Input 10, cache_read 30 and output 5 give 40
// prompt tokens, 30 of them cached, and a total of 45. cache_creation is not reported in this
// form.
Json openai_usage(const FakeUsage& u) {
  return {{"prompt_tokens", u.input + u.cache_read},
          {"completion_tokens", u.output},
          {"total_tokens", u.input + u.cache_read + u.output},
          {"prompt_tokens_details", {{"cached_tokens", u.cache_read}, {"audio_tokens", 0}}},
          {"completion_tokens_details", {{"reasoning_tokens", 0}, {"audio_tokens", 0}}}};
}

Reply openai_whole(const FakeAnswer& a, const std::string& model, unsigned id) {
  // An answer scripted without text pieces has a null content, not an empty string.
  Json message = {{"role", "assistant"}, {"content", a.text.empty() ? Json(nullptr) : Json(join_texts(a.text, ""))}};
  if (!a.calls.empty()) {
    Json calls = Json::array();
    for (const auto& call : a.calls) {
      Json c = Json::object();
      // An empty id is left out instead of being made up, so the client sees a call without one;
      // the Anthropic side fills in an id in this case.
      if (!call.id.empty()) c["id"] = call.id;
      c["type"] = "function";
      c["function"] = {{"name", call.name}, {"arguments", call.arguments}};
      calls.push_back(std::move(c));
    }
    message["tool_calls"] = std::move(calls);
  }
  message["refusal"] = nullptr;
  // The creation time and fingerprint are constants, so the same script gives the same body on
  // every run.
  Json body = {{"id", "chatcmpl-fake" + std::to_string(id)},
               {"object", "chat.completion"},
               {"created", 1700000000},
               {"model", model},
               {"choices", Json::array({{{"index", 0},
                                         {"message", std::move(message)},
                                         {"logprobs", nullptr},
                                         {"finish_reason", openai_finish_reason(a)}}})},
               {"usage", openai_usage(a.usage)},
               {"system_fingerprint", "fp_fake"}};
  return Reply::whole(200, qiv::print_json(body), kJsonType);
}

// Holds what the chunks of one streamed reply have in common, so they all carry the same id and
// model. opening() has to come before rest(), and rest() also ends the feed. A held stream gets
// only opening(), and the test supplies everything after it.
struct OpenAiStream {
  std::string id;
  std::string model;
  bool include_usage = false;

  Json chunk(Json delta, Json finish_reason = nullptr) const {
    Json c = {{"id", id},
              {"object", "chat.completion.chunk"},
              {"created", 1700000000},
              {"model", model},
              {"system_fingerprint", "fp_fake"},
              {"choices", Json::array({{{"index", 0},
                                        {"delta", std::move(delta)},
                                        {"logprobs", nullptr},
                                        {"finish_reason", std::move(finish_reason)}}})}};
    // A client that asked for usage sees the field as null on every chunk until the last one,
    // which rest() fills in.
    if (include_usage) c["usage"] = nullptr;
    return c;
  }
  void send(StreamFeed& feed, const Json& data) const { feed.send(sse_data(qiv::print_json(data))); }

  void opening(StreamFeed& feed, const FakeAnswer& a) const {
    // The first chunk announces the role with empty content; the text pieces then follow as one
    // chunk each.
    send(feed, chunk({{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}));
    for (const auto& piece : a.text) send(feed, chunk({{"content", piece}}));
  }

  void rest(StreamFeed& feed, const FakeAnswer& a) const {
    // An error or a cut ends the stream without a finish reason, a usage chunk or the [DONE] line.
    // The error wins if both are set.
    if (a.stream_error) {
      send(feed, {{"error",
                   {{"message", a.stream_error->message},
                    {"type", a.stream_error->type},
                    {"param", nullptr},
                    {"code", nullptr}}}});
      feed.finish();
      return;
    }
    if (a.cut_after_text) {
      feed.cut();
      return;
    }
    for (std::size_t i = 0; i < a.calls.size(); ++i) {
      const auto& call = a.calls[i];
      // The first chunk of a call carries its name and, if set, its id. Later ones repeat only the
      // index, by which the client knows which call an argument piece belongs to.
      Json first = {{"index", i}};
      if (!call.id.empty()) first["id"] = call.id;
      first["type"] = "function";
      first["function"] = {{"name", call.name}, {"arguments", ""}};
      send(feed, chunk({{"tool_calls", Json::array({first})}}));
      for (const auto& piece : split_text(call.arguments, call.argument_pieces)) {
        send(feed, chunk({{"tool_calls", Json::array({{{"index", i}, {"function", {{"arguments", piece}}}}})}}));
      }
    }
    // The finish reason comes alone, with an empty delta, after all text and calls.
    send(feed, chunk(Json::object(), openai_finish_reason(a)));
    if (include_usage) {
      Json last = chunk(Json::object());
      // The closing usage chunk belongs to no choice, so its list is emptied. It has to follow the
      // finish reason and precede [DONE].
      last["choices"] = Json::array();
      last["usage"] = openai_usage(a.usage);
      send(feed, last);
    }
    // Written directly, because this marker is not JSON and send() would print it as a quoted
    // string.
    feed.send("data: [DONE]\n\n");
    feed.finish();
  }
};

// Like streaming_requested(), accepts nothing but a literal true.
bool includes_usage(const Json& body) {
  auto it = body.find("stream_options");
  if (it == body.end() || !it->is_object()) return false;
  auto flag = it->find("include_usage");
  return flag != it->end() && flag->is_boolean() && flag->get<bool>();
}

// The failure as the named service would send it.
template <typename ErrorFn>
Reply failure_reply(const FakeFailure& f, ErrorFn envelope) {
  // A raw body goes out exactly as given and with the test's headers only, so no JSON content type
  // is added to it. Without one, the service's own error format is used.
  if (f.raw_body) {
    std::vector<HttpField> headers = f.headers;
    return Reply::whole(f.status, *f.raw_body, std::move(headers));
  }
  return envelope(f);
}

}  // namespace

// ---- FakeAnthropicService ----

struct FakeAnthropicService::Impl {
  std::string key;
  Script script;
  FakeHttpServer server;

  // Runs on the server's I/O thread. The checks come before the pop, so a refused request does not
  // use up a step and the next valid one still gets it.
  Reply handle(const RecordedRequest& r) {
    Json body;
    if (auto refused = anthropic_check(r, key, body)) return std::move(*refused);
    auto step = script.pop();
    if (!step) return anthropic_error(500, "api_error", "no answer scripted for this request");
    const std::string model = body["model"].get<std::string>();
    const bool stream = streaming_requested(body);
    const unsigned id = script.next_id();
    if (auto* f = std::get_if<FakeFailure>(&*step)) {
      return failure_reply(
          *f, [](const FakeFailure& f) { return anthropic_error(f.status, f.type, f.message, f.headers); });
    }
    if (auto* s = std::get_if<Search>(&*step)) {
      // The step has been taken by now, so a request that offers no search tool uses up the
      // scripted search.
      if (!offers_web_search(body)) {
        return anthropic_error(400, "invalid_request_error",
                               "a web search was scripted but no web_search tool was offered");
      }
      return anthropic_search(s->results, body, model, id);
    }
    if (auto* h = std::get_if<Held>(&*step)) {
      // The opening enters the queue when the request is handled, not when hold() is called.
      // Without streaming nothing is queued, and the feed carries the bytes of a JSON body
      // instead.
      if (stream) anthropic_stream_opening(*h->feed, h->opening, model, id);
      return Reply::streamed(h->feed, 200, stream ? kEventStreamType : kJsonType);
    }
    const auto& a = std::get<FakeAnswer>(*step);
    if (!stream) return anthropic_whole(a, model, id);
    // All events are queued before the reply starts; the session writes them out once the head has
    // been sent. The reply carries the feed on after this function returns.
    auto feed = std::make_shared<StreamFeed>();
    anthropic_stream_opening(*feed, a, model, id);
    anthropic_stream_rest(*feed, a);
    return Reply::streamed(feed, 200, kEventStreamType);
  }
};

FakeAnthropicService::FakeAnthropicService(std::string api_key) : impl_(std::make_shared<Impl>()) {
  // The server is already running, so the key is set before on() registers the handler. Until then
  // requests get a 404 and nothing reads the key.
  impl_->key = std::move(api_key);
  // The server is a member of Impl and keeps the handler, so a shared pointer in it would keep
  // Impl alive for good. When lock() fails, the request gets an empty 503.
  std::weak_ptr<Impl> weak = impl_;
  impl_->server.on("POST", "/v1/messages", [weak](const RecordedRequest& r) {
    auto impl = weak.lock();
    return impl ? impl->handle(r) : Reply::whole(503, "");
  });
}
FakeAnthropicService::~FakeAnthropicService() = default;

std::string FakeAnthropicService::base_url() const { return impl_->server.url("/v1"); }
std::string FakeAnthropicService::root_url() const {
  std::string url = impl_->server.url("/");
  url.pop_back();
  return url;
}
void FakeAnthropicService::answer(FakeAnswer answer) { impl_->script.push(std::move(answer)); }
void FakeAnthropicService::fail(FakeFailure failure) { impl_->script.push(std::move(failure)); }
// Returns the feed at once, before a request has arrived. The test has to end it with finish() or
// cut(), otherwise the client's read stays open.
std::shared_ptr<StreamFeed> FakeAnthropicService::hold(FakeAnswer opening) {
  auto feed = std::make_shared<StreamFeed>();
  impl_->script.push(Held{std::move(opening), feed});
  return feed;
}
void FakeAnthropicService::search(std::vector<FakeSearchResult> results) {
  impl_->script.push(Search{std::move(results)});
}
std::vector<RecordedRequest> FakeAnthropicService::requests() const { return impl_->server.requests(); }

// ---- FakeOpenAiService ----

struct FakeOpenAiService::Impl {
  std::string key;
  std::string prefix;
  Script script;
  FakeHttpServer server;
  // Guards image_steps and model_ids, which tests write and the I/O thread reads. The chat script
  // has its own mutex.
  std::mutex images_mutex;
  // What the next image request gets: pictures as base64 texts, a failure, or a raw body sent with
  // status 200.
  std::deque<std::variant<std::vector<std::string>, FakeFailure, std::string>> image_steps;
  std::vector<std::string> model_ids;

  // Works like handle() but on image_steps, so image requests neither take chat steps nor advance
  // the reply ids. A request with a wrong key or no prompt leaves the queue as it was.
  Reply handle_image(const RecordedRequest& r) {
    if (!key.empty() && r.header("authorization") != "Bearer " + key) {
      return openai_error(401, "invalid_request_error", "Incorrect API key provided.", "invalid_api_key");
    }
    auto body = qiv::parse_json(r.body);
    if (!body || !body->is_object() || !body->contains("prompt") || !(*body)["prompt"].is_string()) {
      return openai_error(400, "invalid_request_error", "Missing required parameter: 'prompt'.");
    }
    std::lock_guard lock(images_mutex);
    if (image_steps.empty()) return openai_error(500, "server_error", "no image scripted for this request");
    auto step = std::move(image_steps.front());
    image_steps.pop_front();
    if (auto* f = std::get_if<FakeFailure>(&step)) {
      return failure_reply(
          *f, [](const FakeFailure& f) { return openai_error(f.status, f.type, f.message, {}, f.headers); });
    }
    // Sent as it is, labelled as JSON whether it parses or not, which lets a test hand the client
    // a malformed success.
    if (auto* raw = std::get_if<std::string>(&step)) return Reply::whole(200, std::move(*raw), kJsonType);
    Json data = Json::array();
    for (auto& b64 : std::get<std::vector<std::string>>(step)) data.push_back({{"b64_json", std::move(b64)}});
    Json reply = {{"created", 1700000000}, {"data", std::move(data)},
                  {"usage", {{"total_tokens", 100}, {"input_tokens", 50}, {"output_tokens", 50}}}};
    return Reply::whole(200, qiv::print_json(reply), kJsonType);
  }

  // Lists the ids last given to models(), and an empty list before that. It takes nothing from a
  // queue, so it can be asked repeatedly with the same result.
  Reply handle_models(const RecordedRequest& r) {
    if (!key.empty() && r.header("authorization") != "Bearer " + key) {
      return openai_error(401, "invalid_request_error", "Incorrect API key provided.", "invalid_api_key");
    }
    std::lock_guard lock(images_mutex);
    Json data = Json::array();
    for (const auto& id : model_ids) {
      data.push_back({{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "system"}});
    }
    return Reply::whole(200, qiv::print_json(Json{{"object", "list"}, {"data", std::move(data)}}), kJsonType);
  }

  // Follows the same path as the Anthropic handler: check first, then take a step and number it,
  // then render it whole or as a stream.
  Reply handle(const RecordedRequest& r) {
    Json body;
    if (auto refused = openai_check(r, key, body)) return std::move(*refused);
    auto step = script.pop();
    if (!step) return openai_error(500, "server_error", "no answer scripted for this request");
    const bool stream = streaming_requested(body);
    const unsigned id = script.next_id();
    OpenAiStream s{"chatcmpl-fake" + std::to_string(id), body["model"].get<std::string>(), includes_usage(body)};
    if (auto* f = std::get_if<FakeFailure>(&*step)) {
      return failure_reply(
          *f, [](const FakeFailure& f) { return openai_error(f.status, f.type, f.message, {}, f.headers); });
    }
    // Has to be ruled out before the final std::get, which would throw on a Search step.
    if (std::holds_alternative<Search>(*step)) return openai_error(500, "server_error", "a search was scripted");
    if (auto* h = std::get_if<Held>(&*step)) {
      if (stream) s.opening(*h->feed, h->opening);
      return Reply::streamed(h->feed, 200, stream ? kEventStreamType : kJsonType);
    }
    const auto& a = std::get<FakeAnswer>(*step);
    if (!stream) return openai_whole(a, s.model, id);
    auto feed = std::make_shared<StreamFeed>();
    s.opening(*feed, a);
    s.rest(*feed, a);
    return Reply::streamed(feed, 200, kEventStreamType);
  }
};

FakeOpenAiService::FakeOpenAiService(std::string api_key, std::string prefix) : impl_(std::make_shared<Impl>()) {
  impl_->key = std::move(api_key);
  // Copied and not moved, because the routes below still need the parameter.
  impl_->prefix = prefix;
  std::weak_ptr<Impl> weak = impl_;
  impl_->server.on("POST", prefix + "/chat/completions", [weak](const RecordedRequest& r) {
    auto impl = weak.lock();
    return impl ? impl->handle(r) : Reply::whole(503, "");
  });
  impl_->server.on("POST", prefix + "/images/generations", [weak](const RecordedRequest& r) {
    auto impl = weak.lock();
    return impl ? impl->handle_image(r) : Reply::whole(503, "");
  });
  impl_->server.on("GET", prefix + "/models", [weak](const RecordedRequest& r) {
    auto impl = weak.lock();
    return impl ? impl->handle_models(r) : Reply::whole(503, "");
  });
}
FakeOpenAiService::~FakeOpenAiService() = default;

std::string FakeOpenAiService::base_url() const { return impl_->server.url(impl_->prefix); }
std::string FakeOpenAiService::root_url() const {
  std::string url = impl_->server.url("/");
  url.pop_back();
  return url;
}
void FakeOpenAiService::answer(FakeAnswer answer) { impl_->script.push(std::move(answer)); }
void FakeOpenAiService::fail(FakeFailure failure) { impl_->script.push(std::move(failure)); }
std::shared_ptr<StreamFeed> FakeOpenAiService::hold(FakeAnswer opening) {
  auto feed = std::make_shared<StreamFeed>();
  impl_->script.push(Held{std::move(opening), feed});
  return feed;
}
std::vector<RecordedRequest> FakeOpenAiService::requests() const { return impl_->server.requests(); }
// Each call queues one reply holding all these pictures, not one reply per picture.
void FakeOpenAiService::images(std::vector<std::string> b64_pictures) {
  std::lock_guard lock(impl_->images_mutex);
  impl_->image_steps.emplace_back(std::move(b64_pictures));
}
void FakeOpenAiService::image_failure(FakeFailure failure) {
  std::lock_guard lock(impl_->images_mutex);
  impl_->image_steps.emplace_back(std::move(failure));
}
void FakeOpenAiService::image_raw(std::string body) {
  std::lock_guard lock(impl_->images_mutex);
  impl_->image_steps.emplace_back(std::move(body));
}
// Replaces the earlier list as a whole, unlike the image calls, which add to a queue.
void FakeOpenAiService::models(std::vector<std::string> ids) {
  std::lock_guard lock(impl_->images_mutex);
  impl_->model_ids = std::move(ids);
}

// ---- The official clients ----

std::optional<NodeClients> find_node_clients() {
  namespace fs = std::filesystem;
  std::string node;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    // Walks PATH in order and stops at the first executable node. find() gives npos for the last
    // entry, which takes the rest of the string and ends the loop.
    while (!rest.empty() && node.empty()) {
      auto colon = rest.find(':');
      fs::path candidate = fs::path(rest.substr(0, colon)) / "node";
      // An empty entry, as in "/usr/bin::/opt/bin", gives the bare name "node" with no parent path
      // and is skipped instead of being looked up in the working directory.
      if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) node = candidate;
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  if (node.empty()) return std::nullopt;
  std::vector<fs::path> roots;
  // The source tree named by the environment is tried before the working directory.
  if (const char* src = std::getenv("QIV_SOURCE_DIR")) roots.emplace_back(src);
  std::error_code ec;
  // The error_code overloads here and below do not throw; a folder that cannot be examined counts
  // as missing.
  roots.push_back(fs::current_path(ec));
  for (const auto& root : roots) {
    fs::path folder = root / "qiv" / "testing" / "fake_model_clients";
    // Both packages have to be installed under the same root; one of them alone is not enough.
    if (fs::exists(folder / "node_modules" / "openai" / "package.json", ec) &&
        fs::exists(folder / "node_modules" / "@anthropic-ai" / "sdk" / "package.json", ec)) {
      // The folder is made absolute, so the result does not depend on a later change of working
      // directory.
      return NodeClients{node, fs::absolute(folder, ec).string()};
    }
  }
  return std::nullopt;
}

}  // namespace qiv::testing
