#include "qiv/core/scrub.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv {
namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_alnum(char c) { return ascii_digit(c) || ascii_upper(c) || ascii_lower(c); }
bool word_char(char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

// Length in bytes of the Unicode white-space character starting at `i`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c0 = b(0);
  if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;               // U+0085, U+00A0
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                 // U+1680
  if (c0 == 0xE2 && b(1) == 0x80) {
    const unsigned c2 = b(2);
    if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                 // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                 // U+3000
  return 0;
}

// Where an unquoted value (or a URL candidate) starting at `from` ends: the
// first white-space character or quotation mark, or the end.
std::size_t unquoted_end(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\'' || s[i] == '"' || white_space_at(s, i) > 0) return i;
  }
  return s.size();
}

std::string scrub_url_passwords(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t scheme_end = s.find("://", pos);
    if (scheme_end == std::string_view::npos) {
      out.append(s.substr(pos));
      return out;
    }
    const std::size_t start = scheme_end + 3;
    out.append(s.substr(pos, start - pos));
    const std::size_t end = unquoted_end(s, start);
    const std::string_view candidate = s.substr(start, end - start);
    pos = end;

    const std::size_t at = candidate.rfind('@');
    const std::size_t colon = at == std::string_view::npos ? at : candidate.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
      out.append(candidate);
      continue;
    }
    // "host:8080/path@x" is a port, not a password.
    const std::string_view after_colon = candidate.substr(colon + 1, at - colon - 1);
    std::size_t digits = 0;
    while (digits < after_colon.size() && ascii_digit(after_colon[digits])) ++digits;
    if (digits > 0 && digits < after_colon.size() &&
        (after_colon[digits] == '#' || after_colon[digits] == '/' || after_colon[digits] == '?')) {
      out.append(candidate);
      continue;
    }
    out.append(candidate.substr(0, colon + 1));
    out.append(kRedacted);
    out.append(candidate.substr(at));
  }
}

bool names_a_secret(std::string_view word) {
  std::string upper(word);
  for (char& c : upper) {
    if (ascii_lower(c)) c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 4> kMarkers{"KEY", "TOKEN", "SECRET", "PASSWORD"};
  for (std::string_view marker : kMarkers) {
    for (std::size_t p = upper.find(marker); p != std::string::npos; p = upper.find(marker, p + 1)) {
      const std::size_t after = p + marker.size();
      if (after == upper.size() || upper[after] == '_' || upper[after] == '-') return true;
    }
  }
  return false;
}

std::string scrub_assignments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (!word_char(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t word_end = i;
    while (word_end < n && word_char(s[word_end])) ++word_end;
    const std::string_view word = s.substr(i, word_end - i);
    const auto keep_word = [&] {
      out.append(word);
      i = word_end;
    };
    if (!names_a_secret(word)) {
      keep_word();
      continue;
    }

    std::size_t k = word_end;
    const bool quoted_name = k < n && (s[k] == '\'' || s[k] == '"');
    if (quoted_name) ++k;
    if (k < n && s[k] == '=') {
      ++k;
    } else if (quoted_name && k < n && s[k] == ':') {
      ++k;
      while (k < n && (s[k] == ' ' || s[k] == '\t')) ++k;
    } else {
      keep_word();
      continue;
    }

    if (k >= n || s[k] == '\t' || s[k] == '\n' || s[k] == '\f' || s[k] == '\r' || s[k] == ' ' ||
        s.substr(k, 2) == "//") {
      keep_word();
      continue;
    }
    std::size_t value_end;
    if (s[k] == '\'' || s[k] == '"') {
      const std::size_t close = s.find(s[k], k + 1);
      value_end = close == std::string_view::npos ? n : close + 1;
    } else {
      value_end = unquoted_end(s, k);
    }
    if (s.substr(k, value_end - k).starts_with(kRedacted)) {
      keep_word();
      continue;
    }
    out.append(s.substr(i, k - i));
    out.append(kRedacted);
    i = value_end;
  }
  return out;
}

enum class Allowed { AlnumUnderscoreHyphen, Alnum, AlnumUnderscore, UpperDigit };

struct TokenRow {
  std::string_view prefix;
  Allowed allowed;
  std::size_t at_least;
  bool exactly;  // replace the prefix and exactly `at_least` characters
};

constexpr std::array<TokenRow, 5> kTokenRows{{
    {"sk-ant-", Allowed::AlnumUnderscoreHyphen, 8, false},
    {"sk-", Allowed::AlnumUnderscoreHyphen, 20, false},
    {"ghp_", Allowed::Alnum, 20, false},
    {"github_pat_", Allowed::AlnumUnderscore, 20, false},
    {"AKIA", Allowed::UpperDigit, 16, true},
}};

bool allowed(Allowed set, char c) {
  switch (set) {
    case Allowed::AlnumUnderscoreHyphen:
      return ascii_alnum(c) || c == '_' || c == '-';
    case Allowed::Alnum:
      return ascii_alnum(c);
    case Allowed::AlnumUnderscore:
      return ascii_alnum(c) || c == '_';
    case Allowed::UpperDigit:
      return ascii_upper(c) || ascii_digit(c);
  }
  return false;
}

// The length of the token starting at `i`, or 0.
std::size_t token_at(std::string_view s, std::size_t i) {
  for (const TokenRow& row : kTokenRows) {
    if (!s.substr(i).starts_with(row.prefix)) continue;
    std::size_t run = 0;
    const std::size_t from = i + row.prefix.size();
    while (from + run < s.size() && allowed(row.allowed, s[from + run])) ++run;
    if (run < row.at_least) continue;
    return row.prefix.size() + (row.exactly ? row.at_least : run);
  }
  return 0;
}

std::string scrub_service_tokens(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const bool candidate = i == 0 || !ascii_alnum(s[i - 1]);
    const std::size_t length = candidate ? token_at(s, i) : 0;
    if (length == 0) {
      ++i;
      continue;
    }
    out.append(s.substr(copied, i - copied));
    out.append(kRedacted);
    i += length;
    copied = i;
  }
  out.append(s.substr(copied));
  return out;
}

// The held secrets, longest first (so a key that contains another held one
// goes whole). Readers never wait for the writers' lock: a writer copies the
// list, adds its value and publishes the new list, so every text being
// scrubbed sees one complete list.
using HeldList = std::vector<std::string>;

struct HeldSecrets {
  std::mutex writers;
  std::atomic<std::shared_ptr<const HeldList>> list{std::make_shared<const HeldList>()};
};

// Never destroyed: threads that the program's static thread sets join only
// at exit may still scrub a text after this file's statics would have gone.
HeldSecrets& held_secrets() {
  static HeldSecrets* const held = new HeldSecrets;
  return *held;
}

std::string scrub_held_secrets(std::string_view s, const HeldList& held) {
  std::string out(s);
  for (const std::string& secret : held) {
    std::size_t at = out.find(secret);
    if (at == std::string::npos) continue;
    std::string replaced;
    replaced.reserve(out.size());
    std::size_t copied = 0;
    for (; at != std::string::npos; at = out.find(secret, copied)) {
      replaced.append(out, copied, at - copied);
      replaced.append(kRedacted);
      copied = at + secret.size();
    }
    replaced.append(out, copied);
    out = std::move(replaced);
  }
  return out;
}

}  // namespace

void hold_secret(std::string_view value) {
  const std::string_view trimmed = trim_unicode_whitespace(value);
  if (trimmed.size() < kMinHeldSecretBytes) return;
  HeldSecrets& held = held_secrets();
  std::lock_guard lock(held.writers);
  const std::shared_ptr<const HeldList> current = held.list.load(std::memory_order_acquire);
  if (std::find(current->begin(), current->end(), trimmed) != current->end()) return;
  auto next = std::make_shared<HeldList>(*current);
  next->emplace_back(trimmed);
  std::stable_sort(next->begin(), next->end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  held.list.store(std::move(next), std::memory_order_release);
}

std::string scrub_secrets(std::string_view text) {
  const auto shapes = [](std::string_view s) { return scrub_service_tokens(scrub_assignments(scrub_url_passwords(s))); };
  const std::shared_ptr<const HeldList> held = held_secrets().list.load(std::memory_order_acquire);
  if (held->empty()) return shapes(text);
  // The held values go first: the shape passes could cut into a key and
  // leave the rest of it where the held pass no longer finds it whole.
  return shapes(scrub_held_secrets(text, *held));
}

bool is_own_secret_variable(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return name.starts_with("QIV_") &&
         (name.find("SECRET") != std::string_view::npos || name.find("TOKEN") != std::string_view::npos ||
          name.find("KEY") != std::string_view::npos);
}

bool is_secret_variable(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  if (names_a_secret(entry.substr(0, equals)) || is_own_secret_variable(entry)) return true;
  if (equals == std::string_view::npos) return false;
  const std::string_view value = entry.substr(equals + 1);
  const std::shared_ptr<const HeldList> held = held_secrets().list.load(std::memory_order_acquire);
  return std::any_of(held->begin(), held->end(),
                     [&](const std::string& secret) { return value.find(secret) != std::string_view::npos; });
}

namespace {

// A blank at which a held-back piece may be given out.
bool stream_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string StreamScrubber::give_out(std::size_t cut) {
  if (cut <= given_) return {};
  const std::string whole = scrub_secrets(std::string_view(line_).substr(0, cut));
  std::string out;
  if (whole.starts_with(given_text_)) {
    out = whole.substr(given_text_.size());
  } else {
    // The line scrubbed whole now reads differently in a part already given
    // out; what is given out cannot be taken back, so the rest goes alone.
    out = scrub_secrets(std::string_view(line_).substr(given_, cut - given_));
  }
  given_text_ += out;
  given_ = cut;
  return out;
}

std::string StreamScrubber::feed(std::string_view piece) {
  std::string out;
  const std::size_t from = line_.size();
  line_.append(piece);
  // Whole lines go out at once, and the next one starts afresh.
  for (std::size_t nl = line_.find('\n', from); nl != std::string::npos; nl = line_.find('\n')) {
    out += give_out(nl + 1);
    line_.erase(0, nl + 1);
    given_ = 0;
    given_text_.clear();
  }
  std::size_t cut = given_;
  for (std::size_t i = line_.size(); i > given_; --i) {
    if (stream_blank(line_[i - 1])) {
      cut = i;
      break;
    }
  }
  if (line_.size() - cut > kScrubHeldRunBytes) {
    cut = line_.size() - kScrubKeptRunBytes;
    // Never inside a character.
    while (cut > given_ && utf8::is_continuation_byte(line_[cut])) --cut;
  }
  out += give_out(cut);
  if (given_ > kScrubLineBytes) {
    line_.erase(0, given_);
    given_ = 0;
    given_text_.clear();
  }
  return out;
}

std::size_t StreamScrubber::resume_point(std::string_view text) {
  const std::size_t line = text.substr(0, kScrubLineBytes).find('\n');
  if (line != std::string_view::npos) return line + 1;
  const std::string_view run = text.substr(0, kScrubHeldRunBytes);
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (stream_blank(run[i])) return i + 1;
  }
  return 0;
}

std::string StreamScrubber::finish() {
  std::string out = give_out(line_.size());
  line_.clear();
  given_ = 0;
  given_text_.clear();
  return out;
}

void scrub_json_strings(Json& value) {
  if (value.is_string()) {
    value = scrub_secrets(value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) scrub_json_strings(item);
  }
}

Json scrub_turn_texts(const Json& turn) {
  Json copy = turn;
  if (!copy.is_object()) return copy;
  for (const char* key : {"input", "answer", "error"}) {
    auto found = copy.find(key);
    if (found != copy.end() && found->is_string()) *found = scrub_secrets(found->get_ref<const std::string&>());
  }
  return copy;
}

}  // namespace qiv
