/*
 * Turns a search query into a list of hits, either by scraping an HTML result page or by asking a
 * JSON search API. Both searches build an address, fetch it through one shared helper that gives
 * every failure the engine's name, and then parse the body. The HTML path decodes the bytes to
 * text and hands them to the engine's parser, which cuts the page into one block per result; the
 * JSON path maps each array item to a hit. Failed requests and malformed JSON are errors, while an
 * answer without recognisable results is an empty list.
 */
#include "qiv/tools/web/engines.hpp"

#include <algorithm>

#include "qiv/core/text.hpp"
#include "qiv/tools/web/fetch.hpp"
#include "qiv/tools/web/html.hpp"
#include "qiv/tools/web/text_decode.hpp"

namespace qiv::tools::web {

namespace {

// The attribute that marks where each result starts in the page; the text between two of them is
// one result's block.
constexpr std::string_view kWebBlock = "data-type=\"web\"";

// The first link of the block that leads away from the engine. Relative links are passed over, and
// so is an href with own_domain anywhere in it, even in its query. An empty own_domain is found in
// every href, so no link would be returned.
std::optional<std::string> block_link(std::string_view block, std::string_view own_domain) {
  std::size_t from = 0;
  while (true) {
    const auto at = block.find("<a ", from);
    if (at == std::string_view::npos) return std::nullopt;
    const auto close = block.find('>', at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    // The slice starts after the "<" and stops before the ">", so only this tag's own attributes
    // are searched.
    auto href = html_attribute(block.substr(at + 1, close - at - 1), "href");
    if (href && href->starts_with("http") && href->find(own_domain) == std::string::npos) return href;
    from = close + 1;
  }
}

// Sends one GET and reads its answer whole (at most the engine limit).
std::expected<std::pair<std::string, std::optional<std::string>>, runtime::ToolError> fetch_whole(
    const WebClient& client, std::string_view name, const std::string& address, model::http::Headers headers,
    std::stop_token stop) {
  const auto failed = [&](std::string text) {
    return std::unexpected(runtime::ToolError::tool(std::string(name) + ": " + std::move(text)));
  };
  auto url = parse_url(address);
  if (!url) return failed("invalid URL: " + std::string(url_error_text(url.error())));
  auto response = client.get(*url, headers, stop);
  if (!response) return failed(response.error().full_text());
  // A redirect that the client returned instead of following fails here too, as only 200 to 299
  // pass.
  if (response->status() < 200 || response->status() > 299) {
    const std::string status = status_text(response->status());
    return std::unexpected(runtime::ToolError::tool(std::string(name) + " answered " + status));
  }
  auto body = response->read_capped(kEngineBodyLimit);
  if (!body) return failed(body.error().full_text());
  // A body past the limit is refused rather than parsed in part.
  if (body->over) {
    return std::unexpected(
        runtime::ToolError::tool(std::string(name) + " sent more than " + std::to_string(kEngineBodyLimit) + " bytes"));
  }
  // Copied into its own string, since the response that holds the headers ends with this function.
  std::optional<std::string> type;
  if (auto t = response->headers().get("content-type")) type = std::string(*t);
  return std::pair{std::move(body->bytes), std::move(type)};
}

}  // namespace

Json Hit::to_json() const { return Json::object({{"title", title}, {"url", url}, {"snippet", snippet}}); }

ResultPageEngine::ResultPageEngine(std::string name, std::string url, std::string query_key,
                                   std::vector<std::pair<std::string, std::string>> extra_params, Parser parser,
                                   SharedWebClient client)
    : name_(std::move(name)),
      url_(std::move(url)),
      query_key_(std::move(query_key)),
      extra_params_(std::move(extra_params)),
      parser_(std::move(parser)),
      client_(std::move(client)) {}

std::shared_ptr<const ResultPageEngine> ResultPageEngine::brave(const WebSettings& settings, SharedWebClient client) {
  // The parser captures its own copy of the domain, so the engine doesn't depend on the settings
  // staying alive.
  return std::make_shared<const ResultPageEngine>(
      "brave", settings.result_page, "q", std::vector<std::pair<std::string, std::string>>{{"source", "web"}},
      [domain = settings.result_page_domain](std::string_view page) { return search_results_parse(page, domain); },
      std::move(client));
}

std::expected<std::vector<Hit>, runtime::ToolError> ResultPageEngine::search(std::string_view query, std::size_t limit,
                                                                             std::stop_token stop) const {
  std::vector<std::pair<std::string, std::string>> pairs{{query_key_, std::string(query)}};
  pairs.insert(pairs.end(), extra_params_.begin(), extra_params_.end());
  std::string address = url_;
  // The configured address may already have a query. With the key "q" and the query "fox", an
  // address without one gains "?q=fox&source=web", while one ending in "?x=1" gains
  // "&q=fox&source=web".
  address += address.find('?') == std::string::npos ? '?' : '&';
  address += form_urlencode(pairs);
  model::http::Headers headers{{"user-agent", std::string(kBrowserUserAgent)}, {"accept-language", "en-US,en;q=0.9"}};
  auto [bytes, type] = QIV_TRY(fetch_whole(*client_, name_, address, std::move(headers), stop));
  auto hits = parser_(decode_web_text(bytes, type));
  // The request carries no count, so the limit is applied to the parsed hits, keeping the first
  // ones in page order.
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

// The limit is sent to the server as srlimit and isn't applied again to the answer.
std::expected<std::vector<Hit>, runtime::ToolError> EncyclopediaEngine::search(std::string_view query,
                                                                               std::size_t limit,
                                                                               std::stop_token stop) const {
  const std::string address = settings_.encyclopedia_api + "?" +
                              form_urlencode({{"action", "query"},
                                              {"list", "search"},
                                              {"format", "json"},
                                              {"srsearch", std::string(query)},
                                              {"srlimit", std::to_string(limit)}});
  model::http::Headers headers{{"user-agent", "QIV/0.55.0 (" + settings_.contact + ")"}};
  auto [bytes, type] = QIV_TRY(fetch_whole(*client_, "wikipedia", address, std::move(headers), stop));
  auto value = parse_json(bytes);
  if (!value) return std::unexpected(runtime::ToolError::tool("wikipedia: " + value.error().message));
  std::vector<Hit> hits;
  const auto q = value->find("query");
  // Valid JSON of another shape gives no hits rather than an error.
  if (!value->is_object() || q == value->end() || !q->is_object()) return hits;
  const auto search = q->find("search");
  if (search == q->end() || !search->is_array()) return hits;
  for (const auto& item : *search) {
    // An item without a string title is skipped, and the rest still count.
    if (auto hit = encyclopedia_hit(item, settings_.article_prefix)) hits.push_back(std::move(*hit));
  }
  return hits;
}

// The content of the element whose opening tag holds the marker: for class="title, the block <div
// class="title big">Fox</div> gives "Fox". It stops at the first </div>, so a nested div ends it
// early. The result is a view into the block and lives only as long as the page text.
std::optional<std::string_view> div_text_after(std::string_view block, std::string_view marker) {
  const auto at = block.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto gt = block.find('>', at);
  if (gt == std::string_view::npos) return std::nullopt;
  const auto end = block.find("</div>", gt + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return block.substr(gt + 1, end - gt - 1);
}

std::vector<Hit> search_results_parse(std::string_view page, std::string_view own_domain) {
  std::vector<std::string_view> blocks;
  auto at = page.find(kWebBlock);
  while (at != std::string_view::npos) {
    // Each block starts after its marker and runs to the next one, so anything before the first
    // marker is dropped: in "A M B M C", with M the marker, the blocks are B and C.
    const std::size_t start = at + kWebBlock.size();
    const auto next = page.find(kWebBlock, start);
    blocks.push_back(page.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    at = next;
  }
  // No marker follows the last block, so it would run through the rest of the page; the cap keeps
  // most trailing markup out of it.
  if (!blocks.empty()) blocks.back() = first_chars(blocks.back(), kLastBlockBytes, TextUnit::bytes);

  std::vector<Hit> hits;
  for (auto block : blocks) {
    auto link = block_link(block, own_domain);
    if (!link) continue;
    const auto title_html = div_text_after(block, "class=\"title");
    std::string title = title_html ? html_fragment_text(*title_html) : std::string();
    const auto snippet_html = div_text_after(block, "class=\"content");
    std::string snippet = snippet_html ? html_fragment_text(*snippet_html) : std::string();
    // A hit needs a title and a link not seen before, the first of two equal links winning; a
    // missing snippet only leaves that field empty.
    if (title.empty() || std::ranges::any_of(hits, [&](const Hit& h) { return h.url == *link; })) continue;
    hits.push_back(Hit{std::move(title), std::move(*link), std::move(snippet)});
  }
  return hits;
}

std::optional<Hit> encyclopedia_hit(const Json& item, std::string_view article_prefix) {
  if (!item.is_object()) return std::nullopt;
  const auto title = item.find("title");
  if (title == item.end() || !title->is_string()) return std::nullopt;
  const std::string text = title->get<std::string>();
  std::string url(article_prefix);
  // Spaces become underscores, and a question mark is escaped because it would otherwise start the
  // query part: "Who is it?" becomes "Who_is_it%3F". Other characters are copied as they are.
  for (char c : text) {
    if (c == ' ') {
      url += '_';
    } else if (c == '?') {
      url += "%3F";
    } else {
      url += c;
    }
  }
  const auto snippet = item.find("snippet");
  // A missing or non-string snippet counts as empty, so the title alone is enough for a hit.
  const std::string raw = snippet != item.end() && snippet->is_string() ? snippet->get<std::string>() : std::string();
  return Hit{text, std::move(url), html_fragment_text(raw)};
}

}  // namespace qiv::tools::web
