/*
 * Cleans and cuts process output, finds a local address in it, and judges commands and folders by
 * their text alone. The functions keep no state between calls: bytes that split_utf8_chunk holds
 * back are returned, and the caller has to put them in front of its next read. find_local_url
 * matches plain characters, so terminal sequences should be stripped before it runs. The command
 * checks split on white space and look for word patterns; they do not parse shell syntax.
 */
#include "qiv/proc/text.hpp"

#include <array>
#include <charconv>
#include <vector>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::proc {

namespace {

// "/usr/bin/open" gives "open", a word without a slash comes back whole, and one that ends in a
// slash gives an empty view. The result points into the argument's characters.
std::string_view after_last_slash(std::string_view word) {
  const auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

}  // namespace

// Walks decoded characters but copies the original bytes by offset, so kept text is not encoded
// again. A sequence still unfinished at the end of the text takes everything after its ESC with
// it: "keep", ESC, "[12" gives "keep".
std::string strip_terminal_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto chars = utf8::decode(text);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i].cp;
    if (c == 0x1B) {
      if (i + 1 >= chars.size()) break;
      const char32_t next = chars[i + 1].cp;
      if (next == ']') {
        std::size_t j = i + 2;
        while (j < chars.size()) {
          if (chars[j].cp == 0x07) break;
          // ESC ends the string too. The character after it is swallowed whatever it is, normally
          // the backslash of ESC \.
          if (chars[j].cp == 0x1B) {
            if (j + 1 < chars.size()) ++j;
            break;
          }
          ++j;
        }
        // i rests on the terminator and the loop's ++i steps past it; with no terminator i is
        // chars.size() and the loop ends.
        i = j;
      } else if (next == '[') {
        // Parameters such as "32" lie below 0x40, so the scan of "[32m" stops at "m", the first
        // character from 0x40 to 0x7E.
        std::size_t j = i + 2;
        while (j < chars.size() && !(chars[j].cp >= 0x40 && chars[j].cp <= 0x7E)) ++j;
        i = j;
      } else {
        i += 1;
      }
      continue;
    }
    if (c == '\t' || c == '\n') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Tests code points, not bytes: a byte from 0x80 to 0x9F inside a longer character does not
    // match here.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) continue;
    out.append(text.substr(chars[i].offset, chars[i].size));
  }
  return out;
}

std::pair<std::string, std::string> split_utf8_chunk(std::string_view bytes) {
  const std::size_t valid = utf8::valid_prefix_length(bytes);
  if (valid == bytes.size()) return {std::string(bytes), {}};
  // Kept back only when the rest is the start of one character that more
  // bytes could complete: a lead byte asking for more than is there, which
  // the lossy decoder reads as one maximal subpart (a wrong second byte makes
  // two).
  const std::string_view rest = bytes.substr(valid);
  // rest has at least one byte here, since a fully valid input has already returned.
  const auto lead = static_cast<unsigned char>(rest[0]);
  // need is the length the lead byte announces, or 0 for a byte that cannot start a character,
  // which makes the size test below fail. E2 82 has 2 of 3 bytes and is kept back; FF has need 0
  // and is decoded lossily.
  const std::size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
  if (rest.size() < need && utf8::decode_lossy(rest) == "\xEF\xBF\xBD") {
    return {std::string(bytes.substr(0, valid)), std::string(rest)};
  }
  return {utf8::decode_lossy(bytes), {}};
}

std::optional<LocalUrl> find_local_url(std::string_view text) {
  std::size_t from = 0;
  while (true) {
    const auto at = text.find("http", from);
    if (at == std::string_view::npos) return std::nullopt;
    // Moves on before any check, so each continue below resumes the search after this "http" and
    // the loop always advances.
    from = at + 4;
    const std::string_view rest = text.substr(at);
    std::size_t skip = 0;
    std::string scheme;
    if (rest.starts_with("https://")) {
      scheme = "https";
      skip = 8;
    } else if (rest.size() >= 7 && rest.starts_with("http://")) {
      scheme = "http";
      skip = 7;
    } else {
      continue;
    }
    std::string_view taken = rest.substr(skip);
    std::size_t end = 0;
    for (std::size_t i = 0; i < taken.size();) {
      const auto ch = utf8::char_at(taken, i);
      if (is_unicode_whitespace(ch.cp) || ch.cp == '"' || ch.cp == '\'' || ch.cp == ')' || ch.cp == ',' || ch.cp == '>') {
        break;
      }
      i += ch.size;
      end = i;
    }
    taken = taken.substr(0, end);
    while (!taken.empty() && (taken.back() == '.' || taken.back() == ';')) taken.remove_suffix(1);
    const auto slash = taken.find('/');
    const std::string_view authority = taken.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : taken.substr(slash);
    // The last colon, because an IPv6 host has its own: "[::1]:8443" splits into "[::1]" and
    // "8443". An address without a port is passed over.
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view host = authority.substr(0, colon);
    std::string_view port_text = authority.substr(colon + 1);
    if (host != "localhost" && host != "127.0.0.1" && host != "0.0.0.0" && host != "[::1]" && host != "[::]") continue;
    // One leading plus is accepted, which from_chars would refuse; a minus fails the digit test
    // below.
    if (port_text.starts_with('+')) port_text.remove_prefix(1);
    if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string_view::npos) continue;
    unsigned value = 0;
    const auto parsed = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // A number too large for unsigned sets ec, so it is refused like 0 and 70000, and the cast
    // below cannot lose bits.
    if (parsed.ec != std::errc() || value == 0 || value > 65535) continue;
    return LocalUrl{scheme + "://localhost:" + std::to_string(value) + (path.empty() ? std::string("/") : std::string(path)),
                    static_cast<std::uint16_t>(value)};
  }
}

std::string open_url_for(std::string_view url, std::string_view open) {
  const std::string_view trimmed = trim_unicode_whitespace(open);
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return std::string(trimmed);
  std::string_view origin = url;
  const auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    const auto slash = url.find('/', scheme_end + 3);
    if (slash != std::string_view::npos) origin = url.substr(0, slash);
  }
  if (trimmed.empty()) return std::string(origin) + "/";
  if (trimmed.starts_with('/')) return std::string(origin) + std::string(trimmed);
  return std::string(origin) + "/" + std::string(trimmed);
}

// " ././web// " becomes "web"; "./" and "/" become empty, which stands for the project folder
// itself.
std::string normalize_folder(std::string_view folder) {
  std::string_view f = trim_unicode_whitespace(folder);
  while (f.starts_with("./")) f.remove_prefix(2);
  while (f.starts_with('/')) f.remove_prefix(1);
  while (f.ends_with('/')) f.remove_suffix(1);
  return std::string(f);
}

bool controls_desktop_app(std::string_view command) {
  const std::string lowered = ascii_lowered(trim_unicode_whitespace(command));
  const auto words = split_unicode_whitespace(lowered);
  if (words.empty()) return false;
  std::size_t i = 0;
  // Steps over env and its NAME=value words, so "env FOO=1 osascript x.scpt" is judged by
  // "osascript". With nothing after them there is no program and the answer is false.
  if (after_last_slash(words[0]) == "env") {
    i = 1;
    while (i < words.size() && words[i].find('=') != std::string_view::npos && !words[i].starts_with('=')) ++i;
  }
  if (i >= words.size()) return false;
  const std::string_view name = after_last_slash(words[i]);
  if (name == "osascript") return true;
  if (name == "open") {
    for (std::size_t k = i + 1; k < words.size(); ++k) {
      if (words[k] == "-a" || words[k] == "--application") return true;
    }
    return false;
  }
  if (name == "sh" || name == "bash" || name == "zsh") {
    // The shell's arguments are searched as one string because quotes stick to words: in "bash -c
    // 'open -a Xcode'" the word is "'open", which an exact comparison would miss.
    std::string rest;
    for (std::size_t k = i + 1; k < words.size(); ++k) {
      if (!rest.empty()) rest += ' ';
      rest += words[k];
    }
    if (rest.find("osascript") != std::string::npos) return true;
    return rest.find("open") != std::string::npos &&
           (rest.find(" -a ") != std::string::npos || rest.find(" --application ") != std::string::npos);
  }
  return false;
}

std::optional<std::string> program_word(std::string_view command) {
  // Keep the size equal to the list. An extra word does not compile; a missing one leaves an empty
  // entry, which cannot match because word is not empty when compared.
  static constexpr std::array<std::string_view, 15> kShellWords = {
      "cd", "if", "env", "set", "for", "exec", "eval", "case", "time", "sudo", "unset", "while", "nohup", "export",
      "source"};
  const auto words = split_unicode_whitespace(command);
  std::optional<std::string_view> candidate;
  for (const auto word : words) {
    // "PORT=3000" is skipped, while "--port=3000" and "=x" count as the program word.
    const bool assignment = word.find('=') != std::string_view::npos && !word.starts_with('-') && !word.starts_with('=');
    if (assignment) continue;
    candidate = word;
    break;
  }
  if (!candidate) return std::nullopt;
  std::string_view word = *candidate;
  while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.remove_suffix(1);
  if (word.empty()) return std::nullopt;
  if (word == "." || word == "{" || word == "(" || word == "!") return std::nullopt;
  // A subshell needs no blank after its parenthesis: "(trap ...; x)" runs
  // x, and "(trap" names no program.
  if (word.starts_with('(')) return std::nullopt;
  for (const auto shell_word : kShellWords) {
    if (word == shell_word) return std::nullopt;
  }
  // These characters anywhere in the word mean the shell would expand or split it, so "$EDITOR"
  // and "a&b" name no program.
  if (word.find_first_of("$&;`|") != std::string_view::npos) return std::nullopt;
  return std::string(word);
}

}  // namespace qiv::proc
