#include "qiv/core/log_filter.hpp"

#include <algorithm>
#include <cstdlib>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::log {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"off", Level::off},   {"error", Level::error}, {"warn", Level::warn},
      {"info", Level::info}, {"debug", Level::debug}, {"trace", Level::trace}};
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return kLevels[text[0] - '0'].second;
  for (const auto& [name, level] : kLevels) {
    if (ascii_iequals(text, name)) return level;
  }
  return std::nullopt;
}

bool plain_name(std::string_view text) {
  return !text.empty() && text.find_first_of("[]{}=,") == std::string_view::npos;
}

// `span`, `span{field}`, `span{field=value}` or `{field=value}`.
bool span_filter(std::string_view text) {
  const auto brace = text.find('{');
  if (brace == std::string_view::npos) return plain_name(text);
  if (text.back() != '}') return false;
  const std::string_view span = text.substr(0, brace);
  if (!span.empty() && !plain_name(span)) return false;
  const std::string_view field = text.substr(brace + 1, text.size() - brace - 2);
  const auto eq = field.find('=');
  if (!plain_name(field.substr(0, eq))) return false;
  return eq == std::string_view::npos || field.substr(eq + 1).find_first_of("[]{}") == std::string_view::npos;
}

bool target_matches(std::string_view pattern, std::string_view target) {
  if (!target.starts_with(pattern)) return false;
  return target.size() == pattern.size() || target.substr(pattern.size()).starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;

    std::string_view target = part;
    std::optional<Level> level = Level::trace;
    bool spans = false;
    if (const auto open = part.find('['); open != std::string_view::npos) {
      const auto close = part.find(']', open);
      if (close == std::string_view::npos || !span_filter(part.substr(open + 1, close - open - 1))) return std::nullopt;
      target = part.substr(0, open);
      spans = true;
      const std::string_view rest = part.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != '=') return std::nullopt;
        level = parse_level(trim(rest.substr(1)));
      }
    } else if (const auto eq = part.find('='); eq != std::string_view::npos) {
      target = trim(part.substr(0, eq));
      level = parse_level(trim(part.substr(eq + 1)));
    } else if (const auto bare = parse_level(part)) {
      filter.base_ = *bare;
      continue;
    }
    if (!level || (!spans && !plain_name(target)) || (spans && !target.empty() && !plain_name(target))) {
      return std::nullopt;
    }
    if (!spans) filter.directives_.push_back({std::string(target), *level});
  }
  return filter;
}

Filter Filter::from_env() {
  const char* value = std::getenv("QIV_LOG");
  if (!value || !utf8::is_valid(value)) return Filter();
  return parse(value).value_or(Filter());
}

Level Filter::level_for(std::string_view target) const {
  Level level = base_;
  std::size_t best = 0;
  bool found = false;
  for (const auto& d : directives_) {
    if (target_matches(d.target, target) && (!found || d.target.size() >= best)) {
      level = d.level;
      best = d.target.size();
      found = true;
    }
  }
  return level;
}

}  // namespace qiv::log
