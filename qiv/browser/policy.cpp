/*
 * Decides whether a page's address may be shown and words the refusal when it may not.
 * page_address_refusal first asks for the public-address verdict; only a refused address goes on
 * to the project's served ports, which can lift the refusal. What stays refused gets a sentence on
 * what can be opened instead. No state is kept between calls, and the ports are asked for anew
 * each time.
 */
#include "qiv/browser/policy.hpp"

#include <algorithm>

#include "qiv/core/ascii_case.hpp"
#include "qiv/tools/web/private_address.hpp"

namespace qiv::browser {

using tools::web::Url;

std::string_view browser_policy_text(bool has_project_ports) {
  return has_project_ports
             ? "public pages, and pages on this computer that a process of this project serves itself (`process.start`)"
             : "public pages only";
}

namespace {

// The host without brackets and trailing dots, lower-cased.
std::string bare_host(const Url& url) {
  std::string host(url.host_text().value_or(""));
  while (host.starts_with('[')) host.erase(0, 1);
  while (host.ends_with(']')) host.pop_back();
  while (host.ends_with('.')) host.pop_back();
  return ascii_lowered(host);
}

}  // namespace

bool host_is_this_computer(const Url& url) {
  const std::string host = bare_host(url);
  if (const auto ip = tools::web::IpAddress::parse(host)) {
    if (!ip->v6) return (ip->v4_value() >> 24) == 127 || ip->v4_value() == 0;
    return *ip == tools::web::IpAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 1}) ||
           *ip == tools::web::IpAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0});
  }
  // The leading dot matters: "app.localhost" matches, "notlocalhost" does not.
  return host == "localhost" || host.ends_with(".localhost");
}

std::optional<std::string> public_address_refusal(const Url& url) {
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  if (auto refused = tools::web::host_is_private_address(url)) return refused;
  if (url.host_kind == tools::web::HostKind::Domain) {
    std::string name = url.host;
    while (name.ends_with('.')) name.pop_back();
    name = ascii_lowered(name);
    // Trailing dots are gone by now, so "printer." is judged as the dotless "printer" and refused,
    // as is "nas.local".
    if (name.find('.') == std::string::npos || name.ends_with(".local")) return tools::web::private_refusal(name);
  }
  return std::nullopt;
}

bool project_page_allowed(const std::optional<std::filesystem::path>& project, const std::optional<ProjectPorts>& ports,
                          const Url& url, bool signed_in) {
  // A missing project, a missing callback and an empty callback all mean that no local page is
  // allowed; the last check keeps the call below from invoking an empty one.
  if (!project || !ports || !*ports) return false;
  const auto port = url.port_or_default();
  if (!port || signed_in || !host_is_this_computer(url)) return false;
  const auto served = (*ports)(*project);
  return std::find(served.begin(), served.end(), *port) != served.end();
}

std::string refusal_extended(std::string_view refusal, const Url& url, bool signed_in, bool has_project_ports) {
  if (signed_in && host_is_this_computer(url)) {
    return std::string(refusal) + ". The signed-in browser opens public pages only; open this page without `signed_in`.";
  }
  return std::string(refusal) + ". This browser opens " + std::string(browser_policy_text(has_project_ports)) +
         ". To show the person any address, show it in their browser view instead (it opens any address).";
}

std::optional<std::string> page_address_refusal(const std::optional<std::filesystem::path>& project,
                                                const std::optional<ProjectPorts>& ports, std::string_view address,
                                                bool signed_in) {
  if (address.size() >= 5 && address.starts_with("blob:")) address.remove_prefix(5);
  const auto url = tools::web::parse_url(address);
  if (!url) return std::nullopt;
  const auto refused = public_address_refusal(*url);
  if (!refused) return std::nullopt;
  if (project_page_allowed(project, ports, *url, signed_in)) return std::nullopt;
  return refusal_extended(*refused, *url, signed_in, ports.has_value());
}

}  // namespace qiv::browser
