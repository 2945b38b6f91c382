// What the tools print for the person to do: the Claude authorize address
// and the Codex device page with its one-time code. The program adds
// nothing to the vendor's sign-in: an address is checked, never rebuilt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qiv/connect/signin/settings.hpp"

namespace qiv::connect {

// The first "https://" address of the output when it is the Claude sign-in
// host's authorize page with exactly the expected query (client_id, code=true,
// an S256 code_challenge, response_type=code, scope, state and the
// code-callback page as redirect_uri), as printed; else none.
std::optional<std::string> claude_authorize_url_find(std::string_view output, const SignInSettings& settings);

// The query as a WHATWG URL parser keeps it (the bytes it percent-encodes
// encoded); the finder reads the query in this form.
std::string url_query_normalised(std::string_view query);

// (device page, one-time code) once the output holds the page line and,
// after it, the code line below "2. Enter this one-time code (expires in 15
// minutes)"; terminal colours and indentation do not count.
std::optional<std::pair<std::string, std::string>> codex_device_prompt_find(std::string_view output,
                                                                           const SignInSettings& settings);

}  // namespace qiv::connect
