/*
 * Turns a conversation into a chat completions request, sends it, and turns the whole or streamed
 * answer into a ModelReply. The structs in openai_wire give the request its shape, and their forms
 * in qiv::rec give the JSON names and say what is left out. Both kinds of ask build a body and
 * pass it to send, which adds the key and refuses a failing status. A whole reply is read in one
 * go; a streamed one is gathered line by line in an OpenAiStreamState and becomes a reply when the
 * stream has ended. Errors travel back as ModelError, and the outermost step words them for the
 * person.
 */
#include "qiv/model/backends/openai.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <variant>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/record.hpp"
#include "qiv/model/backends/retry.hpp"

// ---- The request's JSON forms ----

namespace qiv::model::openai_wire {

// Holds no "type" member of its own: the union ContentPart writes that beside the text.
struct TextPart {
  std::string text;
};
// The API nests the address in an object, {"image_url":{"url":"..."}}, which is why one string has
// a struct to itself.
struct ImageUrl {
  std::string url;
};
struct ImagePart {
  ImageUrl image_url;
};
// Deriving from std::variant gives the union a type of its own, on which UnionForm can be
// specialized. The inherited constructors let a TextPart or ImagePart turn into a ContentPart
// without a cast.
struct ContentPart : std::variant<TextPart, ImagePart> {
  using variant::variant;
};

// The API wants the arguments as a string holding JSON, not as an object: {"path":"a"} goes out as
// "{\"path\":\"a\"}".
struct FunctionCall {
  std::string name;
  std::string arguments;  // compact JSON text
};
// The id is what a later ToolMessage repeats to say which call it answers.
struct CallObject {
  std::string id;
  std::string type = "function";
  FunctionCall function;
};

struct SystemMessage {
  std::string content;
};
// The content is a Json because the API takes two shapes: a plain string, or an array of parts
// when there are pictures.
struct UserMessage {
  Json content;  // the text, or content parts
};
struct AssistantMessage {
  Json content;  // the text, or null beside tool calls
  // When empty, the member is left out of the JSON altogether.
  std::vector<CallObject> tool_calls{};
};
struct ToolMessage {
  std::string tool_call_id;
  std::string content;
};
// Whichever alternative is held decides the "role" written, so a message cannot carry a role that
// disagrees with its fields.
struct Message : std::variant<SystemMessage, UserMessage, AssistantMessage, ToolMessage> {
  using variant::variant;
};

struct Function {
  std::string name;
  std::string description;
  Json parameters;
};
struct Tool {
  std::string type = "function";
  Function function;
};

// By default a streamed answer reports no token counts; this asks the service to send them in a
// chunk near the end.
struct StreamOptions {
  bool include_usage = true;
};

struct RequestBody {
  std::string model;
  std::vector<Message> messages;
  std::vector<Tool> tools;
  // The temperature is the same for each request and finite, which the writing of the body relies
  // on.
  double temperature = 0.1;
  // Without a value the member is omitted and the service applies its own limit.
  std::optional<std::uint32_t> max_tokens{};
  bool stream = false;
  // Set for streamed requests alone, since the API accepts these options just together with
  // "stream": true.
  std::optional<StreamOptions> stream_options{};
};

}  // namespace qiv::model::openai_wire

namespace qiv::rec {

namespace ow = qiv::model::openai_wire;

// These forms are write_only because the structs serve requests; replies are picked apart member
// by member with json_member, which lets them lack members or carry unknown ones.
template <>
struct Form<ow::TextPart> {
  static constexpr std::string_view name = "TextPart";
  static constexpr bool write_only = true;
  static constexpr auto fields = Table{required("text", &ow::TextPart::text)};
};
template <>
struct Form<ow::ImageUrl> {
  static constexpr std::string_view name = "ImageUrl";
  static constexpr bool write_only = true;
  static constexpr auto fields = Table{required("url", &ow::ImageUrl::url)};
};
template <>
struct Form<ow::ImagePart> {
  static constexpr std::string_view name = "ImagePart";
  static constexpr bool write_only = true;
  static constexpr auto fields = Table{required("image_url", &ow::ImagePart::image_url)};
};
// An internal tag sits among the part's own members, so a text part reads
// {"type":"text","text":"hi"}. The tag strings must match the API's names exactly.
template <>
struct UnionForm<ow::ContentPart> {
  static constexpr std::string_view name = "ContentPart";
  static constexpr bool write_only = true;
  static constexpr Tagging tagging = internal_tag("type");
  static constexpr auto variants = Table{variant<ow::TextPart>("text"), variant<ow::ImagePart>("image_url")};
};
template <>
struct Form<ow::FunctionCall> {
  static constexpr std::string_view name = "FunctionCall";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      Table{required("name", &ow::FunctionCall::name), required("arguments", &ow::FunctionCall::arguments)};
};
template <>
struct Form<ow::CallObject> {
  static constexpr std::string_view name = "CallObject";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      Table{required("id", &ow::CallObject::id), required("type", &ow::CallObject::type),
            required("function", &ow::CallObject::function)};
};
template <>
struct Form<ow::SystemMessage> {
  static constexpr std::string_view name = "SystemMessage";
  static constexpr bool write_only = true;
  static constexpr auto fields = Table{required("content", &ow::SystemMessage::content)};
};
template <>
struct Form<ow::UserMessage> {
  static constexpr std::string_view name = "UserMessage";
  static constexpr bool write_only = true;
  static constexpr auto fields = Table{required("content", &ow::UserMessage::content)};
};
// "content" is required and so is written even when null, as it is beside tool calls. "tool_calls"
// disappears when empty, so a plain answer has just its role and content.
template <>
struct Form<ow::AssistantMessage> {
  static constexpr std::string_view name = "AssistantMessage";
  static constexpr bool write_only = true;
  static constexpr auto fields = Table{required("content", &ow::AssistantMessage::content),
                                       defaulted("tool_calls", &ow::AssistantMessage::tool_calls, omit_empty)};
};
template <>
struct Form<ow::ToolMessage> {
  static constexpr std::string_view name = "ToolMessage";
  static constexpr bool write_only = true;
  static constexpr auto fields = Table{required("tool_call_id", &ow::ToolMessage::tool_call_id),
                                       required("content", &ow::ToolMessage::content)};
};
// The tag is again internal: a system message becomes {"role":"system","content":"..."}. A new
// alternative in ow::Message needs its entry here too.
template <>
struct UnionForm<ow::Message> {
  static constexpr std::string_view name = "Message";
  static constexpr bool write_only = true;
  static constexpr Tagging tagging = internal_tag("role");
  static constexpr auto variants =
      Table{variant<ow::SystemMessage>("system"), variant<ow::UserMessage>("user"),
            variant<ow::AssistantMessage>("assistant"), variant<ow::ToolMessage>("tool")};
};
template <>
struct Form<ow::Function> {
  static constexpr std::string_view name = "Function";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      Table{required("name", &ow::Function::name), required("description", &ow::Function::description),
            required("parameters", &ow::Function::parameters)};
};
template <>
struct Form<ow::Tool> {
  static constexpr std::string_view name = "Tool";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      Table{required("type", &ow::Tool::type), required("function", &ow::Tool::function)};
};
template <>
struct Form<ow::StreamOptions> {
  static constexpr std::string_view name = "StreamOptions";
  static constexpr bool write_only = true;
  static constexpr auto fields = Table{required("include_usage", &ow::StreamOptions::include_usage)};
};
// The least a request holds is model, messages, tools and temperature. "tools" is written even
// when empty, a false "stream" is left out, and the two optional members appear when they have a
// value.
template <>
struct Form<ow::RequestBody> {
  static constexpr std::string_view name = "RequestBody";
  static constexpr bool write_only = true;
  static constexpr auto fields = Table{required("model", &ow::RequestBody::model),
                                       required("messages", &ow::RequestBody::messages),
                                       required("tools", &ow::RequestBody::tools),
                                       required("temperature", &ow::RequestBody::temperature),
                                       optional("max_tokens", &ow::RequestBody::max_tokens, omit_none),
                                       defaulted("stream", &ow::RequestBody::stream, omit_false),
                                       optional("stream_options", &ow::RequestBody::stream_options, omit_none)};
};

}  // namespace qiv::rec

namespace qiv::model {
namespace {

namespace ow = openai_wire;

// Errors of a stream itself name this provider, whatever the client's.
constexpr std::string_view kStreamProvider = "openai";

// Pictures travel inside the body as data URLs: a PNG of the single byte 'c' would give
// data:image/png;base64,Yw==. A picture without bytes gives a URL with nothing after the comma.
ow::ContentPart picture_part(const MessagePicture& picture) {
  // Both branches of the conditional below are then lvalues of the same const type, so the
  // picture's bytes are not copied to choose between them.
  static const std::vector<std::uint8_t> kNoBytes;
  return ow::ImagePart{.image_url = {.url = "data:" + picture.media_type + ";base64," +
                                            base64_encode_padded(picture.bytes ? *picture.bytes : kNoBytes)}};
}

// The text part comes first, even when the text is empty, and the pictures follow in their given
// order.
Json parts_with_pictures(std::string text, const std::vector<MessagePicture>& pictures) {
  std::vector<ow::ContentPart> parts{ow::TextPart{.text = std::move(text)}};
  for (const auto& picture : pictures) parts.push_back(picture_part(picture));
  return rec::write_value(parts);
}

// Appends one wire message for m, or two when a message that is not the user's has pictures. Tool
// names are changed to their wire form on the way.
void append_message_objects(const ChatMessage& m, std::vector<ow::Message>& out) {
  if (m.role == ChatRole::user && !m.pictures.empty()) {
    out.emplace_back(ow::UserMessage{.content = parts_with_pictures(m.content, m.pictures)});
    // The pictures are already in this message; going on would append them a second time at the
    // end.
    return;
  }
  if (m.role == ChatRole::assistant && !m.tool_calls.empty()) {
    // Beside tool calls the content is an explicit null and m.content is not written.
    ow::AssistantMessage assistant{.content = nullptr};
    for (const ToolCall& call : m.tool_calls) {
      assistant.tool_calls.push_back(ow::CallObject{
          .id = call.id, .function = {.name = tool_name_to_wire(call.name), .arguments = print_json(call.arguments)}});
    }
    out.emplace_back(std::move(assistant));
  } else {
    // Reached by messages without tool calls to write and by user messages without pictures; the
    // content goes out as a plain string.
    switch (m.role) {
      case ChatRole::system:
        out.emplace_back(ow::SystemMessage{.content = m.content});
        break;
      case ChatRole::user:
        out.emplace_back(ow::UserMessage{.content = m.content});
        break;
      case ChatRole::assistant:
        out.emplace_back(ow::AssistantMessage{.content = m.content});
        break;
      case ChatRole::tool:
        // The wire form requires the id, so a message without one sends an empty string.
        out.emplace_back(ow::ToolMessage{.tool_call_id = m.tool_call_id.value_or(""), .content = m.content});
        break;
    }
  }
  // The service takes pictures only in user messages: the pictures of any
  // other message follow it in one.
  if (!m.pictures.empty()) {
    // A tool result named files.read with one picture becomes two messages: the tool message, then
    // a user message saying "The picture from files.read:" with the picture. The order matters, as
    // the second refers back to the first.
    out.emplace_back(ow::UserMessage{
        .content = parts_with_pictures("The picture from " + m.name.value_or("the last result") + ":", m.pictures)});
  }
}


}  // namespace

// ---- Request ----

Json openai_request_body(const OpenAiConfig& config, std::string_view system, Messages messages, Tools tools,
                         bool stream) {
  // The system prompt is the first message, even when it is empty. The temperature is not named
  // here and keeps its default.
  ow::RequestBody body{.model = config.model,
                       .messages = {ow::SystemMessage{.content = std::string(system)}},
                       .tools = {},
                       .max_tokens = config.max_output_tokens,
                       .stream = stream,
                       .stream_options = stream ? std::optional<ow::StreamOptions>(ow::StreamOptions{}) : std::nullopt};
  // Appends behind the system message, so the conversation keeps its order.
  for (const ChatMessage& m : messages) append_message_objects(m, body.messages);
  for (const ToolDef& t : tools) {
    body.tools.push_back(ow::Tool{
        .function = {.name = tool_name_to_wire(t.name), .description = t.description, .parameters = t.parameters}});
  }
  // Writing fails only for a float that is not finite; the one float here is
  // the fixed temperature.
  auto written = rec::try_write_value(body);
  if (!written) qiv::fatal("the chat request body could not be written: " + written.error().message);
  return std::move(*written);
}

// ---- Replies ----

std::optional<Usage> openai_usage(const Json* usage) {
  // Both counts must be there and be unsigned integers; otherwise there is no usage at all, not a
  // half-filled one.
  const auto prompt = json_unsigned(json_member(usage, "prompt_tokens"));
  const auto completion = json_unsigned(json_member(usage, "completion_tokens"));
  // This return also guards the dereference of usage below: a count can have been found just when
  // usage was not null.
  if (!prompt || !completion) return std::nullopt;
  Usage u;
  u.prompt_tokens = static_cast<std::uint32_t>(*prompt);
  u.completion_tokens = static_cast<std::uint32_t>(*completion);
  // The cached count is optional. Services that do not report it count as having cached nothing.
  u.cached_tokens = static_cast<std::uint32_t>(
      json_unsigned(json_at(*usage, {"prompt_tokens_details", "cached_tokens"})).value_or(0));
  // Tells counts the service reported from the plain Usage{} that callers put in when there are
  // none.
  u.measured = true;
  return u;
}

std::expected<ModelReply, ModelError> openai_read_reply(std::string_view provider, const Json& reply) {
  ModelReply out;
  // Usage is read before the choices are looked at, so a reply without choices still reports what
  // it cost.
  out.usage = openai_usage(json_member(&reply, "usage")).value_or(Usage{});
  const Json* choices = json_member(&reply, "choices");
  // No choices is an empty reply, not an error. Where there are several, the first is the one
  // read.
  if (choices == nullptr || !choices->is_array() || choices->empty()) return out;
  const Json* message = json_member(&(*choices)[0], "message");
  out.text = json_string_or(json_member(message, "content"));
  const Json* calls = json_member(message, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return out;
  for (const Json& call : *calls) {
    const Json* function = json_member(&call, "function");
    const std::string wire_name = json_string_or(json_member(function, "name"));
    // Arguments arrive as text and are parsed here. If one call's text is refused, the whole reply
    // becomes that error and the calls gathered so far are dropped.
    Json arguments =
        QIV_TRY(parse_tool_arguments(provider, wire_name, json_string_or(json_member(function, "arguments"))));
    out.tool_calls.push_back(ToolCall{json_string_or(json_member(&call, "id"), "call_0"),
                                      tool_name_from_wire(wire_name), std::move(arguments)});
  }
  return out;
}

// ---- Streamed replies ----

std::expected<void, ModelError> openai_stream_chunk(OpenAiStreamState& state, const Json& chunk, const TextSink& sink) {
  // A service can fail after it has sent a successful status, and then says so in a chunk. It is
  // looked for first, so nothing else in that chunk is applied.
  if (const Json* error = json_member(&chunk, "error")) {
    return std::unexpected(
        provider_error(std::string(kStreamProvider), json_string_or(json_member(error, "message"), "stream error")));
  }
  const Json* choices = json_member(&chunk, "choices");
  const Json* delta = nullptr;
  // The chunk that carries usage has an empty "choices" array. The delta then stays null, no text
  // or calls are found, and the usage at the end is still taken.
  if (choices != nullptr && choices->is_array() && !choices->empty()) delta = json_member(&(*choices)[0], "delta");

  if (const std::string* content = json_string(json_member(delta, "content"));
      content != nullptr && !content->empty()) {
    // Counted before it is kept: when the count is refused, the text is neither stored nor handed
    // to the sink. Text, names and arguments share this one total.
    QIV_TRY(count_collected(state.collected_bytes, content->size()));
    state.text += *content;
    if (sink) sink(*content);
  }
  if (const Json* calls = json_member(delta, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const Json& fragment : *calls) {
      // A call comes in fragments that belong together by index. Two fragments of index 0 holding
      // {"pa and th":"a"} join to {"path":"a"}. A fragment without an index counts as index 0.
      const std::uint64_t index = json_unsigned(json_member(&fragment, "index")).value_or(0);
      auto call = std::ranges::find_if(state.pending, [&](const PendingToolCall& p) { return p.index == index; });
      // The first fragment of an index opens its entry, so pending is ordered by first appearance
      // and not by index.
      if (call == state.pending.end()) {
        state.pending.push_back(PendingToolCall{.id = {}, .name = {}, .index = index, .arguments = {}});
        // push_back may have moved the vector's storage, so the iterator has to be taken again.
        call = std::prev(state.pending.end());
      }
      // The id replaces what was there, while name and arguments are appended: an id repeated in
      // later fragments must not be doubled.
      if (const std::string* id = json_string(json_member(&fragment, "id"))) call->id = *id;
      const Json* function = json_member(&fragment, "function");
      if (const std::string* name = json_string(json_member(function, "name"))) {
        QIV_TRY(count_collected(state.collected_bytes, name->size()));
        call->name += *name;
      }
      if (const std::string* arguments = json_string(json_member(function, "arguments"))) {
        QIV_TRY(count_collected(state.collected_bytes, arguments->size()));
        call->arguments += *arguments;
      }
    }
  }
  // A chunk without usable counts leaves the earlier usage alone; of several usable ones the last
  // stands.
  if (auto usage = openai_usage(json_member(&chunk, "usage"))) state.usage = usage;
  return {};
}

// A line from which sse_data_event gives no chunk changes nothing; an error from it ends the
// reading.
std::expected<void, ModelError> openai_stream_line(OpenAiStreamState& state, const TextSink& sink,
                                                   std::string_view line) {
  auto chunk = QIV_TRY(sse_data_event(line));
  if (!chunk) return {};
  return openai_stream_chunk(state, *chunk, sink);
}

// To be called once the stream has ended, since the arguments are complete JSON just then. A call
// that never received an id gets one made from its index. The state is taken by value so that the
// text can be moved out of it.
std::expected<ModelReply, ModelError> openai_finish_stream(OpenAiStreamState state) {
  ModelReply reply;
  reply.tool_calls = QIV_TRY(finish_tool_calls(kStreamProvider, state.pending, EmptyCallId::from_index));
  reply.usage = state.usage.value_or(Usage{});
  reply.text = std::move(state.text);
  return reply;
}

// ---- The client ----

std::optional<std::uint32_t> openai_context_window(std::string_view model) {
  // Prefixes cover the variants of a family: GPT-4o-mini is lowered to gpt-4o-mini and gives
  // 128000. An unknown model gives no value, not a guess.
  const std::string m = ascii_lowered(model);
  if (m.starts_with("gpt-5")) return 272000;
  if (m.starts_with("gpt-4.1")) return 1000000;
  if (m.starts_with("gpt-4o") || m.starts_with("gpt-4-turbo")) return 128000;
  if (m.starts_with("o1") || m.starts_with("o3") || m.starts_with("o4")) return 200000;
  return std::nullopt;
}

// Sets what comes from the arguments and the shared HTTP settings. Other members, such as the
// provider and the context window, keep their defaults until the caller changes them.
OpenAiConfig OpenAiClient::config_for(std::string base_url, std::string model, std::string api_key,
                                      const Environment& env) {
  OpenAiConfig config;
  config.base_url = std::move(base_url);
  config.model = std::move(model);
  config.api_key = std::move(api_key);
  const auto settings = ModelHttpSettings::from_env(env);
  config.max_output_tokens = settings.max_output_tokens;
  config.timeouts = HttpTimeouts::from(settings);
  return config;
}

std::expected<std::unique_ptr<OpenAiClient>, ModelError> OpenAiClient::from_env(std::string model,
                                                                                const Environment& env,
                                                                                const SavedKeyLookup& saved_key) {
  // A key must be found now, even if it will be read anew for the requests, so that a client
  // without one is refused at once.
  auto key = api_key_lookup(env, "OPENAI_API_KEY", saved_key);
  if (!key) return std::unexpected(missing_api_key("OPENAI_API_KEY"));
  auto base = env.text("OPENAI_BASE_URL").value_or(std::string(kOpenAiDefaultBaseUrl));
  OpenAiConfig config = config_for(std::move(base), std::move(model), std::move(*key), env);
  // A key that did not come from the environment is not kept in the config. A reader takes its
  // place, and send gets the key through it when a request is made.
  if (!api_key_in_environment(env, "OPENAI_API_KEY")) {
    config.api_key.clear();
    config.saved_key = saved_key_reader("OPENAI_API_KEY", saved_key);
  }
  // Reads config.model because model itself was moved from above.
  config.context_window = openai_context_window(config.model);
  return std::make_unique<OpenAiClient>(std::move(config));
}

// OpenAI is the provider meant when none is named, so its models stand alone; others come out as
// provider:model.
std::string OpenAiClient::spec() const {
  if (config_.provider == "openai") return config_.model;
  return config_.provider + ":" + config_.model;
}

// Takes the number between "gpt-" and the next dash or dot: gpt-5.1-mini gives 5 and is true.
// gpt-4o gives "4o", which is not wholly a number, and is false. Models of other providers are
// false whatever their names.
bool OpenAiClient::is_openai_gen5() const {
  if (config_.provider != "openai") return false;
  const std::string m = ascii_lowered(config_.model);
  if (!m.starts_with("gpt-")) return false;
  // A view into m, which has to stay alive and unchanged until the number is read.
  std::string_view rest = std::string_view(m).substr(4);
  rest = rest.substr(0, rest.find_first_of("-."));
  // std::from_chars does not take a leading plus sign, so one is removed first.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return false;
  std::uint32_t major = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), major);
  // The whole piece must be digits. A number too large for 32 bits sets ec and so is false as
  // well.
  return ec == std::errc{} && end == rest.data() + rest.size() && major >= 5;
}

// Hands back a response with a success status, its body left for the caller to read as a whole or
// as a stream.
std::expected<http::StreamedResponse, ModelError> OpenAiClient::send(const Json& body, bool streamed,
                                                                     std::stop_token stop) const {
  const std::string key = QIV_TRY(key_for_request(config_.saved_key, config_.api_key));
  // Checked before the key goes into a header, so a refused key fails here and no request is
  // opened.
  QIV_TRY(check_api_key(key, "the API key of " + config_.provider));
  // A copy, as the configured headers serve each request and must not gather authorization lines.
  http::Headers headers = config_.extra_headers;
  headers.add("authorization", "Bearer " + key);
  auto response = QIV_TRY(open_model_request(chat_url(), std::move(headers), print_json(body), config_.timeouts,
                                             streamed, std::move(stop)));
  // The body of a failing response is used here for the error, so callers never mistake it for a
  // reply.
  if (!is_success(response.status())) return std::unexpected(response_failure(response));
  return response;
}

ModelError OpenAiClient::response_failure(http::StreamedResponse& response) const {
  if (config_.hide_key) return read_status_error(config_.provider, response, ErrorMessageRule::openai, config_.api_key);
  return response_error(config_.provider, config_.model, response, ErrorMessageRule::openai);
}

namespace {

// The service the client's requests go to: OpenAI or another service by its
// name, or a named endpoint (a model account's too), whose server is the
// person's to start and whose address they gave in Models.
ServiceAddress openai_service(const OpenAiConfig& config) {
  ServiceAddress service = service_at(config.service_name, config.base_url);
  // No name means a named endpoint: the provider lab is called "The endpoint `lab`", and the
  // advice points at its server and its address in Models.
  if (service.name.empty()) {
    service.name = "The endpoint `" + config.provider + "`";
    service.start = "check that its server is started and that its address in Models is right";
    service.check = "check that its server is running and that its address in Models is right";
  }
  return service;
}

}  // namespace

// The work sits in a lambda called on the spot, so that a QIV_TRY inside returns from the lambda
// alone. Its error then still passes through naming_host and said_when_unanswered, in that order.
ReplyResult OpenAiClient::ask(std::string_view system, Messages messages, Tools tools, std::stop_token stop) const {
  return said_when_unanswered(naming_host([&]() -> ReplyResult {
    auto response = QIV_TRY(send(openai_request_body(config_, system, messages, tools, false), false, stop));
    const Json reply = QIV_TRY(read_json_body(response));
    return openai_read_reply(config_.provider, reply);
  }(), chat_url()), openai_service(config_));
}

ReplyResult OpenAiClient::ask_streamed(std::string_view system, Messages messages, Tools tools, const TextSink& sink,
                                       std::stop_token stop) const {
  return said_when_unanswered(naming_host([&]() -> ReplyResult {
    auto response = QIV_TRY(send(openai_request_body(config_, system, messages, tools, true), true, stop));
    // Each ask has a state of its own, so nothing carries over from one stream to the next. It
    // must outlive the reading, as the line handler holds a reference to it.
    OpenAiStreamState state;
    QIV_TRY(read_stream_lines(response, [&](std::string_view line) { return openai_stream_line(state, sink, line); }));
    // Reached when the whole stream was read without error. Text may have gone to the sink before
    // a failure, and it is not taken back.
    return openai_finish_stream(std::move(state));
  }(), chat_url()), openai_service(config_));
}

// The factory keeps env by reference, so the environment must outlive it; saved_key is moved into
// the stored function.
void register_openai_back_end(ProviderFactory& factory, const Environment& env, SavedKeyLookup saved_key) {
  factory.register_back_end(
      BackEnd::openai,
      [&env, saved_key = std::move(saved_key)](const std::optional<std::string>& model) -> ClientResult {
        // There is no default model here: when none is given, the client is made with an empty
        // name.
        auto client = QIV_TRY(OpenAiClient::from_env(model.value_or(""), env, saved_key));
        return std::unique_ptr<ModelClient>(std::move(client));
      });
}

}  // namespace qiv::model
