// web.fetch: one public page read as text, with its title and links.
//
//   auto out = web_fetch(*client, Json{{"url", "https://example.org/"}}, stop);
//   // {"url", "title", "lines", "text", "links", ("truncated": true)}
//
// Only http and https addresses; this machine and private networks are
// refused before anything is sent; HTML, XHTML, plain text, JSON and XML
// are read, at most 4 MiB of body, 200,000 characters of text and 60 links.
#pragma once

#include <cstddef>
#include <stop_token>

#include "qiv/core/json.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/tools/limits.hpp"
#include "qiv/tools/web/client.hpp"

namespace qiv::tools::web {

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Safari/605.1.15";

[[nodiscard]] runtime::ToolResult web_fetch(const WebClient& client, const Json& input, std::stop_token stop);

// Line feeds, plus one when text follows the last of them.
std::size_t count_lines(std::string_view text);

}  // namespace qiv::tools::web
