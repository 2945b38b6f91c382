/*
 * Merges the app's page settings into the caller's host options, fills the serve settings from the
 * same app, and passes both to http_serve, whose result or error goes back to the caller
 * unchanged.
 */
#include "qiv/ui/serve/serve_app.hpp"

#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

HostOptions host_options_with_page(const DevirirApp& app, HostOptions options) {
  // An app file replaces one the caller already put under the same path; its bytes are copied into
  // the options.
  for (const auto& [path, bytes] : app.page_files()) options.extension_files.insert_or_assign(path, std::string(bytes));
  // Scripts, like the styles below, go after those the caller already listed, in the app's order.
  for (const auto& script : app.scripts()) options.page_config.scripts.push_back(script);
  for (const auto& style : app.styles()) options.page_config.styles.push_back(style);
  // With no icon or an empty theme colour the caller's value stays: an accent of "#123456"
  // survives an empty theme_color().
  if (app.icon()) options.page_config.logo = *app.icon();
  if (!app.theme_color().empty()) options.page_config.accent = app.theme_color();
  // Workers run untrusted code: they are served under the strict headers.
  for (const auto& worker : app.workers()) options.second_names.insert(worker);
  // Frames hold the file viewers: framed by the page alone, under their own policy.
  for (const auto& frame : app.frames()) options.frame_names.insert(frame);
  return options;
}

std::expected<void, UiError> http_serve_app(const DevirirApp& app, std::string_view address, HostOptions options,
                                            const ServeOutput& output, InterruptWatch& interrupts,
                                            std::optional<std::string> grace_setting) {
  ServeSettings settings;
  // An empty address leaves the one ServeSettings starts with.
  if (!address.empty()) settings.address = std::string(address);
  settings.access_file = app.access_file();
  settings.entry_url = app.entry_url();
  settings.account_pairing = app.hosted_pairing();
  return http_serve(host_options_with_page(app, std::move(options)), std::move(settings), output, interrupts,
                    std::move(grace_setting));
}

}  // namespace qiv::ui
