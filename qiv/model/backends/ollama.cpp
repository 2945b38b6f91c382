/*
 * Talks to an Ollama server over HTTP: it turns a conversation into a chat request, posts it, and
 * reads the answer back as text, tool calls and token usage. Both ways of asking share the body
 * builder, send and read_call; a plain ask parses one document, while a streamed one feeds each
 * line into an OllamaStreamState and builds the reply once the body has ended. Failures on either
 * way pass through the same two wrappers, which add the service's wording and its address. Apart
 * from the chat, ollama_status fetches the model list, and ollama_model_notice turns its outcome
 * into advice for the person choosing a model.
 */
#include "qiv/model/backends/ollama.hpp"

#include <algorithm>
#include <utility>

#include "qiv/model/backends/line_reader.hpp"
#include "qiv/model/backends/wire_tools.hpp"

namespace qiv::model {

namespace {

constexpr std::string_view kOllamaProvider = "ollama";

// Ollama as a person is told of it when it does not answer: the local
// server, started by `ollama serve`, or, where OLLAMA_HOST names another
// computer's address, a service there as any other, which no `ollama serve`
// here would start (an address that does not parse is still taken for the
// local one's). The transport failure stays with the error, so its retries
// are judged as before.
ServiceAddress ollama_service(std::string_view base_url) {
  if (!url_host(base_url).empty() && !names_this_computer(base_url)) return service_at("Ollama", base_url);
  return ServiceAddress{.name = "Ollama",
                        .where = "here",
                        .start = "`" + std::string(kOllamaServe) + "` starts it",
                        .check = "check that `" + std::string(kOllamaServe) + "` runs and answers"};
}

std::string_view role_name(ChatRole role) {
  switch (role) {
    case ChatRole::system:
      return "system";
    case ChatRole::user:
      return "user";
    case ChatRole::assistant:
      return "assistant";
    case ChatRole::tool:
      return "tool";
  }
  // Reached only by a value outside the four roles. The switch has no default label, so a compiler
  // can warn when a role is added without a name.
  return "user";
}

// Role and content are written even when empty, whereas calls, pictures and the tool name appear
// only when present. A call's id is not sent, so a tool's result is tied to its call by
// "tool_name" alone.
Json message_object(const ChatMessage& m) {
  Json out = Json::object();
  out["role"] = role_name(m.role);
  out["content"] = m.content;
  if (!m.tool_calls.empty()) {
    Json calls = Json::array();
    for (const ToolCall& call : m.tool_calls) {
      Json function = Json::object();
      function["name"] = tool_name_to_wire(call.name);
      // The arguments go in as a JSON value, not as a string that holds JSON.
      function["arguments"] = call.arguments;
      Json object = Json::object();
      object["function"] = std::move(function);
      calls.push_back(std::move(object));
    }
    out["tool_calls"] = std::move(calls);
  }
  if (!m.pictures.empty()) {
    // Used for a picture whose bytes are null, so that "images" still gets one entry for each
    // picture, in the same order.
    static const std::vector<std::uint8_t> kNoBytes;
    Json images = Json::array();
    for (const auto& picture : m.pictures)
      images.push_back(base64_encode_padded(picture.bytes ? *picture.bytes : kNoBytes));
    out["images"] = std::move(images);
  }
  if (m.name) out["tool_name"] = tool_name_to_wire(*m.name);
  return out;
}

// One call of a reply: the name read back from the wire, the arguments by
// their JSON type.
std::expected<ToolCall, ModelError> read_call(const Json& element, std::size_t position) {
  const Json* function = json_member(&element, "function");
  const std::string wire_name = json_string_or(json_member(function, "name"));
  // Stays an empty object when the call names no arguments.
  Json arguments = Json::object();
  if (const Json* given = json_member(function, "arguments")) {
    // Arguments may arrive as text or as a value. The string "{\"a\":1}" is parsed into an object
    // with a = 1, while an object is taken as it stands; text that fails to parse fails the whole
    // reply.
    if (given->is_string()) {
      arguments = QIV_TRY(parse_tool_arguments(kOllamaProvider, wire_name, given->get_ref<const std::string&>()));
    } else {
      arguments = *given;
    }
  }
  // The id is made from the position the caller passes in, so callers must not give the same
  // position twice within one reply.
  return ToolCall{"call_" + std::to_string(position), tool_name_from_wire(wire_name), std::move(arguments)};
}

}  // namespace

std::string ollama_base_url(const Environment& env) {
  return env.text("OLLAMA_HOST").value_or(std::string(kOllamaDefaultBaseUrl));
}

// The environment is read here, once. Later asks work from the config, so a changed OLLAMA_HOST
// affects only clients made afterwards.
std::unique_ptr<OllamaClient> OllamaClient::from_env(std::string model, const Environment& env) {
  const auto settings = ModelHttpSettings::from_env(env);
  return std::make_unique<OllamaClient>(OllamaConfig{.base_url = ollama_base_url(env),
                                                     .model = std::move(model),
                                                     .max_output_tokens = settings.max_output_tokens,
                                                     .timeouts = HttpTimeouts::from(settings)});
}

Json ollama_request_body(const OllamaConfig& config, std::string_view system, Messages messages, Tools tools,
                         bool stream) {
  Json body = Json::object();
  body["model"] = config.model;
  Json list = Json::array();
  Json system_message = Json::object();
  system_message["role"] = "system";
  system_message["content"] = std::string(system);
  list.push_back(std::move(system_message));
  // The conversation follows in its given order. A system message within it is kept too, after the
  // one written above.
  for (const ChatMessage& m : messages) list.push_back(message_object(m));
  body["messages"] = std::move(list);
  Json tool_list = Json::array();
  for (const ToolDef& t : tools) {
    Json function = Json::object();
    // The name takes the same wire form here as in earlier calls and results, so the model sees
    // one spelling throughout; read_call turns it back.
    function["name"] = tool_name_to_wire(t.name);
    function["description"] = t.description;
    function["parameters"] = t.parameters;
    Json tool = Json::object();
    tool["type"] = "function";
    tool["function"] = std::move(function);
    tool_list.push_back(std::move(tool));
  }
  body["tools"] = std::move(tool_list);
  body["stream"] = stream;
  Json options = Json::object();
  options["temperature"] = 0.1;
  options["num_predict"] = config.max_output_tokens.value_or(4096);
  body["options"] = std::move(options);
  return body;
}

// The counts are taken together or not at all: a prompt count of 12 without a completion count
// gives the empty usage, not 12 and 0.
Usage ollama_usage(const Json* prompt_eval_count, const Json* eval_count) {
  const auto prompt = json_unsigned(prompt_eval_count);
  const auto completion = json_unsigned(eval_count);
  Usage usage;
  if (!prompt || !completion) return usage;
  // The cast keeps the low 32 bits, so a count of 4294967297 would be stored as 1.
  usage.prompt_tokens = static_cast<std::uint32_t>(*prompt);
  usage.completion_tokens = static_cast<std::uint32_t>(*completion);
  usage.measured = true;
  return usage;
}

std::expected<ModelReply, ModelError> ollama_read_reply(const Json& reply) {
  ModelReply out;
  const Json* message = json_member(&reply, "message");
  out.text = json_string_or(json_member(message, "content"));
  // A missing "tool_calls", or one that is not an array, means a reply without calls and is no
  // error.
  if (const Json* calls = json_member(message, "tool_calls"); calls != nullptr && calls->is_array()) {
    // The index is the call's number, so the first call becomes "call_0". One call that cannot be
    // read discards the whole reply.
    for (std::size_t i = 0; i < calls->size(); ++i) out.tool_calls.push_back(QIV_TRY(read_call((*calls)[i], i)));
  }
  out.usage = ollama_usage(json_member(&reply, "prompt_eval_count"), json_member(&reply, "eval_count"));
  return out;
}

std::expected<void, ModelError> ollama_stream_line(OllamaStreamState& state, const TextSink& sink, const Json& line) {
  // Checked before anything else, so a line that carries an error adds nothing to the state, even
  // if it also has content.
  if (const std::string* error = json_string(json_member(&line, "error"))) {
    return std::unexpected(provider_error(std::string(kOllamaProvider), *error));
  }
  const Json* message = json_member(&line, "message");
  // Empty content is passed over, so the sink is not called with nothing to show.
  if (const std::string* content = json_string(json_member(message, "content"));
      content != nullptr && !content->empty()) {
    state.text += *content;
    // The sink may be empty; the text is collected either way.
    if (sink) sink(*content);
  }
  if (const Json* calls = json_member(message, "tool_calls"); calls != nullptr && calls->is_array()) {
    // The size is read before the new call is added, so numbering runs on across lines: after two
    // calls from earlier lines, the next one is "call_2".
    for (const Json& element : *calls) state.calls.push_back(QIV_TRY(read_call(element, state.calls.size())));
  }
  // Only the boolean true counts as done. Such a line supplies the usage but does not end the
  // read, which goes on until the body ends.
  if (const Json* done = json_member(&line, "done"); done != nullptr && done->is_boolean() && done->get<bool>()) {
    const auto prompt = json_unsigned(json_member(&line, "prompt_eval_count"));
    const auto completion = json_unsigned(json_member(&line, "eval_count"));
    if (prompt && completion) state.usage = std::pair{*prompt, *completion};
  }
  return {};
}

// A response that is returned has a success status. Any other status becomes an error here, which
// lets both callers treat the body as a model reply.
std::expected<http::StreamedResponse, ModelError> OllamaClient::send(const Json& body, bool streamed,
                                                                     std::stop_token stop) const {
  auto response =
      QIV_TRY(open_model_request(chat_url(), {}, print_json(body), config_.timeouts, streamed, std::move(stop)));
  if (!is_success(response.status())) {
    return std::unexpected(response_error(kOllamaProvider, config_.model, response, ErrorMessageRule::ollama));
  }
  return response;
}

ReplyResult OllamaClient::ask(std::string_view system, Messages messages, Tools tools, std::stop_token stop) const {
  // The work sits in a lambda that is called on the spot because QIV_TRY returns from the function
  // around it. Without the lambda, a failure would leave ask directly and miss both wrappers.
  return naming_host(
      said_when_unanswered([&]() -> ReplyResult {
        // The two false flags belong together: the first asks the server for a single document,
        // the second opens the request as one that is not streamed.
        auto response = QIV_TRY(send(ollama_request_body(config_, system, messages, tools, false), false, stop));
        const Json reply = QIV_TRY(read_json_body(response));
        return ollama_read_reply(reply);
      }(),
                           ollama_service(config_.base_url)),
      chat_url());
}

ReplyResult OllamaClient::ask_streamed(std::string_view system, Messages messages, Tools tools, const TextSink& sink,
                                       std::stop_token stop) const {
  return naming_host(
      said_when_unanswered([&]() -> ReplyResult {
        auto response = QIV_TRY(send(ollama_request_body(config_, system, messages, tools, true), true, stop));
        // The state is local to this call, so asks running at the same time on one client do not
        // mix their text or calls.
        OllamaStreamState state;
        QIV_TRY(read_stream_lines(response, [&](std::string_view text) -> std::expected<void, ModelError> {
          auto line = QIV_TRY(json_line_event(text));
          // A blank line carries no event, and the read goes on.
          if (!line) return {};
          return ollama_stream_line(state, sink, *line);
        }));
        ModelReply reply;
        // Reached only when the whole body was read without error. After a failure the collected
        // text is dropped, although the sink has already received its pieces.
        reply.text = std::move(state.text);
        reply.tool_calls = std::move(state.calls);
        if (state.usage) {
          // The counts are wrapped as JSON again so that ollama_usage applies the same rules as
          // for a plain reply. They are named variables because it takes their addresses. If no
          // done line gave both counts, the usage keeps its default.
          const Json prompt = state.usage->first;
          const Json completion = state.usage->second;
          reply.usage = ollama_usage(&prompt, &completion);
        }
        return reply;
      }(),
                           ollama_service(config_.base_url)),
      chat_url());
}

std::expected<std::vector<std::string>, std::string> ollama_status(const Environment& env, std::stop_token stop,
                                                                   std::chrono::milliseconds timeout) {
  http::Request request{.method = "GET", .url = ollama_base_url(env) + "/api/tags", .headers = {}, .body = {}};
  http::Options options;
  options.connect_timeout = timeout;
  // The same limit covers both connecting and the whole exchange, so a server that accepts the
  // connection but answers slowly cannot hold the caller longer.
  options.total_timeout = timeout;
  // Four times 2^20, so at most 4194304 bytes of model list are accepted.
  options.max_body_bytes = std::size_t{4} << 20;
  auto response = http::send(request, options, std::move(stop));
  if (!response) {
    // An unusable address, a failed connection and a time-out all count as nobody answering. Other
    // transport failures keep their own message.
    if (response.error().kind == http::HttpErrorKind::InvalidUrl || http::is_connect_failure(response.error()) ||
        http::is_timeout(response.error())) {
      return std::unexpected(std::string(kOllamaNotRunning));
    }
    return std::unexpected(response.error().message);
  }
  // Whatever the status: a JSON body without a model list is no models.
  auto parsed = parse_json(response->body);
  if (!parsed) return std::unexpected(parsed.error().message);
  const Json* models = json_member(&*parsed, "models");
  std::vector<std::string> names;
  if (models == nullptr || !models->is_array()) return names;
  for (const Json& model : *models) {
    // An entry without a string at "name" is left out and does not fail the list.
    if (const std::string* name = json_string(json_member(&model, "name"))) names.push_back(*name);
  }
  std::ranges::stable_sort(names);
  return names;
}

std::optional<std::string> ollama_model_notice(const SpecParts& parts, const Environment& env, std::stop_token stop) {
  if (parts.provider != "ollama") return std::nullopt;
  const std::string model = parts.model.empty() ? std::string(kOllamaDefaultModel) : parts.model;
  const auto names = ollama_status(env, std::move(stop));
  // The error's text is the signal here, so ollama_status and this test must go on using the same
  // constant. This check has to come before the next one, which drops all other failures silently.
  if (!names && names.error() == kOllamaNotRunning) {
    return service_not_running(ollama_service(ollama_base_url(env)));
  }
  if (!names) return std::nullopt;
  // "qwen3" is looked up as "qwen3:latest" too, while "qwen3:4b" already has a tag and stays as it
  // is.
  const std::string tagged = model.find(':') == std::string::npos ? model + ":latest" : model;
  if (std::ranges::any_of(*names, [&](const std::string& name) { return name == model || name == tagged; }))
    return std::nullopt;
  return "Ollama here has no model `" + model + "`; `ollama pull " + model + "` fetches it";
}

void register_ollama_back_end(ProviderFactory& factory, const Environment& env) {
  // The lambda keeps a reference to env and reads it each time a client is made, so env must
  // outlive the registration. The default model replaces only an absent name, not an empty one.
  factory.register_back_end(BackEnd::ollama, [&env](const std::optional<std::string>& model) -> ClientResult {
    return std::unique_ptr<ModelClient>(OllamaClient::from_env(model.value_or(std::string(kOllamaDefaultModel)), env));
  });
}

}  // namespace qiv::model
