// The `token` command: who may reach this computer's runtime when it is
// served with saved access tokens (--serve ... --tokens).
//
//   qiv-desktop token create NAME        a saved access token, shown once
//   qiv-desktop token list               the names of the live tokens
//   qiv-desktop token revoke NAME        NAME and the devices paired under it
//   qiv-desktop token link NAME [MIN]    a one-time sign-in link (720 minutes),
//                                        under QIV_PUBLIC_URL an address to open
//   qiv-desktop token pair [NAME]        a pairing code for a browser
//   qiv-desktop token pair-mobile [--json] [NAME]
//                                        a pairing code for the phone, drawn
//                                        as a QR code under QIV_PUBLIC_URL, or
//                                        JSON for the local mobile client
//
// `create` run with QIV_TOKEN_FOR=computer makes the link of the computer
// whose set-up over ssh runs it there (the set-up's program description
// carries that variable on every command it runs): the runtime here takes
// that computer's answers to the questions of its work as it takes a link
// paired by a code made for another computer. Without it the token is a
// script's.
//
// Every change goes through the access file (qiv/ui/access/access_file.hpp)
// at <home>/access.json, which the served runtime reads on each request; the
// command keeps nothing of its own. Refusals found before the file is
// touched (usage, MINUTES, QIV_PUBLIC_URL) leave it untouched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/entry.hpp"
#include "app/home_folder.hpp"

namespace qiv::app {

// The variable that makes `create` a computer's link, and its one value.
// Its name holds TOKEN, so no child of the program is handed it.
inline constexpr std::string_view kTokenForVariable = "QIV_TOKEN_FOR";
inline constexpr std::string_view kTokenForComputer = "computer";

inline constexpr std::string_view kTokenUsage =
    "usage: qiv-desktop token create NAME | token list | token revoke NAME | token link NAME [MINUTES] | "
    "token pair [NAME] | token pair-mobile [--json] [NAME]";

// The whole command over the words after `token`. `env` gives
// QIV_PUBLIC_URL, read only by `pair` and the text form of `pair-mobile`,
// and QIV_TOKEN_FOR, read only by `create`.
TokenCommandOutcome token_cli_run(const std::filesystem::path& home, const std::vector<std::string>& args,
                                  const EnvLookup& env);

// QIV_PUBLIC_URL as shown to the person: the trimmed text without its
// trailing "/"s (not a normalised form; a port is allowed), or the message
// that refuses it.
struct PublicOrigin {
  std::optional<std::string> origin;
  std::string refusal;  // set when origin is not
};
PublicOrigin parse_public_origin(std::string_view text);

// The port the local mobile client wrote to <home>/mobile-client-port:
// decimal text, a leading "+" allowed, white space around it ignored; none
// for a missing or unreadable file or any other text.
std::optional<std::uint16_t> read_mobile_client_port(const std::filesystem::path& home);

// The port when something accepts a connection on 127.0.0.1 there within
// a second (the connection is closed at once); none otherwise.
std::optional<std::uint16_t> mobile_client_listening(std::optional<std::uint16_t> port);

// The payload as a QR code of error-correction level M drawn in text: two
// module rows per line with " ", "▀", "▄" and "█" (dark modules filled),
// inside a quiet zone of 4 modules, lines joined by "\n" with none after
// the last. Empty when the payload cannot be encoded.
std::string qr_code_text(std::string_view payload);

}  // namespace qiv::app
