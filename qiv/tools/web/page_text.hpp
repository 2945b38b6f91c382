// A fetched page as an agent reads it: its title, its readable text as short
// lines (headings marked "#", list items "- ") and its links with absolute
// addresses. One forward scan with a fixed vocabulary of elements: scripts,
// styles and page furniture (navigation, headers, footers, forms, asides)
// are skipped, the page's main or article element is preferred when it
// marks one, and nothing fails.
//
//   PageText page = html_to_text(html, &base);   // base: the page's own address
//   page.links[0].url;                            // resolved against base
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/tools/web/url.hpp"

namespace qiv::tools::web {

struct Link {
  std::string text;  // never empty
  std::string url;   // an absolute http or https address, serialised

  // {"text", "url"}.
  Json to_json() const;
};

struct PageText {
  std::string title;
  std::string text;  // lines joined by "\n"; none empty, "-" alone or only "#"
  std::vector<Link> links;  // in the order they close; no url twice
};

// Relative link targets are resolved against `base`; without one only
// absolute targets give links.
PageText html_to_text(std::string_view html, const Url* base);

}  // namespace qiv::tools::web
