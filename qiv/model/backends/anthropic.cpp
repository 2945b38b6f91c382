/*
 * Talks to the Anthropic Messages service: turns a conversation into a JSON request, sends it and
 * reads the answer into the model layer's own types. The structs in anthropic_wire mirror the
 * requests, and the Form tables say how each is written; replies have no structs and are read
 * member by member. A whole reply is read in one go, while a streamed one is gathered line by line
 * in an AnthropicStreamState and made into a reply when the stream ends. The client's three calls
 * share send, which fetches the key and turns a refused request into an error.
 */
#include "qiv/model/backends/anthropic.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"
#include "qiv/model/backends/retry.hpp"

// ---- The request's JSON forms ----
//
// Keys are written in the order the service's documentation lists them; a
// cache breakpoint, when a block or tool carries one, comes after its other
// keys.

namespace qiv::model::anthropic_wire {

struct CacheControl {
  std::string type = "ephemeral";
};

// Has no "type" member of its own: like the other content blocks it gets that key from the tag in
// UnionForm<ContentBlock>.
struct TextBlock {
  std::string text;
  std::optional<CacheControl> cache_control{};
};

// Not an alternative of ContentBlock, so its "type" key has to be a real member here.
struct ImageSource {
  std::string type = "base64";
  std::string media_type;
  std::string data;
};

struct ImageBlock {
  ImageSource source;
  std::optional<CacheControl> cache_control{};
};

struct ToolUseBlock {
  std::string id;
  std::string name;
  Json input;
  std::optional<CacheControl> cache_control{};
};

struct ToolResultBlock {
  std::string tool_use_id;
  Json content{};  // the result's text, or a text block and image blocks
  std::optional<CacheControl> cache_control{};
};

// A struct rather than an alias of the variant, so that it is a type of its own for UnionForm to
// describe. The inherited constructors let a block be put straight into a vector of ContentBlock.
struct ContentBlock : std::variant<TextBlock, ImageBlock, ToolUseBlock, ToolResultBlock> {
  using variant::variant;
};

struct Message {
  std::string role;
  std::vector<ContentBlock> content;
};

struct Tool {
  std::string name;
  std::string description;
  Json input_schema;
  std::optional<CacheControl> cache_control{};
};

struct RequestBody {
  std::string model;
  std::uint32_t max_tokens = 0;
  std::vector<ContentBlock> system;
  std::vector<Message> messages;
  std::vector<Tool> tools;
  bool stream = false;
};

struct SearchMessage {
  std::string role = "user";
  std::string content;
};

// max_uses of 1 lets the service run at most one search for a request.
struct SearchTool {
  std::string type = "web_search_20250305";
  std::string name = "web_search";
  std::uint32_t max_uses = 1;
};

// Keeps its own cap of 1024 output tokens; the configured max_output_tokens does not reach a
// search.
struct SearchBody {
  std::string model;
  std::uint32_t max_tokens = 1024;
  std::vector<SearchMessage> messages;
  std::vector<SearchTool> tools;
};

}  // namespace qiv::model::anthropic_wire

namespace qiv::rec {

namespace aw = qiv::model::anthropic_wire;

// This and the forms below are marked write_only, as these types only ever go out. A Table's order
// is the order of the keys, so moving an entry changes the request's text.
template <>
struct Form<aw::CacheControl> {
  static constexpr std::string_view name = "CacheControl";
  static constexpr bool write_only = true;
  static constexpr auto fields = Table{required("type", &aw::CacheControl::type)};
};
template <>
struct Form<aw::TextBlock> {
  static constexpr std::string_view name = "TextBlock";
  static constexpr bool write_only = true;
  // With omit_none an unset breakpoint leaves the key out of the object instead of writing it as
  // null.
  static constexpr auto fields = Table{required("text", &aw::TextBlock::text),
                                       optional("cache_control", &aw::TextBlock::cache_control, omit_none)};
};
template <>
struct Form<aw::ImageSource> {
  static constexpr std::string_view name = "ImageSource";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      Table{required("type", &aw::ImageSource::type), required("media_type", &aw::ImageSource::media_type),
            required("data", &aw::ImageSource::data)};
};
template <>
struct Form<aw::ImageBlock> {
  static constexpr std::string_view name = "ImageBlock";
  static constexpr bool write_only = true;
  static constexpr auto fields = Table{required("source", &aw::ImageBlock::source),
                                       optional("cache_control", &aw::ImageBlock::cache_control, omit_none)};
};
template <>
struct Form<aw::ToolUseBlock> {
  static constexpr std::string_view name = "ToolUseBlock";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      Table{required("id", &aw::ToolUseBlock::id), required("name", &aw::ToolUseBlock::name),
            required("input", &aw::ToolUseBlock::input),
            optional("cache_control", &aw::ToolUseBlock::cache_control, omit_none)};
};
template <>
struct Form<aw::ToolResultBlock> {
  static constexpr std::string_view name = "ToolResultBlock";
  static constexpr bool write_only = true;
  static constexpr auto fields = Table{required("tool_use_id", &aw::ToolResultBlock::tool_use_id),
                                       required("content", &aw::ToolResultBlock::content),
                                       optional("cache_control", &aw::ToolResultBlock::cache_control, omit_none)};
};
// The tag is written inside the block's own object, as in {"type":"text","text":"hi"}. A new
// alternative of ContentBlock needs its entry here as well.
template <>
struct UnionForm<aw::ContentBlock> {
  static constexpr std::string_view name = "ContentBlock";
  static constexpr bool write_only = true;
  static constexpr Tagging tagging = internal_tag("type");
  static constexpr auto variants =
      Table{variant<aw::TextBlock>("text"), variant<aw::ImageBlock>("image"),
            variant<aw::ToolUseBlock>("tool_use"), variant<aw::ToolResultBlock>("tool_result")};
};
template <>
struct Form<aw::Message> {
  static constexpr std::string_view name = "Message";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      Table{required("role", &aw::Message::role), required("content", &aw::Message::content)};
};
template <>
struct Form<aw::Tool> {
  static constexpr std::string_view name = "Tool";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      Table{required("name", &aw::Tool::name), required("description", &aw::Tool::description),
            required("input_schema", &aw::Tool::input_schema),
            optional("cache_control", &aw::Tool::cache_control, omit_none)};
};
template <>
struct Form<aw::RequestBody> {
  static constexpr std::string_view name = "RequestBody";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      Table{required("model", &aw::RequestBody::model),   required("max_tokens", &aw::RequestBody::max_tokens),
            required("system", &aw::RequestBody::system), required("messages", &aw::RequestBody::messages),
            required("tools", &aw::RequestBody::tools),   required("stream", &aw::RequestBody::stream)};
};
template <>
struct Form<aw::SearchMessage> {
  static constexpr std::string_view name = "SearchMessage";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      Table{required("role", &aw::SearchMessage::role), required("content", &aw::SearchMessage::content)};
};
template <>
struct Form<aw::SearchTool> {
  static constexpr std::string_view name = "SearchTool";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      Table{required("type", &aw::SearchTool::type), required("name", &aw::SearchTool::name),
            required("max_uses", &aw::SearchTool::max_uses)};
};
template <>
struct Form<aw::SearchBody> {
  static constexpr std::string_view name = "SearchBody";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      Table{required("model", &aw::SearchBody::model), required("max_tokens", &aw::SearchBody::max_tokens),
            required("messages", &aw::SearchBody::messages), required("tools", &aw::SearchBody::tools)};
};

}  // namespace qiv::rec

namespace qiv::model {
namespace {

namespace aw = anthropic_wire;

constexpr std::string_view kProvider = "anthropic";

// A picture whose bytes pointer is null is sent with empty data instead of being dereferenced.
aw::ImageBlock image_block(const MessagePicture& picture) {
  static const std::vector<std::uint8_t> kNoBytes;
  return aw::ImageBlock{.source = {.media_type = picture.media_type,
                                   .data = base64_encode_padded(picture.bytes ? *picture.bytes : kNoBytes)}};
}

// Answers one tool call, matched by tool_use_id; a message without a call id sends an empty one.
// The content is a plain string when there are no pictures, else an array with the text first and
// the pictures after it in their order.
aw::ToolResultBlock tool_result_block(const ChatMessage& m) {
  aw::ToolResultBlock block{.tool_use_id = m.tool_call_id.value_or("")};
  if (m.pictures.empty()) {
    block.content = m.content;
  } else {
    std::vector<aw::ContentBlock> parts{aw::TextBlock{.text = m.content}};
    for (const auto& picture : m.pictures) parts.emplace_back(image_block(picture));
    // The content member is plain Json because it has two shapes, so the blocks are turned into a
    // JSON value here, by the same union form that writes a message's content.
    block.content = rec::write_value(parts);
  }
  return block;
}

// Maps the four chat roles onto the two used here: system, user and tool messages all become
// "user". Neighbours that end up with the same role are joined, so an assistant message with two
// tool calls followed by two tool messages gives two wire messages, the second holding both
// results.
std::vector<aw::Message> wire_messages(Messages messages) {
  std::vector<aw::Message> out;
  for (const ChatMessage& m : messages) {
    std::string role = "user";
    std::vector<aw::ContentBlock> blocks;
    switch (m.role) {
      case ChatRole::system:
        // A system message's pictures are not sent.
        if (!m.content.empty()) blocks.emplace_back(aw::TextBlock{.text = m.content});
        break;
      case ChatRole::user:
        if (!m.content.empty()) blocks.emplace_back(aw::TextBlock{.text = m.content});
        for (const auto& picture : m.pictures) blocks.emplace_back(image_block(picture));
        break;
      case ChatRole::assistant:
        role = "assistant";
        if (!m.content.empty()) blocks.emplace_back(aw::TextBlock{.text = m.content});
        // The calls follow the assistant's text, each under its wire name; anthropic_read_reply
        // maps such names back when a reply brings a call.
        for (const auto& call : m.tool_calls) {
          blocks.emplace_back(
              aw::ToolUseBlock{.id = call.id, .name = tool_name_to_wire(call.name), .input = call.arguments});
        }
        break;
      case ChatRole::tool:
        blocks.emplace_back(tool_result_block(m));
        break;
    }
    // A message with nothing to send is dropped before roles are compared, so the messages on
    // either side of it can still be joined.
    if (blocks.empty()) continue;
    if (!out.empty() && out.back().role == role) {
      for (auto& b : blocks) out.back().content.push_back(std::move(b));
    } else {
      out.push_back(aw::Message{.role = std::move(role), .content = std::move(blocks)});
    }
  }

  // Puts a cache breakpoint on the last block but one of the whole conversation, which leaves the
  // newest block outside the marked prefix. With messages of 1, 2 and 1 blocks, total is 4 and
  // target 2; the first message lowers target to 1, which picks the second block of the second
  // message. A conversation of a single block gets no breakpoint.
  std::size_t total = 0;
  for (const auto& m : out) total += m.content.size();
  if (total >= 2) {
    std::size_t target = total - 2;
    for (auto& m : out) {
      if (target < m.content.size()) {
        // The generic lambda compiles only while each block type has a cache_control member, so a
        // new alternative must have one too.
        std::visit([](auto& block) { block.cache_control = aw::CacheControl{}; }, m.content[target]);
        break;
      }
      target -= m.content.size();
    }
  }
  return out;
}

// The limit is only a request to the model here; anthropic_read_search enforces it on what comes
// back.
std::string search_prompt(std::string_view query, std::size_t max_results) {
  return "Search the web for: " + std::string(query) + "\n\nReturn up to " + std::to_string(max_results) +
         " results from the search, each with its title, url and one sentence from or about the page. Do not "
         "answer the question yourself; only report what the search found.";
}

// Keeps the low 32 bits and drops the rest without an error: 4294967297 becomes 1.
std::uint32_t low32(std::uint64_t n) { return static_cast<std::uint32_t>(n); }

}  // namespace

// ---- Request ----

Json anthropic_request_body(const AnthropicConfig& config, std::string_view system, Messages messages, Tools tools,
                            bool stream) {
  // The system text carries a breakpoint of its own. Together with the ones on the last tool and
  // in the conversation, a request has at most three.
  aw::RequestBody body{
      .model = config.model,
      .max_tokens = config.max_output_tokens.value_or(kAnthropicDefaultMaxTokens),
      .system = {aw::TextBlock{.text = std::string(system), .cache_control = aw::CacheControl{}}},
      .messages = wire_messages(messages),
      .tools = {},
      .stream = stream,
  };
  for (const ToolDef& t : tools) {
    body.tools.push_back(
        aw::Tool{.name = tool_name_to_wire(t.name), .description = t.description, .input_schema = t.parameters});
  }
  // One mark on the last tool covers the whole list before it, so tools in a changed order make a
  // different prefix. The check is needed because back() on an empty vector is undefined.
  if (!body.tools.empty()) body.tools.back().cache_control = aw::CacheControl{};
  return rec::write_value(body);
}

// Asks for a search as a conversation of one user message, with the search tool as the only tool;
// neither a system text nor the chat's history goes along.
Json anthropic_search_body(const AnthropicConfig& config, std::string_view query, std::size_t max_results) {
  aw::SearchBody body{.model = config.model,
                      .messages = {aw::SearchMessage{.content = search_prompt(query, max_results)}},
                      .tools = {aw::SearchTool{}}};
  return rec::write_value(body);
}

// ---- Replies ----

Usage anthropic_usage(const Json* usage, std::optional<std::uint64_t> output_tokens) {
  // Without both an input and an output count the usage is returned blank, not half filled, and
  // measured is not set.
  const auto input = json_unsigned(json_member(usage, "input_tokens"));
  if (!input) return Usage{};
  // A count handed in wins over the one inside usage. A stream needs this: its usage object comes
  // from the opening event, while the later output count arrives separately.
  const auto output = output_tokens ? output_tokens : json_unsigned(json_member(usage, "output_tokens"));
  if (!output) return Usage{};
  const std::uint32_t cache_read = low32(json_unsigned(json_member(usage, "cache_read_input_tokens")).value_or(0));
  const std::uint32_t cache_creation =
      low32(json_unsigned(json_member(usage, "cache_creation_input_tokens")).value_or(0));
  Usage u;
  // The input count leaves out cached tokens, so both cache counts are added to get the full
  // prompt. With 100 input, 2000 read from the cache and 300 written to it, prompt_tokens is 2400,
  // cached_tokens 2000 and cache_write_tokens 300.
  u.prompt_tokens = low32(*input) + cache_read + cache_creation;  // wraps at 2^32
  u.completion_tokens = low32(*output);
  u.cached_tokens = cache_read;
  u.cache_write_tokens = cache_creation;
  u.measured = true;
  return u;
}

// Joins the text blocks with nothing between them and collects the tool calls in order; blocks of
// other types are skipped. A reply without a content array is no error and gives an empty text.
std::expected<ModelReply, ModelError> anthropic_read_reply(const Json& reply) {
  ModelReply out;
  if (const Json* content = json_member(&reply, "content"); content != nullptr && content->is_array()) {
    for (const Json& block : *content) {
      const std::string type = json_string_or(json_member(&block, "type"));
      if (type == "text") {
        out.text += json_string_or(json_member(&block, "text"));
      } else if (type == "tool_use") {
        // A call without an input gets an empty object, so its arguments are never null for want
        // of the key.
        const Json* input = json_member(&block, "input");
        out.tool_calls.push_back(ToolCall{json_string_or(json_member(&block, "id"), "call_0"),
                                          tool_name_from_wire(json_string_or(json_member(&block, "name"))),
                                          input != nullptr ? *input : Json::object()});
      }
    }
  }
  // A reply cut off at the cap may hold a call with incomplete arguments, so the whole reply is
  // refused rather than run such a call. Text cut off without any call is still returned.
  if (json_string_or(json_member(&reply, "stop_reason")) == "max_tokens" && !out.tool_calls.empty()) {
    return std::unexpected(malformed_error(std::string(kProvider), "the reply hit the output cap inside a tool call"));
  }
  out.usage = anthropic_usage(json_member(&reply, "usage"));
  return out;
}

// Works in two passes over the same blocks: the first collects the pages found, the second fills
// in snippets from the citations in the model's text. The hits must all be known before a citation
// can be matched to one by its url.
std::vector<WebHit> anthropic_read_search(const Json& reply, std::size_t max_results) {
  std::vector<WebHit> hits;
  const Json* content = json_member(&reply, "content");
  if (content == nullptr || !content->is_array()) return hits;
  for (const Json& block : *content) {
    if (json_string_or(json_member(&block, "type")) != "web_search_tool_result") continue;
    const Json* results = json_member(&block, "content");
    // A result block whose content is not an array holds no pages and is passed over.
    if (results == nullptr || !results->is_array()) continue;
    for (const Json& item : *results) {
      const std::string* url = json_string(json_member(&item, "url"));
      if (url == nullptr || url->empty()) continue;
      // A page listed twice keeps its first place and title.
      if (std::ranges::any_of(hits, [&](const WebHit& h) { return h.url == *url; })) continue;
      hits.push_back(WebHit{.title = json_string_or(json_member(&item, "title")), .url = *url, .snippet = {}});
    }
  }
  for (const Json& block : *content) {
    const Json* citations = json_member(&block, "citations");
    if (citations == nullptr || !citations->is_array()) continue;
    for (const Json& citation : *citations) {
      const std::string* url = json_string(json_member(&citation, "url"));
      const std::string* cited = json_string(json_member(&citation, "cited_text"));
      if (url == nullptr || cited == nullptr) continue;
      // The first cited text that is not blank stays as the snippet. Once it is set, the hit no
      // longer matches and later citations of that url are ignored. A citation of a page that is
      // not among the hits adds nothing.
      auto hit = std::ranges::find_if(hits, [&](const WebHit& h) { return h.url == *url && h.snippet.empty(); });
      if (hit != hits.end()) hit->snippet = std::string(trim_unicode_whitespace(*cited));
    }
  }
  // Cut only at the end, so the earliest hits are the ones kept, with their snippets.
  if (hits.size() > max_results) hits.resize(max_results);
  return hits;
}

// ---- Streamed replies ----

std::expected<void, ModelError> anthropic_stream_line(AnthropicStreamState& state, const TextSink& sink,
                                                      std::string_view line) {
  // Called for each line of the stream, with the same state throughout. A line without a data
  // event changes nothing, and so does an event of a type not handled below; an error returned
  // here is passed on by the caller in place of a reply.
  auto parsed = QIV_TRY(sse_data_event(line));
  if (!parsed) return {};
  const Json& event = *parsed;
  const std::string* type = json_string(json_member(&event, "type"));
  if (type == nullptr) return {};

  if (*type == "message_start") {
    // Kept whole until the stream ends, because the input and cache counts are read from it then.
    const Json* usage = json_at(event, {"message", "usage"});
    state.usage = usage != nullptr ? *usage : Json();
  } else if (*type == "content_block_start") {
    // Only tool calls are opened here, since text is taken from its deltas. The index is the
    // block's place in the whole reply, not among the calls: with text as block 0, the first call
    // is stored with index 1.
    const Json* block = json_member(&event, "content_block");
    if (json_string_or(json_member(block, "type")) == "tool_use") {
      state.pending.push_back(PendingToolCall{
          .id = json_string_or(json_member(block, "id"), "call_0"),
          .name = json_string_or(json_member(block, "name")),
          .index = json_unsigned(json_member(&event, "index")).value_or(0),
          .arguments = {},
      });
    }
  } else if (*type == "content_block_delta") {
    const Json* delta = json_member(&event, "delta");
    const std::string delta_type = json_string_or(json_member(delta, "type"));
    if (delta_type == "text_delta") {
      const std::string* text = json_string(json_member(delta, "text"));
      if (text != nullptr && !text->empty()) {
        // Counted before it is kept, so when the count fails the piece reaches neither the state
        // nor the sink. Text and tool arguments share this one counter.
        QIV_TRY(count_collected(state.collected_bytes, text->size()));
        state.text += *text;
        if (sink) sink(*text);
      }
    } else if (delta_type == "input_json_delta") {
      const std::uint64_t index = json_unsigned(json_member(&event, "index")).value_or(0);
      // Finds the call by the block index stored at its start. Fragments of a block that was not
      // opened as a tool call are dropped.
      auto call = std::ranges::find_if(state.pending, [&](const PendingToolCall& p) { return p.index == index; });
      if (call != state.pending.end()) {
        const std::string fragment = json_string_or(json_member(delta, "partial_json"));
        QIV_TRY(count_collected(state.collected_bytes, fragment.size()));
        // A fragment is seldom valid JSON by itself, so the pieces are joined as text here and
        // left to finish_tool_calls.
        call->arguments += fragment;
      }
    }
  } else if (*type == "message_delta") {
    // Replaces the earlier count instead of adding to it, so the last one sent is used; an event
    // without a count leaves it alone.
    if (auto n = json_unsigned(json_at(event, {"usage", "output_tokens"}))) state.output_tokens = n;
  } else if (*type == "error") {
    const Json* error = json_member(&event, "error");
    std::string message = json_string_or(json_member(error, "message"), "stream error");
    const std::string error_type = json_string_or(json_member(error, "type"));
    // The HTTP status was already a success when the stream began, so a failure on the way can be
    // told apart only by its type. These three become an overloaded error, the others a plain
    // provider error.
    if (error_type == "api_error" || error_type == "overloaded_error" || error_type == "rate_limit_error") {
      return std::unexpected(overloaded_error(std::string(kProvider), std::move(message)));
    }
    return std::unexpected(provider_error(std::string(kProvider), std::move(message)));
  }
  return {};
}

// Called once the stream has been read without an error, and uses up the state. If the gathered
// calls cannot be finished, the text is not returned either.
std::expected<ModelReply, ModelError> anthropic_finish_stream(AnthropicStreamState state) {
  ModelReply reply;
  reply.tool_calls = QIV_TRY(finish_tool_calls(kProvider, state.pending, EmptyCallId::keep));
  // If the opening event said 1 output token and a later one 57, completion_tokens is 57.
  reply.usage = anthropic_usage(&state.usage, state.output_tokens);
  reply.text = std::move(state.text);
  return reply;
}

// ---- The client ----

std::expected<std::unique_ptr<AnthropicClient>, ModelError> AnthropicClient::from_env(std::string model,
                                                                                      const Environment& env,
                                                                                      const SavedKeyLookup& saved_key) {
  // A key must be found now even if it is a saved one, so a client is not made when there is none
  // to use.
  auto key = api_key_lookup(env, "ANTHROPIC_API_KEY", saved_key);
  if (!key) return std::unexpected(missing_api_key("ANTHROPIC_API_KEY"));
  AnthropicConfig config;
  config.model = std::move(model);
  // A key from the environment is fixed for the client's life. For a saved key only a reader is
  // stored and the value just found is dropped, as send asks for the key again at each request.
  if (api_key_in_environment(env, "ANTHROPIC_API_KEY")) {
    config.api_key = std::move(*key);
  } else {
    config.saved_key = saved_key_reader("ANTHROPIC_API_KEY", saved_key);
  }
  const auto settings = ModelHttpSettings::from_env(env);
  config.max_output_tokens = settings.max_output_tokens;
  config.timeouts = HttpTimeouts::from(settings);
  if (auto base = env.text("ANTHROPIC_BASE_URL")) config.base_url = std::move(*base);
  return std::make_unique<AnthropicClient>(std::move(config));
}

std::expected<http::StreamedResponse, ModelError> AnthropicClient::send(const Json& body, bool streamed,
                                                                        std::stop_token stop) const {
  // Fetched and checked before a connection is opened, so a missing or malformed key fails without
  // any request being sent.
  const std::string key = QIV_TRY(key_for_request(config_.saved_key, config_.api_key));
  QIV_TRY(check_api_key(key, "the Anthropic API key (ANTHROPIC_API_KEY)"));
  http::Headers headers;
  headers.add("x-api-key", key);
  headers.add("anthropic-version", std::string(kAnthropicVersion));
  auto response = QIV_TRY(open_model_request(messages_url(), std::move(headers), print_json(body), config_.timeouts,
                                             streamed, std::move(stop)));
  // Callers therefore only ever get a successful response; the error is made here, while the
  // response that explains it is still at hand.
  if (!is_success(response.status())) {
    return std::unexpected(response_error(kProvider, config_.model, response, ErrorMessageRule::anthropic));
  }
  return response;
}

namespace {

ServiceAddress anthropic_service(const AnthropicConfig& config) { return service_at("Anthropic", config.base_url); }

}  // namespace

// The lambda is called on the spot so that QIV_TRY leaves the lambda and not ask; in this way
// failures of the request, the body and the reply all pass through naming_host and
// said_when_unanswered.
ReplyResult AnthropicClient::ask(std::string_view system, Messages messages, Tools tools, std::stop_token stop) const {
  return said_when_unanswered(naming_host([&]() -> ReplyResult {
    auto response = QIV_TRY(send(anthropic_request_body(config_, system, messages, tools, false), false, stop));
    const Json reply = QIV_TRY(read_json_body(response));
    return anthropic_read_reply(reply);
  }(), messages_url()), anthropic_service(config_));
}

ReplyResult AnthropicClient::ask_streamed(std::string_view system, Messages messages, Tools tools, const TextSink& sink,
                                          std::stop_token stop) const {
  return said_when_unanswered(naming_host([&]() -> ReplyResult {
    // The two true arguments belong together: the first makes the body ask for a stream, the
    // second has the response opened as one.
    auto response = QIV_TRY(send(anthropic_request_body(config_, system, messages, tools, true), true, stop));
    AnthropicStreamState state;
    // Text goes to the sink as it arrives and is not taken back, so a stream that fails midway
    // returns an error after the sink has already seen part of the answer.
    QIV_TRY(
        read_stream_lines(response, [&](std::string_view line) { return anthropic_stream_line(state, sink, line); }));
    return anthropic_finish_stream(std::move(state));
  }(), messages_url()), anthropic_service(config_));
}

SearchResult AnthropicClient::web_search(std::string_view query, std::size_t max_results, std::stop_token stop) const {
  return naming_host([&]() -> SearchResult {
    auto response = QIV_TRY(send(anthropic_search_body(config_, query, max_results), false, stop));
    const Json reply = QIV_TRY(read_json_body(response));
    // The optional is set even when nothing was found; the list inside is then empty.
    return std::optional<std::vector<WebHit>>(anthropic_read_search(reply, max_results));
  }(), messages_url());
}

// The factory keeps the function and runs it later, so env, captured by reference, must outlive
// it, while saved_key is moved in. Each call makes a new client and looks for the key again;
// without a model the client gets an empty model name.
void register_anthropic_back_end(ProviderFactory& factory, const Environment& env, SavedKeyLookup saved_key) {
  factory.register_back_end(
      BackEnd::anthropic,
      [&env, saved_key = std::move(saved_key)](const std::optional<std::string>& model) -> ClientResult {
        auto client = QIV_TRY(AnthropicClient::from_env(model.value_or(""), env, saved_key));
        return std::unique_ptr<ModelClient>(std::move(client));
      });
}

}  // namespace qiv::model
