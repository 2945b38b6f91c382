/*
 * Turns HTML into a title, plain lines and a list of links in one forward scan. The title is
 * sought in the whole document, while text and links come from the region chosen by its main or
 * article tags. The scan appends still-encoded text and line marks to one buffer; a closing anchor
 * cuts its link text out of that buffer, and the last step decodes the whole and drops empty
 * lines. Decoding after the scan keeps an escaped "<" from being taken for a tag.
 */
#include "qiv/tools/web/page_text.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/tools/web/html.hpp"

namespace qiv::tools::web {

namespace {

constexpr std::array<std::string_view, 16> kSkipped = {
    "script", "style", "noscript", "template", "head", "svg", "nav", "header",
    "footer", "aside", "form", "menu", "iframe", "select", "button", "dialog",
};
constexpr std::array<std::string_view, 16> kBreaks = {
    "p", "div", "pre", "main", "table", "section", "article", "br",
    "tr", "ul", "ol", "hr", "dt", "dd", "blockquote", "figcaption",
};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

bool name_end(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '/' || c == '>';
}

std::string title_of(std::string_view html, std::string_view lowered) {
  const auto open = find_open_tag(lowered, "title");
  if (!open) return {};
  const auto end = tag_end(html, *open);
  if (!end) return {};
  const auto close = lowered.find("</title", *end + 1);
  if (close == std::string_view::npos) return {};
  return html_fragment_text(html.substr(*end + 1, close - *end - 1));
}

// Runs from the first opening tag to the last closing one, so several articles in a row are all
// kept. The end must lie after the start: in "</main><p>x</p><main>late" they are 0 and 15, so the
// whole page is used.
std::string_view region_of(std::string_view html, std::string_view lowered) {
  for (std::string_view name : {std::string_view("main"), std::string_view("article")}) {
    const auto start = find_open_tag(lowered, name);
    const auto end = lowered.rfind("</" + std::string(name));
    if (start && end != std::string_view::npos && end > *start) return html.substr(*start, end - *start);
  }
  return html;
}

// `from` is an offset into the raw buffer; it stays valid because the scan only appends there.
struct Pending {
  std::string href;
  std::size_t from = 0;
};

void end_link(std::optional<Pending>& pending, const std::string& raw, const Url* base, std::vector<Link>& links) {
  if (!pending) return;
  std::string text = collapse_whitespace(html_entity_decode(std::string_view(raw).substr(pending->from)));
  const auto target = trim_unicode_whitespace(pending->href);
  auto url = parse_url(target, base);
  // Cleared before the checks, so a rejected link is gone too and a stray second closing tag adds
  // nothing.
  pending.reset();
  if (!url || (url->scheme != "http" && url->scheme != "https") || text.empty()) return;
  std::string href = url->href();
  if (std::ranges::any_of(links, [&](const Link& l) { return l.url == href; })) return;
  links.push_back(Link{std::move(text), std::move(href)});
}

std::string finish(const std::string& raw) {
  const std::string decoded = html_entity_decode(raw);
  std::string out;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    auto lf = decoded.find('\n', start);
    if (lf == std::string::npos) lf = decoded.size();
    std::string_view line = std::string_view(decoded).substr(start, lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string collapsed = collapse_whitespace(line);
    // An empty h2 leaves "##" and an empty list item "-"; such lines are dropped, as is page text
    // that consists of nothing else.
    const bool only_hashes = !collapsed.empty() && std::ranges::all_of(collapsed, [](char c) { return c == '#'; });
    if (!collapsed.empty() && collapsed != "-" && !only_hashes) {
      if (!out.empty()) out += '\n';
      out += collapsed;
    }
    start = lf + 1;
  }
  return out;
}

}  // namespace

Json Link::to_json() const { return Json::object({{"text", text}, {"url", url}}); }

PageText html_to_text(std::string_view html, const Url* base) {
  PageText page;
  const std::string lowered_doc = ascii_lowered(html);
  page.title = title_of(html, lowered_doc);
  const std::string_view region = region_of(html, lowered_doc);
  // Offsets in this copy match the region, not the whole document, so the two lowered copies are
  // not interchangeable.
  const std::string lowered = ascii_lowered(region);

  std::string raw;
  std::optional<Pending> pending;
  std::size_t pos = 0;
  while (true) {
    const auto lt = region.find('<', pos);
    if (lt == std::string_view::npos) {
      raw.append(region.substr(pos));
      break;
    }
    raw.append(region.substr(pos, lt - pos));
    // Comments are handled before tag_end is asked, since a ">" or a quote inside one must not
    // decide where it ends.
    if (region.substr(lt).starts_with("<!--")) {
      const auto close = region.find("-->", lt);
      if (close == std::string_view::npos) break;
      pos = close + 3;
      continue;
    }
    const auto end = tag_end(region, lt);
    if (!end) break;
    const std::string_view inner = region.substr(lt + 1, *end - lt - 1);
    pos = *end + 1;
    const bool closing = !inner.empty() && inner.front() == '/';
    std::size_t n = 0;
    while (n < inner.size() && inner[n] == '/') ++n;
    std::size_t e = n;
    while (e < inner.size() && !name_end(inner[e])) ++e;
    const std::string name = ascii_lowered(inner.substr(n, e - n));
    if (name.empty()) continue;

    if (one_of(kSkipped, name)) {
      if (closing) continue;
      // The content is jumped over, not scanned, so a "<" in a script opens no tag. Without a
      // closing tag the rest of the region is dropped.
      const auto close = lowered.find("</" + name, pos);
      if (close == std::string::npos) break;
      const auto close_end = tag_end(region, close);
      if (!close_end) break;
      pos = *close_end + 1;
    } else if (one_of(kBreaks, name)) {
      raw += '\n';
    } else if (name == "li") {
      raw += closing ? "\n" : "\n- ";
    } else if (name.size() == 2 && name[0] == 'h') {
      // "hr" never gets here, because the table of breaks is tested first.
      const char level = name[1];
      if (closing) {
        if (level >= '1' && level <= '6') raw += '\n';
      } else {
        // h2 gives "##" and h9 nine marks; a second character that is no digit gives one.
        const std::size_t count = level >= '0' && level <= '9' ? static_cast<std::size_t>(level - '0') : 1;
        raw += '\n';
        raw.append(count, '#');
        raw += ' ';
      }
    } else if (name == "td" || name == "th") {
      if (!closing) raw += ' ';
    } else if (name == "a") {
      if (closing) {
        end_link(pending, raw, base, page.links);
      } else if (auto href = html_attribute(inner, "href")) {
        pending = Pending{std::move(*href), raw.size()};
      } else {
        // Without this, the closing tag of an anchor with no href would complete a link opened
        // before it.
        pending.reset();
      }
    }
  }
  page.text = finish(raw);
  return page;
}

}  // namespace qiv::tools::web
