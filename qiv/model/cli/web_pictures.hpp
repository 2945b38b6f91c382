// Two small JSON forms exchanged with the tools: the "results" of a web
// search run through a tool, and pictures as image content blocks.
#pragma once

#include <cstddef>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/model/client.hpp"

namespace qiv::model::cli {

// At most `limit` usable hits ({"title","url"[,"snippet"]} or [title, url
// [, snippet]], an http:// or https:// URL) of `results`; null or any
// value that is not an array gives none.
std::vector<WebHit> web_hits_read(const Json& results, std::size_t limit);

// {"type":"image","source":{"type":"base64","media_type":...,"data":...}}
// for each picture, in order.
Json picture_blocks(const std::vector<MessagePicture>& pictures);

}  // namespace qiv::model::cli
