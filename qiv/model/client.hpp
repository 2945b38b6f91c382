// The model-client interface every model back end implements, and the
// records of a model request and its answer.
//
// A ModelClient stands for one provider and one model. The turn loop, lanes,
// the web and image tools and the host hold it shared (SharedClient) and
// never look behind it. Clients are called from many threads at once: every
// operation is const, and a back end keeps its mutable state behind its own
// locks.
//
// The thirteen operations, in slot order, with what a back end that does not
// override one answers (beside them streams_text(), true):
//
//   1  enforces_permissions()      true
//   2  bind(conversation)          null: keep using this client
//   3  ask(system, messages, tools, stop)                 (every back end)
//   4  ask_streamed(system, messages, tools, sink, stop)  ask, then the whole
//                                  text to the sink once (not when empty)
//   5  web_search(query, most, stop)   none: no web search here
//   6  generates_images()          false
//   7  generate_image(prompt, stop)    none: makes no images
//   8  accepts_pictures()          false
//   9  context_window()            none
//   10 keeps_conversation()        false
//   11 label()                     "<provider> <model>"               (every back end)
//   12 spec()                      "<provider>:<model>" or the model  (every back end)
//   13 account_revision()          0
//
// ask, ask_streamed, web_search and generate_image block the calling thread
// and return promptly with cancelled_error() once `stop` is requested. The
// sink of ask_streamed is called on the asking thread, one piece at a time,
// in order, and never after the call has returned.
//
//   SharedClient client = QIV_TRY(model_client_create("mock", std::nullopt));
//   ModelReply reply = QIV_TRY(client->ask(system, messages, tools, stop));
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qiv/core/base64.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/model/error.hpp"

namespace qiv::model {

// ---- Request and answer records ----

enum class ChatRole { system, user, assistant, tool };

// A call the model asks for. Ids are chosen by the back end and come back in
// the tool_call_id of the tool message that answers the call.
struct ToolCall {
  std::string id;
  std::string name;
  Json arguments;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// Picture bytes are shared and never change: copying a message does not copy
// them.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct MessagePicture {
  std::string media_type;  // "image/png", ...
  SharedBytes bytes;
};

struct ChatMessage {
  std::string content;  // a tool message: the tool's result as text
  std::vector<ToolCall> tool_calls;  // assistant messages: the calls asked for
  std::vector<MessagePicture> pictures;
  std::optional<std::string> tool_call_id;  // tool messages: the call answered
  std::optional<std::string> name;          // tool messages: the tool's name
  ChatRole role = ChatRole::user;

  // A message of plain text.
  static ChatMessage with_text(ChatRole role, std::string content) {
    ChatMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
  }
};

// A tool as offered to a model; `parameters` is the JSON Schema of its input.
struct ToolDef {
  std::string name;
  std::string description;
  Json parameters;
  // Parameters compare by json_equal: key order does not count, 1 and 1.0
  // differ.
  friend bool operator==(const ToolDef& a, const ToolDef& b) {
    return a.name == b.name && a.description == b.description && json_equal(a.parameters, b.parameters);
  }
};

// Token counts of one reply. `measured` is true when the counters hold a
// determined count (reported by the service, or the mock's estimate).
struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  bool measured = false;
  std::uint32_t cached_tokens = 0;
  std::uint32_t cache_write_tokens = 0;

  // True when the reply carries no usage: four zero counters, not measured.
  bool empty() const {
    return prompt_tokens == 0 && completion_tokens == 0 && cached_tokens == 0 && cache_write_tokens == 0 &&
           !measured;
  }
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct ModelReply {
  std::string text;
  std::vector<ToolCall> tool_calls;
  Usage usage;
  friend bool operator==(const ModelReply&, const ModelReply&) = default;
};

struct WebHit {
  std::string title;
  std::string url;
  std::string snippet;
  friend bool operator==(const WebHit&, const WebHit&) = default;
};

struct GeneratedImage {
  std::string media_type;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const GeneratedImage&, const GeneratedImage&) = default;
};

// One result object of a provider's search reply as a hit: read as WebHit
// (title and url required, snippet defaulted), kept only when its url begins
// with "http://" or "https://". Anything else gives none, without error.
std::optional<WebHit> webhit_from_json(const Json& value);

// ---- The interface ----

class ModelClient;
using SharedClient = std::shared_ptr<const ModelClient>;

using Messages = std::span<const ChatMessage>;
using Tools = std::span<const ToolDef>;
// Receives the reply text in pieces, in order.
using TextSink = std::function<void(std::string_view piece)>;

using ReplyResult = std::expected<ModelReply, ModelError>;
// A replacement client for the conversation, or null: keep this one.
using BindResult = std::expected<SharedClient, ModelError>;
// None: this back end has no web search (not a failure).
using SearchResult = std::expected<std::optional<std::vector<WebHit>>, ModelError>;
// None: this back end makes no images (not a failure).
using ImageResult = std::expected<std::optional<GeneratedImage>, ModelError>;

class ModelClient {
 public:
  ModelClient() = default;
  ModelClient(const ModelClient&) = delete;
  ModelClient& operator=(const ModelClient&) = delete;
  virtual ~ModelClient() = default;

  // Whether every action the model asks for comes back to the host as a tool
  // call, so that an execution's permissions and approvals can hold it. A
  // back end that may act on its own (its own tools, its own sandbox)
  // answers false.
  virtual bool enforces_permissions() const { return true; }
  virtual bool streams_text() const { return true; }
  // May build a new client (through the factory); on error this client stays
  // usable.
  [[nodiscard]] virtual BindResult bind(std::string_view conversation_id) const;
  [[nodiscard]] virtual ReplyResult ask(std::string_view system, Messages messages, Tools tools,
                          std::stop_token stop) const = 0;
  [[nodiscard]] virtual ReplyResult ask_streamed(std::string_view system, Messages messages, Tools tools, const TextSink& sink,
                                   std::stop_token stop) const;
  [[nodiscard]] virtual SearchResult web_search(std::string_view query, std::size_t max_results, std::stop_token stop) const;
  virtual bool generates_images() const { return false; }
  [[nodiscard]] virtual ImageResult generate_image(std::string_view prompt, std::stop_token stop) const;
  virtual bool accepts_pictures() const { return false; }
  virtual std::optional<std::uint32_t> context_window() const { return std::nullopt; }
  virtual bool keeps_conversation() const { return false; }
  virtual std::string label() const = 0;
  virtual std::string spec() const = 0;
  virtual std::uint64_t account_revision() const { return 0; }
};

// ---- Helpers of the model layer ----

// Standard Base64 with "=" padding (qiv/core/base64.hpp).
inline std::string base64_encode_padded(std::span<const std::uint8_t> bytes) { return base64_encode(bytes); }

// Token estimates of the model layer: a quarter of the characters (Unicode
// scalar values), rounded up, computed in single precision; a result above
// 4,294,967,040 counts as 4,294,967,295.
std::uint32_t tokens_for_chars(std::uint64_t chars);
std::uint32_t text_tokens(std::string_view text);

}  // namespace qiv::model

template <>
struct qiv::rec::EnumForm<qiv::model::ChatRole> {
  static constexpr std::string_view names[] = {"system", "user", "assistant", "tool"};
};

template <>
struct qiv::rec::Form<qiv::model::ToolDef> {
  static constexpr std::string_view name = "ToolDef";
  static constexpr auto fields = Table{required("name", &qiv::model::ToolDef::name),
                                       required("description", &qiv::model::ToolDef::description),
                                       required("parameters", &qiv::model::ToolDef::parameters)};
};

template <>
struct qiv::rec::Form<qiv::model::WebHit> {
  static constexpr std::string_view name = "WebHit";
  static constexpr auto fields = Table{required("title", &qiv::model::WebHit::title),
                                       required("url", &qiv::model::WebHit::url),
                                       defaulted("snippet", &qiv::model::WebHit::snippet, always)};
};

// Compiled once, in client.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::model::ToolDef);
