/*
 * Supplies what a back end answers when it leaves an optional operation alone, plus the hit filter
 * and token estimates. An absent feature comes back as success holding an empty value, so callers
 * test the result first and its content second.
 */
#include "qiv/model/client.hpp"

#include <climits>
#include <cmath>

#include "qiv/core/record_define.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::model {

BindResult ModelClient::bind(std::string_view) const { return SharedClient{}; }

ReplyResult ModelClient::ask_streamed(std::string_view system, Messages messages, Tools tools,
                                      const TextSink& sink, std::stop_token stop) const {
  ReplyResult result = ask(system, messages, tools, std::move(stop));
  if (result && !result->text.empty()) sink(result->text);
  return result;
}

SearchResult ModelClient::web_search(std::string_view, std::size_t, std::stop_token) const {
  return std::optional<std::vector<WebHit>>{};
}

ImageResult ModelClient::generate_image(std::string_view, std::stop_token) const {
  return std::optional<GeneratedImage>{};
}

std::optional<WebHit> webhit_from_json(const Json& value) {
  auto hit = rec::read<WebHit>(value);
  if (!hit) return std::nullopt;
  if (!hit->url.starts_with("http://") && !hit->url.starts_with("https://")) return std::nullopt;
  return std::move(*hit);
}

std::uint32_t tokens_for_chars(std::uint64_t chars) {
  // Five characters give 1.25, hence 2. Counts above 2^24 may already be rounded by the conversion
  // to float.
  const float estimate = std::ceil(static_cast<float>(chars) * 0.25F);
  // The largest float below 2^32 is 4294967040; anything at or above 2^32
  // saturates.
  if (estimate >= 4294967296.0F) return UINT32_MAX;
  // Converting an out-of-range float is undefined, so the saturation test must come first.
  return static_cast<std::uint32_t>(estimate);
}

std::uint32_t text_tokens(std::string_view text) { return tokens_for_chars(utf8::char_count(text)); }

}  // namespace qiv::model

QIV_RECORD_DEFINE(qiv::model::ToolDef);
