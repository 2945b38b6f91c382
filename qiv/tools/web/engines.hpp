// Search engines of web.search and the hit record they return.
//
// Two built-in engines need no key: a result-page engine reads a search
// engine's ordinary HTML result page by fixed markers (the instance named
// "brave"), and an encyclopedia engine asks an encyclopedia's search API
// ("wikipedia"). Their addresses are settings (WebSettings), so tests point
// them at loopback fixtures. Every failure is a ToolError of kind Tool whose
// message starts with the engine's name; a page or answer of another shape
// gives no hits, not an error. Answers are read up to 4 MiB.
//
//   ResultPageEngine brave = ResultPageEngine::brave(settings, client);
//   auto hits = brave.search("rust async", 5, stop);
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/runtime/engine/errors.hpp"
#include "qiv/tools/limits.hpp"
#include "qiv/tools/web/client.hpp"

namespace qiv::tools::web {

// One search result; JSON {"title", "url", "snippet"}.
struct Hit {
  std::string title;
  std::string url;
  std::string snippet;
  Json to_json() const;
  friend bool operator==(const Hit&, const Hit&) = default;
};

class SearchEngine {
 public:
  virtual ~SearchEngine() = default;
  virtual std::string name() const = 0;
  // At most `limit` hits, in the engine's order (possibly none); blocking,
  // returns promptly after a stop.
  [[nodiscard]] virtual std::expected<std::vector<Hit>, runtime::ToolError> search(std::string_view query,
                                                                                   std::size_t limit,
                                                                                   std::stop_token stop) const = 0;
};

using SharedEngine = std::shared_ptr<const SearchEngine>;

// Where the built-in engines send their requests.
struct WebSettings {
  std::string result_page = "https://search.brave.com/search";
  std::string result_page_domain = "brave.com";  // links into it are not hits
  std::string encyclopedia_api = "https://en.wikipedia.org/w/api.php";
  std::string article_prefix = "https://en.wikipedia.org/wiki/";
  std::string contact = "https://qiv-desktop.invalid/contact";
};

class ResultPageEngine final : public SearchEngine {
 public:
  using Parser = std::function<std::vector<Hit>(std::string_view page)>;
  ResultPageEngine(std::string name, std::string url, std::string query_key,
                   std::vector<std::pair<std::string, std::string>> extra_params, Parser parser,
                   SharedWebClient client);
  // "brave": the result page of the settings, q and source=web.
  static std::shared_ptr<const ResultPageEngine> brave(const WebSettings& settings, SharedWebClient client);

  std::string name() const override { return name_; }
  [[nodiscard]] std::expected<std::vector<Hit>, runtime::ToolError> search(std::string_view query, std::size_t limit,
                                                                           std::stop_token stop) const override;

 private:
  std::string name_;
  std::string url_;
  std::string query_key_;
  std::vector<std::pair<std::string, std::string>> extra_params_;
  Parser parser_;
  SharedWebClient client_;
};

class EncyclopediaEngine final : public SearchEngine {
 public:
  EncyclopediaEngine(WebSettings settings, SharedWebClient client)
      : settings_(std::move(settings)), client_(std::move(client)) {}
  std::string name() const override { return "wikipedia"; }
  [[nodiscard]] std::expected<std::vector<Hit>, runtime::ToolError> search(std::string_view query, std::size_t limit,
                                                                           std::stop_token stop) const override;

 private:
  WebSettings settings_;
  SharedWebClient client_;
};

// The hits of a result page in page order: blocks after each
// data-type="web", the first outside http link of each, its title and
// content markers; `own_domain` is the search engine's own.
std::vector<Hit> search_results_parse(std::string_view page, std::string_view own_domain);
// The text between the first ">" at or after the marker and the next
// "</div>", or none.
std::optional<std::string_view> div_text_after(std::string_view block, std::string_view marker);
// One item of the encyclopedia's result array as a hit, or none.
std::optional<Hit> encyclopedia_hit(const Json& item, std::string_view article_prefix);

}  // namespace qiv::tools::web
