// Tool calls as model services see them, shared by every HTTP back end.
//
// Action names hold dots ("files.read"); model services accept none in tool
// names, so a name goes out with "__" for each "." and comes back the other
// way:
//
//   tool_name_to_wire("files.read")     == "files__read"
//   tool_name_from_wire("files__read")  == "files.read"
//
// The two are not exact inverses: a name holding "__" of its own comes back
// with a dot there, and "___" reads as "._".
//
// Streamed replies announce a call and then send its arguments in JSON
// fragments; a back end collects them as PendingToolCall values and turns
// them into ToolCall values at the end of the stream with finish_tool_calls.
//
// The lenient readers at the end are for replies of outside services, where
// a member of the wrong type counts as absent instead of failing the reply
// (record forms of our own use the strict reader of qiv/core/record.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/model/client.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::model {

// Every "." written as "__".
std::string tool_name_to_wire(std::string_view name);

// Read left to right: every pair of underscores becomes one ".".
std::string tool_name_from_wire(std::string_view name);

// The arguments of a call from their JSON text: blank text gives an empty
// object; any other text must be exactly one JSON value of any kind. When it
// is not: Malformed {provider, "arguments for `<name>` are not valid JSON
// (<the reader's error>)"}, the name as the model wrote it.
[[nodiscard]] std::expected<Json, ModelError> parse_tool_arguments(std::string_view provider, std::string_view wire_name,
                                                     std::string_view text);

// A tool call being collected from a stream.
struct PendingToolCall {
  std::string id{};         // may be empty in an OpenAI-compatible stream
  std::string name{};       // as the model wrote it, with "__"
  std::uint64_t index = 0;  // Anthropic: the content block's index; OpenAI: the call's index
  std::string arguments{};  // the concatenated JSON fragments
};

// What finish_tool_calls does with a pending call whose id is empty.
enum class EmptyCallId {
  keep,        // Anthropic: the id stays as the stream gave it
  from_index,  // OpenAI-compatible: "call_" and the call's index in decimal
};

// The calls of a finished stream, in the order of `pending`: names read back
// from the wire, arguments parsed with parse_tool_arguments. The first call
// whose arguments are not JSON fails the whole step (no call is returned).
[[nodiscard]] std::expected<std::vector<ToolCall>, ModelError> finish_tool_calls(std::string_view provider,
                                                                   std::span<const PendingToolCall> pending,
                                                                   EmptyCallId empty_id);

// Appends one {"type": "image", "url": "data:<media type>;base64,<data>"}
// item per picture, in order, to `items` (a JSON array), for the app-server
// back end's turn input.
void codex_picture_items(std::span<const MessagePicture> pictures, Json& items);

// ---- API keys ----

// The key the person saved for the provider whose key variable is named, or
// none. Left empty, the lookups below ask the registered key source
// (qiv/model/key_source.hpp) at each call; tests pass their own.
using SavedKeyLookup = std::function<std::optional<std::string>(std::string_view variable)>;

// The API key under the name of its variable ("ANTHROPIC_API_KEY"): the
// variable's value, unchanged, when it is set, valid UTF-8 and holds
// something other than white space; else the saved key (of `saved`, or of
// the registered source when `saved` is empty); else none. A key found is held as a secret
// (qiv/core/scrub.hpp), so no text the program keeps, shows or logs quotes it.
std::optional<std::string> api_key_lookup(const Environment& env, std::string_view variable,
                                          const SavedKeyLookup& saved = {});

// The failure of a client or a request without its API key, which says
// where a key is given: "missing credential: <variable> (save the key in
// Models or set <variable>)".
ModelError missing_api_key(std::string_view variable);

// A key read again for each request. A client whose key was saved rather
// than set in the environment sends the key saved at that moment: a key
// forgotten in Models goes out with no later request of any client made
// before, and such a request fails as making the client would have.
using KeyReader = std::function<std::expected<std::string, ModelError>()>;

// The saved key under its variable's name (of `saved`, or of the registered
// source when `saved` is empty), held as a secret; missing_api_key while
// none is saved.
KeyReader saved_key_reader(std::string variable, SavedKeyLookup saved = {});

// What a request sends: the reader's key when there is a reader, else `fixed`
// (a key of the environment or of the client's own).
[[nodiscard]] std::expected<std::string, ModelError> key_for_request(const KeyReader& reader,
                                                                     const std::string& fixed);

// Whether the variable holds a key: set, valid UTF-8 and more than white
// space.
bool api_key_in_environment(const Environment& env, std::string_view variable);

// Whether a key is available for the variable without handing it out: in
// the environment, else saved for the three API-key providers
// (ANTHROPIC_API_KEY, OPENAI_API_KEY, OPENCODE_GO_API_KEY); any other name
// is answered by the environment alone.
bool api_key_present(const Environment& env, std::string_view variable, const SavedKeyLookup& saved = {});

// A key is sent in a header, where a line break would start another header:
// a key holding a carriage return, line feed or NUL byte is refused before
// anything is sent, with MissingCredential naming `what` (never the key).
[[nodiscard]] std::expected<void, ModelError> check_api_key(std::string_view key, std::string_view what);

// ---- Lenient readers of outside JSON ----

// The member `key` of `value`; null when `value` is null, not an object, or
// has no such member.
const Json* json_member(const Json* value, std::string_view key);
// Follows members one key after another: json_at(reply, {"error", "message"}).
const Json* json_at(const Json& value, std::initializer_list<std::string_view> keys);
// The string, or null when the value is absent or not a string.
const std::string* json_string(const Json* value);
// The text of a string value, or `fallback` when it is absent or not a string.
std::string json_string_or(const Json* value, std::string_view fallback = {});
// A non-negative JSON integer, or none.
std::optional<std::uint64_t> json_unsigned(const Json* value);

}  // namespace qiv::model
