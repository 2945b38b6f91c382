// Whether a web address may be shown inside a frame of the page, asked
// before the page tries. Only http and https addresses are fetched, through
// the web-fetch guard: the name is resolved here and only the addresses the
// policy lets through are connected to (this machine and private networks
// never are), no redirect is followed, one deadline covers the request, and
// no body is read.
//
//   frame_probe("https://example.org/", {}, stop);
//   // {"framable": false, "reason": "X-Frame-Options: DENY"}
//
// `X-Frame-Options` deny or sameorigin (any letter case) and a
// `Content-Security-Policy` whose frame-ancestors is anything but "*"
// refuse, the reason naming the header with its value. Every other outcome,
// failures included, answers {"framable": true}: the page finds out itself.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/tools/web/client.hpp"

namespace qiv::ui {

struct FrameProbeConfig {
  tools::web::Resolver resolver = tools::web::system_resolver();
  tools::web::AddressPolicy refuses = tools::web::private_address_policy();
  std::chrono::milliseconds deadline{8000};
};

Json frame_probe(std::string_view url, const FrameProbeConfig& config, std::stop_token stop);

}  // namespace qiv::ui
