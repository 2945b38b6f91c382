/*
 * Converts between the program's tool calls, pictures and keys and the forms that model services
 * use. At the end of a stream finish_tool_calls sends each collected call through
 * parse_tool_arguments and tool_name_from_wire. A key takes one of two ways: api_key_lookup tries
 * the environment before the saved key, while a reader from saved_key_reader fetches the saved key
 * at each request, and key_for_request picks between such a reader and a fixed key. The JSON
 * readers pass null along, so a chain of them needs one check at its end.
 */
#include "qiv/model/backends/wire_tools.hpp"

#include <string>
#include <utility>

#include "qiv/core/record.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/core/text.hpp"
#include "qiv/model/key_source.hpp"

namespace qiv::model {
namespace {

// One picture of the app-server back end's turn input.
struct PictureItem {
  // codex_picture_items sets only the url and relies on this default.
  std::string type = "image";
  std::string url;
};


}  // namespace
}  // namespace qiv::model

// A specialisation must stand in a namespace that encloses its template, so qiv::model is closed
// before it and opened again after. It must also come before the write_value call below that uses
// it.
template <>
struct qiv::rec::Form<qiv::model::PictureItem> {
  static constexpr std::string_view name = "PictureItem";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      Table{required("type", &qiv::model::PictureItem::type), required("url", &qiv::model::PictureItem::url)};
};

namespace qiv::model {

std::string tool_name_to_wire(std::string_view name) {
  std::string out;
  // A lower bound only: each dot makes the result one byte longer.
  out.reserve(name.size());
  for (char c : name) {
    if (c == '.') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

std::string tool_name_from_wire(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The range test comes before the look at the next character, so a single underscore at the
    // end is copied. In "a___b" the first two underscores give a dot and are skipped together; the
    // third has "b" after it and stays, which makes "a._b".
    if (name[i] == '_' && i + 1 < name.size() && name[i + 1] == '_') {
      out += '.';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

std::expected<Json, ModelError> parse_tool_arguments(std::string_view provider, std::string_view wire_name,
                                                     std::string_view text) {
  // Blank means Unicode white space of any kind: a no-break or ideographic
  // space alone is no arguments, not a malformed reply.
  if (trim_unicode_whitespace(text).empty()) return Json::object();
  // Parses the text untrimmed. The wide notion of blank holds only for text that is blank
  // throughout; an ideographic space before an object is still malformed.
  auto parsed = parse_json(text);
  if (!parsed) {
    return std::unexpected(malformed_error(
        std::string(provider),
        "arguments for `" + std::string(wire_name) + "` are not valid JSON (" + parsed.error().message + ")"));
  }
  return std::move(*parsed);
}

std::expected<std::vector<ToolCall>, ModelError> finish_tool_calls(std::string_view provider,
                                                                   std::span<const PendingToolCall> pending,
                                                                   EmptyCallId empty_id) {
  std::vector<ToolCall> calls;
  calls.reserve(pending.size());
  for (const auto& p : pending) {
    Json arguments = QIV_TRY(parse_tool_arguments(provider, p.name, p.arguments));
    std::string id = p.id;
    // The number is the index from the stream, not the position in `pending`: a first entry with
    // index 2 becomes "call_2".
    if (id.empty() && empty_id == EmptyCallId::from_index) id = "call_" + std::to_string(p.index);
    calls.push_back(ToolCall{std::move(id), tool_name_from_wire(p.name), std::move(arguments)});
  }
  return calls;
}

void codex_picture_items(std::span<const MessagePicture> pictures, Json& items) {
  // Any other value, null included, is replaced, and what it held is lost.
  if (!items.is_array()) items = Json::array();
  for (const auto& picture : pictures) {
    static const std::vector<std::uint8_t> kNoBytes;
    // A picture without bytes still gives an item, with nothing after "base64,", so items and
    // pictures stay one to one.
    const auto& bytes = picture.bytes ? *picture.bytes : kNoBytes;
    PictureItem item{.url = "data:" + picture.media_type + ";base64," + base64_encode_padded(bytes)};
    items.push_back(rec::write_value(item));
  }
}

std::optional<std::string> api_key_lookup(const Environment& env, std::string_view variable,
                                          const SavedKeyLookup& saved) {
  std::optional<std::string> key;
  if (api_key_in_environment(env, variable)) {
    key = env.text(variable);
  } else if (saved) {
    // An answer of none from `saved` is final; the registered source is asked only when no lookup
    // was passed.
    key = saved(variable);
  } else if (const auto source = model_key_source_get()) {
    key = source->key(variable);
  }
  // From here on the key is redacted wherever a text quotes it.
  if (key) hold_secret(*key);
  return key;
}

ModelError missing_api_key(std::string_view variable) {
  const std::string name(variable);
  return missing_credential(name + " (save the key in Models or set " + name + ")");
}

KeyReader saved_key_reader(std::string variable, SavedKeyLookup saved) {
  // The closure owns the name and the lookup, because it runs after this function has returned.
  // The registered source is fetched inside it, so each call sees the source of that moment.
  return [variable = std::move(variable), saved = std::move(saved)]() -> std::expected<std::string, ModelError> {
    std::optional<std::string> key;
    if (saved) {
      key = saved(variable);
    } else if (const auto source = model_key_source_get()) {
      key = source->key(variable);
    }
    if (!key) return std::unexpected(missing_api_key(variable));
    // Done at every call, since the key may have been replaced after the last request.
    hold_secret(*key);
    return std::move(*key);
  };
}

std::expected<std::string, ModelError> key_for_request(const KeyReader& reader, const std::string& fixed) {
  // A failing reader does not fall back to `fixed`; its error is the answer.
  if (reader) return reader();
  return fixed;
}

bool api_key_in_environment(const Environment& env, std::string_view variable) {
  auto value = env.text(variable);
  return value && !trim_unicode_whitespace(*value).empty();
}

bool api_key_present(const Environment& env, std::string_view variable, const SavedKeyLookup& saved) {
  if (api_key_in_environment(env, variable)) return true;
  // Tested before either lookup, so `saved` is not even called for another name.
  const bool saved_kind =
      variable == "ANTHROPIC_API_KEY" || variable == "OPENAI_API_KEY" || variable == "OPENCODE_GO_API_KEY";
  if (!saved_kind) return false;
  if (saved) return saved(variable).has_value();
  const auto source = model_key_source_get();
  return source && source->has_key(variable);
}

std::expected<void, ModelError> check_api_key(std::string_view key, std::string_view what) {
  // The length 3 is needed: built from the literal alone, the view would end before the NUL and
  // not search for it.
  if (key.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return {};
  return std::unexpected(missing_credential(std::string(what) +
                                            " holds a line break or NUL byte, which cannot be sent in a header; "
                                            "set the key without one"));
}

const Json* json_member(const Json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// The result points into `value` and is valid only while that lives unchanged. With no keys it is
// `value` itself.
const Json* json_at(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* at = &value;
  for (auto key : keys) {
    at = json_member(at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

const std::string* json_string(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::string json_string_or(const Json* value, std::string_view fallback) {
  const std::string* s = json_string(value);
  return s != nullptr ? *s : std::string(fallback);
}

std::optional<std::uint64_t> json_unsigned(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // Must come before the signed test, which holds for unsigned numbers too: a value above the
  // signed maximum would otherwise be read as a negative one.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

}  // namespace qiv::model
