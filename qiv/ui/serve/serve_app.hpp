// The served runtime of the desktop app: what the program's entry calls for
// --serve once the desktop builder has made the app.
//
//   HostOptions options = ...;   // engine, routes and pumps from the runtime assembly
//   auto served = http_serve_app(app, launch.serve.value_or("127.0.0.1:0"), std::move(options), output,
//                                *console_interrupts(), env("QIV_STOP_GRACE_SECS"));
//
// The page side of the host options comes from the app here: its page
// files (served below "ext/"), scripts, styles, icon and theme colour, and
// its worker files as the strict set. The access file, entry address and
// hosted pairing come from the app's record.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/ui/app/devirir_app.hpp"
#include "qiv/ui/serve/server.hpp"

namespace qiv::ui {

// `options` with the app's page settings added.
HostOptions host_options_with_page(const DevirirApp& app, HostOptions options);

[[nodiscard]] std::expected<void, UiError> http_serve_app(const DevirirApp& app, std::string_view address,
                                                          HostOptions options, const ServeOutput& output,
                                                          InterruptWatch& interrupts,
                                                          std::optional<std::string> grace_setting);

}  // namespace qiv::ui
