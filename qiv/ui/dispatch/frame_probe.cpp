/*
 * Decides from one guarded request whether a page allows framing. frame_probe parses the address,
 * fetches it and reads X-Frame-Options before Content-Security-Policy, so when both refuse, the
 * first names the reason. Nothing is kept between calls, and a path that finds no refusal, a
 * failed fetch included, ends in the same framable answer.
 */
#include "qiv/ui/dispatch/frame_probe.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"

namespace qiv::ui {

namespace {


std::string_view trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// True when the policy's frame-ancestors directive admits other sites than
// every one ("*"); a policy without the directive does not limit framing.
bool limits_ancestors(std::string_view policy) {
  // Each pass cuts one directive off the front; without a further ';' the rest becomes empty and
  // the loop ends. For "default-src 'self'; frame-ancestors 'none'" the second pass finds 'none',
  // so the answer is true.
  while (!policy.empty()) {
    const auto end = policy.find(';');
    const std::string_view directive = trim_ascii(policy.substr(0, end));
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
    const auto space = directive.find_first_of(" \t");
    if (!ascii_iequals(directive.substr(0, space), "frame-ancestors")) continue;
    const std::string_view sources = space == std::string_view::npos ? "" : trim_ascii(directive.substr(space));
    // The first frame-ancestors decides. One with no sources leaves an empty string here, which
    // differs from "*" and so counts as a limit.
    return sources != "*";
  }
  return false;
}

Json refused(std::string_view header, std::string_view value) {
  return Json{{"framable", false}, {"reason", std::string(header) + ": " + std::string(value)}};
}

}  // namespace

Json frame_probe(std::string_view url, const FrameProbeConfig& config, std::stop_token stop) {
  const Json framable{{"framable", true}};
  auto parsed = tools::web::parse_url(trim_unicode_whitespace(url));
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return framable;

  tools::web::WebClientConfig client;
  client.resolver = config.resolver;
  client.refuses = config.refuses;
  client.follow_redirects = false;
  client.use_proxy = false;
  client.total_timeout = config.deadline;
  client.connect_timeout = config.deadline;
  const tools::web::WebClient web(std::move(client));
  auto response = web.get(*parsed, {{"accept", "text/html,*/*"}}, std::move(stop));
  if (!response) return framable;

  const auto& headers = response->headers();
  for (const std::string_view value : headers.get_all("x-frame-options")) {
    const std::string_view kept = trim_ascii(value);
    // Other values, such as ALLOW-FROM, fall through to the policy check.
    if (ascii_iequals(kept, "deny") || ascii_iequals(kept, "sameorigin")) return refused("X-Frame-Options", kept);
  }
  for (const std::string_view value : headers.get_all("content-security-policy")) {
    if (limits_ancestors(value)) return refused("Content-Security-Policy", trim_ascii(value));
  }
  return framable;
}

}  // namespace qiv::ui
