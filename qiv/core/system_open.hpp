// Opening a web address in the person's default browser.
//
// Only one absolute http or https address is handed on, as the single
// argument of the system's opener (`xdg-open`, found on PATH); anything else
// is refused before a process starts, so outside text can never become an
// option, a file or another kind of link. The opener runs detached in its
// own session, without the program's secret variables, and is not waited
// for: a browser it starts may live on after the program.
//
//   if (auto opened = qiv::system_open("https://example.org/sign-in"); !opened) show(opened.error());
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qiv {

// "http://" or "https://" (any case), a non-empty host, and only printable
// ASCII without blanks.
bool is_web_address(std::string_view text);

// The refusal: "only http and https addresses open"; a failure to start the
// opener: could_not_open's sentence.
[[nodiscard]] std::expected<void, std::string> system_open(std::string_view address);

// How every open that failed reads, wherever the program opens something:
// "the system could not open it ({reason})".
std::string could_not_open(std::string_view reason);

}  // namespace qiv
