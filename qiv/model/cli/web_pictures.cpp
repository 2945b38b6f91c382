/*
 * Converts between JSON and the program's own types in two directions: search results are read
 * leniently, skipping entries that do not fit, and pictures are written as base64 image blocks.
 */
#include "qiv/model/cli/web_pictures.hpp"

#include <optional>

namespace qiv::model::cli {

namespace {

std::optional<WebHit> hit_of(const Json& element) {
  if (element.is_object()) return webhit_from_json(element);
  WebHit hit;
  // The array form needs a title and a URL, with an optional snippet, all strings; other shapes
  // are dropped whole.
  if (!element.is_array() || element.size() < 2 || element.size() > 3) return std::nullopt;
  for (const auto& part : element) {
    if (!part.is_string()) return std::nullopt;
  }
  hit.title = element[0];
  hit.url = element[1];
  if (element.size() == 3) hit.snippet = element[2];
  return hit;
}

}  // namespace

std::vector<WebHit> web_hits_read(const Json& results, std::size_t limit) {
  std::vector<WebHit> hits;
  if (!results.is_array()) return hits;
  for (const auto& element : results) {
    // Counts accepted hits, so skipped entries do not use up the limit.
    if (hits.size() >= limit) break;
    auto hit = hit_of(element);
    if (!hit || !(hit->url.starts_with("http://") || hit->url.starts_with("https://"))) continue;
    hits.push_back(std::move(*hit));
  }
  return hits;
}

Json picture_blocks(const std::vector<MessagePicture>& pictures) {
  static const std::vector<std::uint8_t> kNoBytes;
  Json blocks = Json::array();
  for (const auto& picture : pictures) {
    // A picture without bytes still gets its block, with empty data, so positions match the input.
    blocks.push_back(Json{{"type", "image"},
                          {"source",
                           {{"type", "base64"},
                            {"media_type", picture.media_type},
                            {"data", base64_encode_padded(picture.bytes ? *picture.bytes : kNoBytes)}}}});
  }
  return blocks;
}

}  // namespace qiv::model::cli
