// Which pages the agents' browser may show: public web pages, and pages on
// this computer that a process of the call's project serves itself (when the
// runtime keeps a process table). Everything else on this computer or the
// person's network is refused, before opening and again for every snapshot
// and picture, after links, redirects and scripts took the page elsewhere.
//
//   page_address_refusal(project, ports, "http://10.0.0.8/", false)
//     == "refused: 10.0.0.8 is this machine or a private network. This browser opens public pages only. ..."
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/browser/sessions.hpp"
#include "qiv/tools/web/url.hpp"

namespace qiv::browser {

// "public pages only", or the wider text when project ports are known.
std::string_view browser_policy_text(bool has_project_ports);

// Whether the host names this computer: 127.0.0.0/8, 0.0.0.0, ::1, ::,
// "localhost" and names under ".localhost".
bool host_is_this_computer(const tools::web::Url& url);

// For http and https addresses: the private-address refusal, also for a
// dotless name or one under ".local" (names of the local network).
std::optional<std::string> public_address_refusal(const tools::web::Url& url);

// True when the address is a page on this computer at a port a process of
// the project serves, and the browser is not the signed-in one.
bool project_page_allowed(const std::optional<std::filesystem::path>& project, const std::optional<ProjectPorts>& ports,
                          const tools::web::Url& url, bool signed_in);

// A refusal with what the browser may open instead.
std::string refusal_extended(std::string_view refusal, const tools::web::Url& url, bool signed_in,
                             bool has_project_ports);

// Nothing when the page at `address` may be shown (an address that does not
// parse is shown; "blob:" addresses are judged by what follows), else the
// extended refusal.
std::optional<std::string> page_address_refusal(const std::optional<std::filesystem::path>& project,
                                                const std::optional<ProjectPorts>& ports, std::string_view address,
                                                bool signed_in);

}  // namespace qiv::browser
