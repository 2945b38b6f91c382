// The window on another computer's runtime at start (--connect, or a saved
// connection): the runtime is greeted first, so the window is never pointed
// at one that does not answer or refuses the token; then the window opens on
// that runtime's page, or on a local error page that says it is not
// answering and why.
//
//   auto code = remote_visit_page(address, token, start_window, std::cerr);
//
// The visit address is the runtime's request base, "/?token=" and the
// token exactly as kept (no fragment at start). The error page is a small
// HTML document in a data: address; its details hold the address as given
// and the greeting's error with its causes, both escaped for element
// content ("&", "<", ">"; quotes stay).
#pragma once

#include <expected>
#include <functional>
#include <iosfwd>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/ui/error.hpp"

namespace qiv::ui {

// "&" as "&amp;", then "<" as "&lt;" and ">" as "&gt;"; quotes are left
// alone: both values stand in element content.
std::string html_escape_text(std::string_view text);

// The visit address of a runtime served at `base` (its address without the
// trailing "/"): base, "/?token=" and the token unencoded.
std::string remote_visit_address(std::string_view base, std::string_view token);

// The error page for `address` (as given) and the greeting's error (with
// its causes) as "data:text/html;charset=utf-8," and the document with
// every byte but A-Z, a-z, 0-9, "-", "." and "_" written as "%XX".
std::string remote_error_page_address(std::string_view address, std::string_view error);

// Starts the window application with its main window on `address` and
// gives its exit status once it ends.
using RemoteWindowStart = std::function<std::expected<int, UiError>(const std::string& address)>;

// Greets the runtime at `address` with `token` (no limit but the client's
// connection set-up), then starts the window on the visit address or the
// error page. A window address that does not read as a URL (a token that no
// address can carry) writes "error: `<address>` is not an address" to `err`
// and gives 1, opening nothing. The window's own failure to start is the
// error.
[[nodiscard]] std::expected<int, UiError> remote_visit_page(std::string_view address, std::string token,
                                                            const RemoteWindowStart& start, std::ostream& err,
                                                            std::stop_token stop = {});

}  // namespace qiv::ui
