// The pure text rules of project processes: terminal output cleaned for
// models, output cut between reads without splitting a character, local
// addresses found in output, the page to open, the folder a process runs
// in, commands that drive desktop applications, and the program a command
// line starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qiv::proc {

// The text without terminal control sequences (ESC ] ... BEL or ESC \, ESC [
// ... final byte, ESC and one character) and without control characters
// other than tab and line feed (carriage returns, the rest of C0, DEL and
// U+0080..U+009F dropped).
std::string strip_terminal_controls(std::string_view text);

// (text decodable now, bytes kept for the next read): valid bytes give all
// of them; an invalid sequence that is not merely cut off gives all of them
// decoded lossily; a sequence cut at the very end is kept back.
std::pair<std::string, std::string> split_utf8_chunk(std::string_view bytes);

struct LocalUrl {
  std::string url;  // "{scheme}://localhost:{port}{path}"
  std::uint16_t port = 0;
  friend bool operator==(const LocalUrl&, const LocalUrl&) = default;
};

// The first local web address (localhost, 127.0.0.1, 0.0.0.0, [::1], [::]
// with a port from 1 to 65535) in cleaned output, written with the host name
// localhost; none when there is none.
std::optional<LocalUrl> find_local_url(std::string_view text);

// The address to show for `open` once the process answers at `url`: a full
// http(s) address as it is, else the origin of `url` and the path.
std::string open_url_for(std::string_view url, std::string_view open);

// White space trimmed, every leading "./" removed, then "/" from both ends.
std::string normalize_folder(std::string_view folder);

// Whether the command opens or controls a desktop application (osascript,
// open -a, or either through sh, bash or zsh).
bool controls_desktop_app(std::string_view command);

// The program a command line starts, past variable assignments and quotes;
// none for shell words (cd, sudo, env, ...), punctuation and expansions,
// which are run without a program check.
std::optional<std::string> program_word(std::string_view command);

}  // namespace qiv::proc
