/*
 * Turns the `url` of a tool call into page text, title and links, or into one ToolError. The order
 * of the steps matters: the address is judged before any request, status and content type before
 * the body, and the character and link limits apply to the finished text. The body is gathered
 * chunk by chunk up to a byte limit, mended to valid UTF-8, then parsed as HTML or only trimmed. A
 * step that fails ends the call with no partial result, while a body or text cut at its limit is
 * still a success, marked `truncated`.
 */
#include "qiv/tools/web/fetch.hpp"

#include <algorithm>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/tools/web/html.hpp"
#include "qiv/tools/web/page_text.hpp"

namespace qiv::tools::web {

namespace {

// A missing value, or one with a byte outside tab and 32 to 126, counts as HTML. Lowering lets the
// caller compare without regard to case.
std::string content_type_of(const model::http::Headers& headers) {
  const auto value = headers.get("content-type");
  if (!value || !std::ranges::all_of(*value, [](char c) { return c == '\t' || (c >= 32 && c <= 126); })) {
    return "text/html";
  }
  return ascii_lowered(*value);
}

}  // namespace

std::size_t count_lines(std::string_view text) {
  const auto feeds = static_cast<std::size_t>(std::ranges::count(text, '\n'));
  const auto last = text.rfind('\n');
  // For "a\nb" the last feed is at 1 and 2 < 3 adds a line; for "a\nb\n" 4 < 4 adds none.
  const bool tail = last == std::string_view::npos ? !text.empty() : last + 1 < text.size();
  return feeds + (tail ? 1 : 0);
}

runtime::ToolResult web_fetch(const WebClient& client, const Json& input, std::stop_token stop) {
  std::string raw;
  if (input.is_object()) {
    const auto it = input.find("url");
    // A missing or non-string `url` leaves `raw` empty, which then fails as a bad address.
    if (it != input.end() && it->is_string()) raw = it->get<std::string>();
  }
  const std::string trimmed(trim_unicode_whitespace(raw));
  auto url = parse_url(trimmed);
  if (!url) {
    return std::unexpected(runtime::ToolError::bad_input(
        "web.fetch", "`" + trimmed + "` is not a URL: " + std::string(url_error_text(url.error()))));
  }
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(runtime::ToolError::bad_input("web.fetch", "only http and https addresses can be read"));
  }
  if (auto refusal = host_is_private_address(*url)) return std::unexpected(runtime::ToolError::tool(*refusal));

  const std::string requested = url->href();
  model::http::Headers headers{{"user-agent", std::string(kBrowserUserAgent)},
                               {"accept", "text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.5"}};
  auto response = client.get(*url, headers, stop);
  if (!response) {
    return std::unexpected(runtime::ToolError::tool(requested + ": " + describe_http_error(response.error())));
  }
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected(runtime::ToolError::tool(requested + " answered " + status_text(response->status())));
  }
  const std::string final_url = response->url().href();
  const std::string type = content_type_of(response->headers());
  // Found anywhere in the type, so application/xhtml+xml is parsed as HTML, while other XML is
  // kept as plain text.
  const bool html = type.find("html") != std::string::npos;
  const bool readable =
      html || type.starts_with("text/") || type.find("json") != std::string::npos || type.find("xml") != std::string::npos;
  if (!readable) {
    return std::unexpected(
        runtime::ToolError::tool(final_url + " is " + type + "; web.fetch reads HTML and text pages"));
  }

  std::string body;
  bool truncated = false;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return std::unexpected(runtime::ToolError::tool(final_url + ": " + describe_http_error(chunk.error())));
    if (!*chunk) break;
    if ((*chunk)->empty()) continue;
    // Only what the limit keeps is taken in, so the buffer never grows past
    // the limit to be cut back.
    body.append(**chunk, 0, kFetchBodyLimit - body.size());
    // A body of exactly the limit is also marked, because the loop stops without asking whether
    // more follows.
    if (body.size() >= kFetchBodyLimit) {
      truncated = true;
      break;
    }
  }
  // A valid body is its own text; only an invalid one is copied to be mended.
  const std::string decoded = utf8::is_valid(body) ? std::move(body) : utf8::decode_lossy(body);
  // Frees the raw bytes of a mended body before the page text is built.
  body = std::string();

  PageText page;
  if (html) {
    page = html_to_text(decoded, &response->url());
  } else {
    page.text = std::string(trim_unicode_whitespace(decoded));
  }
  // The byte length of the first kFetchTextLimit characters, so the cut never splits one.
  const std::size_t keep = first_chars(page.text, kFetchTextLimit).size();
  if (keep < page.text.size()) {
    page.text.resize(keep);
    truncated = true;
  }
  if (page.links.size() > kFetchLinkLimit) page.links.resize(kFetchLinkLimit);

  Json links = Json::array();
  for (const auto& link : page.links) links.push_back(link.to_json());
  Json value = Json::object();
  value["url"] = final_url;
  value["title"] = page.title;
  value["lines"] = count_lines(page.text);
  value["text"] = page.text;
  value["links"] = std::move(links);
  if (truncated) value["truncated"] = true;
  return runtime::ToolOutput::of(std::move(value));
}

}  // namespace qiv::tools::web
