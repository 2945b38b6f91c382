#include "qiv/core/scrub.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv {
namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_alnum(char c) { return ascii_digit(c) || ascii_upper(c) || ascii_lower_letter(c); }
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

// A pass's output, built only from its first replacement on: a text with
// nothing to scrub goes through every pass without being copied.
class Replacements {
 public:
  explicit Replacements(std::string text) : text_(std::move(text)) {}

  std::string_view text() const { return text_; }

  // Writes kRedacted for [from, to) of the text; calls come left to right.
  void redact(std::size_t from, std::size_t to) {
    if (!replaced_) out_.reserve(text_.size());
    replaced_ = true;
    out_.append(text_, copied_, from - copied_);
    out_.append(kRedacted);
    copied_ = to;
  }

  std::string finish() && {
    if (!replaced_) return std::move(text_);
    out_.append(text_, copied_);
    return std::move(out_);
  }

 private:
  std::string text_;
  std::string out_;
  std::size_t copied_ = 0;
  bool replaced_ = false;
};

std::string scrub_url_passwords(std::string text) {
  Replacements replacements(std::move(text));
  const std::string_view s = replacements.text();
  for (std::size_t scheme_end = s.find("://"); scheme_end != std::string_view::npos;) {
    const std::size_t start = scheme_end + 3;
    const std::size_t end = unquoted_end(s, start);
    scheme_end = s.find("://", end);
    const std::string_view candidate = s.substr(start, end - start);

    const std::size_t at = candidate.rfind('@');
    const std::size_t colon = at == std::string_view::npos ? at : candidate.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    // "host:8080/path@x" is a port, not a password.
    const std::string_view after_colon = candidate.substr(colon + 1, at - colon - 1);
    std::size_t digits = 0;
    while (digits < after_colon.size() && ascii_digit(after_colon[digits])) ++digits;
    if (digits > 0 && digits < after_colon.size() &&
        (after_colon[digits] == '#' || after_colon[digits] == '/' || after_colon[digits] == '?')) {
      continue;
    }
    replacements.redact(start + colon + 1, start + at);
  }
  return std::move(replacements).finish();
}

// Where each of a few bytes next stands in a text, found with memchr and
// kept until the scan passes it: the passes below jump from one byte that
// could start a match to the next instead of looking at every byte, and each
// byte is searched for once per pass however often the scan asks.
template <std::size_t N>
class NextOf {
 public:
  NextOf(std::string_view s, std::array<char, N> bytes) : s_(s), bytes_(bytes) {
    for (std::size_t k = 0; k < N; ++k) next_[k] = find(bytes_[k], 0);
  }

  // The first position at or after `from` that holds one of the bytes, or
  // the text's size.
  std::size_t at_or_after(std::size_t from) {
    std::size_t first = s_.size();
    for (std::size_t k = 0; k < N; ++k) {
      if (next_[k] < from) next_[k] = find(bytes_[k], from);
      first = std::min(first, next_[k]);
    }
    return first;
  }

 private:
  std::size_t find(char byte, std::size_t from) const { return std::min(s_.find(byte, from), s_.size()); }

  std::string_view s_;
  std::array<char, N> bytes_;
  std::array<std::size_t, N> next_{};
};

// Whether `marker` stands in `word` (any case) ending a part of it: followed
// by the word's end, "_" or "-", or, with `plural`, by an "S" and then one of
// those; with `whole`, also after the word's start, "_" or "-".
bool marks(std::string_view word, std::string_view marker, bool whole = false, bool plural = false) {
  const auto parts_end = [&](std::size_t at) { return at == word.size() || word[at] == '_' || word[at] == '-'; };
  for (std::size_t p = 0; p + marker.size() <= word.size(); ++p) {
    if (!ascii_iequals(word.substr(p, marker.size()), marker)) continue;
    if (whole && p > 0 && word[p - 1] != '_' && word[p - 1] != '-') continue;
    const std::size_t after = p + marker.size();
    if (parts_end(after) || (plural && (word[after] == 'S' || word[after] == 's') && parts_end(after + 1))) {
      return true;
    }
  }
  return false;
}

bool names_a_secret(std::string_view word) {
  static constexpr std::array<std::string_view, 4> kMarkers{"KEY", "TOKEN", "SECRET", "PASSWORD"};
  return std::ranges::any_of(kMarkers, [&](std::string_view marker) { return marks(word, marker); });
}

// A variable's name says more than the assignment pass reads: a password
// under a shorter name (MY_PASSWD, DB_PASS, MYSQL_PWD), a credential, a
// cookie or an authorisation; not the shell's own PWD and OLDPWD, nor
// GIT_ASKPASS, PASSPORT or COMPASS, whose PASS is no word of its own.
bool names_a_secret_variable(std::string_view name) {
  if (names_a_secret(name)) return true;
  static constexpr std::array<std::string_view, 6> kMarkers{"PASSWD",  "PASSPHRASE",    "CREDENTIAL",
                                                            "COOKIE", "AUTHORIZATION", "AUTHORISATION"};
  static constexpr std::array<std::string_view, 2> kWords{"PASS", "PWD"};
  if (std::ranges::any_of(kMarkers, [&](std::string_view marker) { return marks(name, marker, false, true); })) {
    return true;
  }
  return name != "PWD" && std::ranges::any_of(kWords, [&](std::string_view word) { return marks(name, word, true); });
}

std::string scrub_assignments(std::string text) {
  Replacements replacements(std::move(text));
  const std::string_view s = replacements.text();
  // Only a word right before "=" or a quotation mark can be a name with a
  // value: the scan goes from one such mark to the next.
  NextOf<3> marks(s, {'=', '"', '\''});
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t word_end = marks.at_or_after(i);
    if (word_end == n) break;
    // The scan reads words from `i` on, so the word before the mark starts
    // after its last byte that is not a word character, and never before `i`.
    std::size_t word_start = word_end;
    while (word_start > i && word_char(s[word_start - 1])) --word_start;
    // A word that is kept is read past, and the mark after it with it.
    i = word_end + 1;
    if (word_start == word_end || !names_a_secret(s.substr(word_start, word_end - word_start))) continue;

    std::size_t k = word_end;
    const bool quoted_name = s[k] == '\'' || s[k] == '"';
    if (quoted_name) ++k;
    if (k < n && s[k] == '=') {
      ++k;
    } else if (quoted_name && k < n && s[k] == ':') {
      ++k;
      while (k < n && (s[k] == ' ' || s[k] == '\t')) ++k;
    } else {
      continue;
    }

    if (k >= n || s[k] == '\t' || s[k] == '\n' || s[k] == '\f' || s[k] == '\r' || s[k] == ' ' ||
        s.substr(k, 2) == "//") {
      continue;
    }
    std::size_t value_end;
    if (s[k] == '\'' || s[k] == '"') {
      const std::size_t close = s.find(s[k], k + 1);
      value_end = close == std::string_view::npos ? n : close + 1;
    } else {
      value_end = unquoted_end(s, k);
    }
    if (s.substr(k, value_end - k).starts_with(kRedacted)) continue;
    replacements.redact(k, value_end);
    i = value_end;
  }
  return std::move(replacements).finish();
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

// The bytes every prefix starts with: the token pass looks nowhere else.
constexpr std::array<char, 3> kTokenFirstBytes{'s', 'g', 'A'};
static_assert(std::ranges::all_of(kTokenRows, [](const TokenRow& row) {
  return std::ranges::find(kTokenFirstBytes, row.prefix.front()) != kTokenFirstBytes.end();
}));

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

std::string scrub_service_tokens(std::string text) {
  Replacements replacements(std::move(text));
  const std::string_view s = replacements.text();
  NextOf<kTokenFirstBytes.size()> starts(s, kTokenFirstBytes);
  std::size_t i = 0;
  while ((i = starts.at_or_after(i)) < s.size()) {
    const bool candidate = i == 0 || !ascii_alnum(s[i - 1]);
    const std::size_t length = candidate ? token_at(s, i) : 0;
    if (length == 0) {
      ++i;
      continue;
    }
    replacements.redact(i, i + length);
    i += length;
  }
  return std::move(replacements).finish();
}

// Bytes that no rule starts, ends or reads a match by: no white space,
// quotation mark, ':', '/', '@', '=', '-' or '_', no letter of a name marker
// and none that starts a token.
constexpr std::string_view kPlainBytes = "0123456789fjlmqvxzBFGHJLMQUVXZ!#$%&()*+,.;<>?[\\]^`{|}~";
static_assert(kPlainBytes.find_first_of("KEYTOKNSCRPAWDkeytonscrpawdgbhiu") == std::string_view::npos);

bool in_a_value(const std::vector<std::string>& values, char c) {
  return std::ranges::any_of(values, [c](const std::string& value) { return value.find(c) != std::string::npos; });
}

// The plain bytes that are in no held value either, by their low four bits:
// bit h of by_low_bits[l] stands for the byte 16 * h + l. Every plain byte
// is ASCII, so eight bits cover the high halves; the same two lookups then
// classify sixteen bytes at once.
struct PlainBytes {
  std::array<std::uint8_t, 16> by_low_bits{};

  explicit PlainBytes(const std::vector<std::string>& held) {
    for (const char c : kPlainBytes) {
      if (in_a_value(held, c)) continue;
      const auto byte = static_cast<unsigned char>(c);
      by_low_bits[byte & 0x0F] = static_cast<std::uint8_t>(by_low_bits[byte & 0x0F] | (1U << (byte >> 4)));
    }
  }

  bool plain(unsigned char byte) const { return byte < 0x80 && ((by_low_bits[byte & 0x0F] >> (byte >> 4)) & 1U) != 0; }

  // How many bytes at the start of `text` are plain.
  std::size_t prefix(std::string_view text) const;
};

#if defined(__x86_64__)
// A bit for each of the sixteen bytes of `v` that is not plain, as
// PlainBytes::by_low_bits has them in `low_table`.
__attribute__((target("ssse3"))) unsigned not_plain_in(__m128i v, __m128i low_table) {
  // The bit of a high half, none past ASCII (a shuffle index's own high bit
  // is masked off first, so 8..15 find these zeros).
  const __m128i high_bits = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, static_cast<char>(0x80), 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i low_four = _mm_set1_epi8(0x0F);
  const __m128i low = _mm_shuffle_epi8(low_table, _mm_and_si128(v, low_four));
  const __m128i high = _mm_shuffle_epi8(high_bits, _mm_and_si128(_mm_srli_epi16(v, 4), low_four));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(low, high), _mm_setzero_si128())));
}

// Whole blocks of 32 plain bytes at `p`, and of the first block that is
// not, the bytes before its first byte that is not plain.
__attribute__((target("ssse3"))) std::size_t plain_blocks(const unsigned char* p, std::size_t n,
                                                          const std::array<std::uint8_t, 16>& by_low_bits) {
  const __m128i low_table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(by_low_bits.data()));
  std::size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    const unsigned first = not_plain_in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)), low_table);
    const unsigned second = not_plain_in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 16)), low_table);
    const unsigned both = first | (second << 16);
    if (both != 0) return k + static_cast<std::size_t>(__builtin_ctz(both));
  }
  return k;
}

// The same two lookups over 32 bytes at once: a bit for each that is not
// plain.
__attribute__((target("avx2"))) unsigned not_plain_in_wide(const unsigned char* at, const __m256i& low_table) {
  const __m256i high_bits = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, static_cast<char>(0x80), 0, 0, 0, 0, 0, 0, 0, 0,
                                             1, 2, 4, 8, 16, 32, 64, static_cast<char>(0x80), 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i low_four = _mm256_set1_epi8(0x0F);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i low = _mm256_shuffle_epi8(low_table, _mm256_and_si256(v, low_four));
  const __m256i high = _mm256_shuffle_epi8(high_bits, _mm256_and_si256(_mm256_srli_epi16(v, 4), low_four));
  return static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(low, high), _mm256_setzero_si256())));
}

// plain_blocks for a processor with AVX2, 64 bytes a step: every read of a
// process's output passes here, and a long run of plain bytes is read to
// its end.
__attribute__((target("avx2"))) std::size_t plain_blocks_wide(const unsigned char* p, std::size_t n,
                                                               const std::array<std::uint8_t, 16>& by_low_bits) {
  const __m256i low_table =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(by_low_bits.data())));
  std::size_t k = 0;
  for (; k + 64 <= n; k += 64) {
    const std::uint64_t first = not_plain_in_wide(p + k, low_table);
    const std::uint64_t both = first | (std::uint64_t{not_plain_in_wide(p + k + 32, low_table)} << 32);
    if (both != 0) return k + static_cast<std::size_t>(__builtin_ctzll(both));
  }
  if (k + 32 <= n) {
    const unsigned last = not_plain_in_wide(p + k, low_table);
    if (last != 0) return k + static_cast<std::size_t>(__builtin_ctz(last));
    k += 32;
  }
  return k;
}
#endif

std::size_t PlainBytes::prefix(std::string_view text) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t k = 0;
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2");
  static const bool shuffles = __builtin_cpu_supports("ssse3");
  if (wide) {
    k = plain_blocks_wide(p, text.size(), by_low_bits);
  } else if (shuffles) {
    k = plain_blocks(p, text.size(), by_low_bits);
  }
#endif
  while (k < text.size() && plain(p[k])) ++k;
  return k;
}

// The held secrets, longest first (so a key that contains another held one
// goes whole), and the plain bytes they leave. Readers never wait for the
// writers' lock: a writer copies the list, adds its value and publishes the
// new list, so every text being scrubbed sees one complete list.
struct HeldList {
  std::vector<std::string> values;
  PlainBytes plain{values};
};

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

std::string scrub_held_secrets(std::string out, const HeldList& held) {
  for (const std::string& secret : held.values) {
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

std::string scrub_with(std::string_view text, const HeldList& held) {
  const auto shapes = [](std::string s) {
    return scrub_service_tokens(scrub_assignments(scrub_url_passwords(std::move(s))));
  };
  if (held.values.empty()) return shapes(std::string(text));
  // The held values go first: the shape passes could cut into a key and
  // leave the rest of it where the held pass no longer finds it whole.
  return shapes(scrub_held_secrets(std::string(text), held));
}

std::shared_ptr<const HeldList> held_now() { return held_secrets().list.load(std::memory_order_acquire); }

}  // namespace

void hold_secret(std::string_view value) {
  const std::string_view trimmed = trim_unicode_whitespace(value);
  if (trimmed.size() < kMinHeldSecretBytes) return;
  HeldSecrets& held = held_secrets();
  std::lock_guard lock(held.writers);
  const std::shared_ptr<const HeldList> current = held.list.load(std::memory_order_acquire);
  if (std::ranges::find(current->values, trimmed) != current->values.end()) return;
  std::vector<std::string> values = current->values;
  values.emplace_back(trimmed);
  std::ranges::stable_sort(values, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  const PlainBytes plain(values);
  auto next = std::make_shared<const HeldList>(HeldList{.values = std::move(values), .plain = plain});
  held.list.store(std::move(next), std::memory_order_release);
}

std::string scrub_secrets(std::string_view text) { return scrub_with(text, *held_now()); }

bool is_own_secret_variable(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return name.starts_with("QIV_") &&
         (name.find("SECRET") != std::string_view::npos || name.find("TOKEN") != std::string_view::npos ||
          name.find("KEY") != std::string_view::npos);
}

bool is_secret_variable(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  if (names_a_secret_variable(entry.substr(0, equals)) || is_own_secret_variable(entry)) return true;
  if (equals == std::string_view::npos) return false;
  const std::string_view value = entry.substr(equals + 1);
  // An address with a password in it (DATABASE_URL=postgres://me:pw@host/db).
  if (value.find("://") != std::string_view::npos && scrub_url_passwords(std::string(value)) != value) return true;
  const std::shared_ptr<const HeldList> held = held_now();
  return std::any_of(held->values.begin(), held->values.end(),
                     [&](const std::string& secret) { return value.find(secret) != std::string_view::npos; });
}

namespace {

// The blanks at which a held-back piece may be given out.
constexpr std::array<char, 5> kStreamBlanks{' ', '\t', '\r', '\f', '\v'};

bool stream_blank(char c) { return std::ranges::find(kStreamBlanks, c) != kStreamBlanks.end(); }

bool in_a_held_value(const HeldList& held, char c) { return in_a_value(held.values, c); }

// Whether a line given out up to `cut` reads, scrubbed, as its part before
// `cut` scrubbed and its part from there scrubbed, whatever comes after:
// no held value and no shape can then reach across `cut`. The line from
// `from` up to `cut` is what is new since it last read apart; the last blank
// before `cut` ends at `past_blank`. At a blank, nothing across it may be
// open: no quoted value or quoted name (no quotation mark since `from`), no
// URL (no "://"). Inside a run, the run since its blank and the byte after
// the cut must be plain bytes besides. The byte before the cut, and that
// blank, are in no held value: one found across the cut, or taking the blank
// away, would join what the cut parts. The line's bytes from `from` up to
// `plain_end` are plain, and the one at `plain_end`, if the line has one
// and `plain_end` is at most the byte after the cut, is not.
bool reads_apart(const std::string& line, std::size_t from, std::size_t cut, std::size_t past_blank,
                 const HeldList& held, std::size_t plain_end) {
  if (cut <= from || in_a_held_value(held, line[cut - 1])) return false;
  const bool at_blank = white_space_at(line, cut - 1) == 1;
  if (!at_blank && (cut >= line.size() || past_blank > cut)) return false;
  std::size_t run = cut;  // at a blank, no run is read
  if (!at_blank) {
    run = from;
    if (past_blank > from) {
      if (in_a_held_value(held, line[past_blank - 1])) return false;
      run = past_blank;
    }
  }
  // Only what comes before the run is looked at for what may be open: in
  // the run, a quotation mark or a ':' is no plain byte.
  const std::string_view before = std::string_view(line).substr(from, run - from);
  if (before.find('"') != std::string_view::npos || before.find('\'') != std::string_view::npos ||
      before.find("://") != std::string_view::npos) {
    return false;
  }
  if (at_blank) return true;
  // Only the run up to the byte after the cut is read: the rest of the line
  // held back after it decides nothing here. A run from `from` on was read
  // already, up to `plain_end`.
  if (run == from) return plain_end > cut;
  const std::string_view read = std::string_view(line).substr(run, cut + 1 - run);
  return held.plain.prefix(read) == read.size();
}

// Where the plain bytes of line[at, end) end: at the first one that is not
// plain, else at `end` (or the line's end). line[known_from, known_to) is
// known to be plain by `plain` and is not read again.
std::size_t plain_run_end(std::string_view line, std::size_t at, std::size_t end, const PlainBytes& plain,
                          std::size_t known_from, std::size_t known_to) {
  end = std::min(end, line.size());
  if (at >= end) return at;
  if (known_from < known_to && at < known_to && known_from < end) {
    if (at < known_from) {
      const std::size_t before = at + plain.prefix(line.substr(at, known_from - at));
      if (before < known_from) return before;
    }
    at = std::max(at, known_to);
    if (at >= end) return end;
  }
  return at + plain.prefix(line.substr(at, end - at));
}

}  // namespace

std::string StreamScrubber::give_out(std::size_t cut, const std::shared_ptr<const void>& held_values) {
  if (cut <= given_) return {};
  // One list of held values for the whole reading: the line read apart
  // under another list may not read apart under this one.
  const auto* held = static_cast<const HeldList*>(held_values.get());
  if (read_apart_held_ != held_values) {
    read_apart_ = 0;
    read_apart_given_ = 0;
  }
  // The line scrubbed whole is what was given out of it up to read_apart_,
  // then its part from there scrubbed. Plain bytes alone scrub to
  // themselves: a run of output without a blank mostly holds no byte that
  // could start a match, and goes out without the passes.
  // The byte after the cut is read with them, for reads_apart below.
  const std::size_t plain_end = plain_run_end(line_, read_apart_, cut + 1, held->plain,
                                              plain_held_ == held_values ? plain_from_ : 0,
                                              plain_held_ == held_values ? plain_to_ : 0);
  const std::string_view part = std::string_view(line_).substr(read_apart_, cut - read_apart_);
  std::string rest = plain_end >= cut ? std::string(part) : scrub_with(part, *held);
  const std::string_view given_rest = std::string_view(given_text_).substr(read_apart_given_);
  const bool reads_on = rest.starts_with(given_rest);
  std::string out;
  if (reads_on) {
    out = given_rest.empty() ? std::move(rest) : rest.substr(given_rest.size());
  } else {
    // The line scrubbed whole now reads differently in a part already given
    // out; what is given out cannot be taken back, so the rest goes alone.
    out = scrub_with(std::string_view(line_).substr(given_, cut - given_), *held);
  }
  given_text_ += out;
  given_ = cut;
  if (reads_on && reads_apart(line_, read_apart_, cut, past_blank_, *held, plain_end)) {
    read_apart_ = cut;
    read_apart_given_ = given_text_.size();
    read_apart_held_ = held_values;
  }
  return out;
}

void StreamScrubber::drop(std::size_t bytes) {
  line_.erase(0, bytes);
  blanks_read_ = blanks_read_ > bytes ? blanks_read_ - bytes : 0;
  past_blank_ = past_blank_ > bytes ? past_blank_ - bytes : 0;
  given_ = 0;
  given_text_.clear();
  read_apart_ = 0;
  read_apart_given_ = 0;
  read_apart_held_.reset();
  plain_from_ = plain_from_ > bytes ? plain_from_ - bytes : 0;
  plain_to_ = plain_to_ > bytes ? plain_to_ - bytes : 0;
}

std::string StreamScrubber::feed(std::string_view piece) {
  std::string out;
  const std::size_t from = line_.size();
  line_.append(piece);
  // A piece of plain bytes alone, the usual read of a long run, holds no
  // line break and no blank: one look at it instead of one for each. The
  // held values leave fewer bytes plain than the shapes alone; what they
  // leave is noted for give_out, and only the rest is read again.
  const std::shared_ptr<const void> held = held_now();
  const std::size_t plain = static_cast<const HeldList*>(held.get())->plain.prefix(piece);
  if (plain_held_ != held || plain_to_ != from) {
    plain_from_ = from;
    if (plain_held_ != held) plain_held_ = held;
  }
  plain_to_ = from + plain;
  static const PlainBytes kPlainOfShapes(std::vector<std::string>{});
  const bool breaks =
      (plain != piece.size() && kPlainOfShapes.prefix(piece.substr(plain)) != piece.size() - plain) ||
      blanks_read_ < from;
  // Whole lines go out at once, and the next one starts afresh.
  for (std::size_t nl = breaks ? line_.find('\n', from) : std::string::npos; nl != std::string::npos;
       nl = line_.find('\n')) {
    out += give_out(nl + 1, held);
    drop(nl + 1);
  }
  // Only the bytes that came since the last piece are looked at for blanks.
  for (std::size_t k = 0; breaks && k < kStreamBlanks.size(); ++k) {
    const void* last = ::memrchr(line_.data() + blanks_read_, kStreamBlanks[k], line_.size() - blanks_read_);
    if (last != nullptr) {
      past_blank_ = std::max(past_blank_, static_cast<std::size_t>(static_cast<const char*>(last) - line_.data()) + 1);
    }
  }
  blanks_read_ = line_.size();
  std::size_t cut = std::max(given_, past_blank_);
  if (line_.size() - cut > kScrubHeldRunBytes) {
    cut = line_.size() - kScrubKeptRunBytes;
    // Never inside a character.
    while (cut > given_ && utf8::is_continuation_byte(line_[cut])) --cut;
  }
  out += give_out(cut, held);
  if (given_ > kScrubLineBytes) drop(given_);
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
  std::string out = give_out(line_.size(), held_now());
  drop(line_.size());
  return out;
}

void scrub_json_strings(Json& value) {
  if (value.is_string()) {
    // Into the string the value holds: a value made anew for each string
    // costs a trace of many strings an allocation apiece.
    auto& text = value.get_ref<std::string&>();
    text = scrub_secrets(text);
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) scrub_json_strings(item);
  }
}

std::optional<Json> scrub_turn_texts_changed(const Json& turn) {
  std::optional<Json> copy;
  if (!turn.is_object()) return copy;
  for (const char* key : {"input", "answer", "error"}) {
    const auto found = turn.find(key);
    if (found == turn.end() || !found->is_string()) continue;
    const auto& text = found->get_ref<const std::string&>();
    std::string scrubbed = scrub_secrets(text);
    if (scrubbed == text) continue;
    if (!copy) copy = turn;
    copy->find(key)->get_ref<std::string&>() = std::move(scrubbed);
  }
  return copy;
}

Json scrub_turn_texts(const Json& turn) {
  auto changed = scrub_turn_texts_changed(turn);
  return changed ? std::move(*changed) : turn;
}

}  // namespace qiv
