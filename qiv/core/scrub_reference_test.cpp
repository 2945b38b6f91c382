// The scrubber jumps from one byte that could start a match to the next and
// reads a streamed line only as far as it has not yet looked for blanks.
// Held here against a plain reading of the same rules, byte by byte and the
// whole line again at every piece, which it must match to the byte: on a
// table of hard texts, on texts drawn from the rules' own pieces, and cut
// into pieces at every point.
#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/core/scrub.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv {
namespace {

// ---- The plain reading ----

constexpr std::string_view kMark = "[redacted]";

bool digit(char c) { return c >= '0' && c <= '9'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool letter_or_digit(char c) { return digit(c) || upper(c) || (c >= 'a' && c <= 'z'); }
bool in_word(char c) { return letter_or_digit(c) || std::string_view("-._").find(c) != std::string_view::npos; }

// The bytes of the white-space character at `i`, decoded there, or 0.
std::size_t space_bytes(std::string_view s, std::size_t i) {
  const utf8::Char c = utf8::char_at(s, i);
  return c.valid && is_unicode_whitespace(c.cp) ? c.size : 0;
}

std::size_t to_quote_or_space(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] != '"' && s[i] != '\'' && space_bytes(s, i) == 0) ++i;
  return i;
}

std::string plain_held(std::string s, const std::vector<std::string>& longest_first) {
  for (const std::string& value : longest_first) {
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = s.find(value, from)) != std::string::npos; from = at + value.size()) {
      next += s.substr(from, at - from);
      next += kMark;
    }
    s = next + s.substr(from);
  }
  return s;
}

std::string plain_urls(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t scheme; (scheme = s.find("://", i)) != std::string_view::npos;) {
    const std::size_t begin = scheme + 3;
    const std::size_t end = to_quote_or_space(s, begin);
    out += s.substr(i, begin - i);
    i = end;
    const std::string_view rest = s.substr(begin, end - begin);
    const std::size_t at = rest.rfind('@');
    const std::size_t colon = at == std::string_view::npos ? at : rest.find(':');
    if (colon == std::string_view::npos || colon > at) {
      out += rest;
      continue;
    }
    std::size_t d = colon + 1;
    while (d < at && digit(rest[d])) ++d;
    if (d > colon + 1 && d < at && (rest[d] == '/' || rest[d] == '?' || rest[d] == '#')) {
      out += rest;
      continue;
    }
    out += rest.substr(0, colon + 1);
    out += kMark;
    out += rest.substr(at);
  }
  return out + std::string(s.substr(i));
}

bool plain_names_a_secret(std::string_view word) {
  std::string up;
  for (char c : word) up += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  for (std::string_view marker : {"KEY", "TOKEN", "SECRET", "PASSWORD"}) {
    for (std::size_t p = 0; p + marker.size() <= up.size(); ++p) {
      const std::size_t after = p + marker.size();
      if (up.compare(p, marker.size(), marker) == 0 && (after == up.size() || up[after] == '_' || up[after] == '-')) {
        return true;
      }
    }
  }
  return false;
}

// Where the value of the assignment whose name ends at `end` starts, or npos
// when what follows the name is not an assignment.
std::size_t value_start(std::string_view s, std::size_t end) {
  std::size_t k = end;
  const bool quoted = k < s.size() && (s[k] == '"' || s[k] == '\'');
  k += quoted ? 1 : 0;
  if (k < s.size() && s[k] == '=') return k + 1;
  if (!quoted || k >= s.size() || s[k] != ':') return std::string_view::npos;
  for (++k; k < s.size() && (s[k] == ' ' || s[k] == '\t'); ++k) {
  }
  return k;
}

std::string plain_assignments(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!in_word(s[i])) {
      out += s[i++];
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && in_word(s[end])) ++end;
    const std::size_t v = plain_names_a_secret(s.substr(i, end - i)) ? value_start(s, end) : std::string_view::npos;
    const bool has_value = v != std::string_view::npos && v < s.size() &&
                           std::string_view(" \t\n\f\r").find(s[v]) == std::string_view::npos &&
                           s.substr(v, 2) != "//";
    std::size_t value_end = v;
    if (has_value && (s[v] == '"' || s[v] == '\'')) {
      value_end = std::min(s.find(s[v], v + 1), s.size() - 1) + 1;
    } else if (has_value) {
      value_end = to_quote_or_space(s, v);
    }
    if (!has_value || s.substr(v, value_end - v).starts_with(kMark)) {
      out += s.substr(i, end - i);
      i = end;
      continue;
    }
    out += s.substr(i, v - i);
    out += kMark;
    i = value_end;
  }
  return out;
}

std::size_t plain_token_at(std::string_view s, std::size_t i) {
  const auto run = [&](std::size_t from, auto allowed) {
    std::size_t n = 0;
    while (from + n < s.size() && allowed(s[from + n])) ++n;
    return n;
  };
  const auto any = [](char c) { return letter_or_digit(c) || c == '_' || c == '-'; };
  const auto alnum = [](char c) { return letter_or_digit(c); };
  const auto under = [](char c) { return letter_or_digit(c) || c == '_'; };
  const std::string_view at = s.substr(i);
  if (at.starts_with("sk-ant-") && run(i + 7, any) >= 8) return 7 + run(i + 7, any);
  if (at.starts_with("sk-") && run(i + 3, any) >= 20) return 3 + run(i + 3, any);
  if (at.starts_with("ghp_") && run(i + 4, alnum) >= 20) return 4 + run(i + 4, alnum);
  if (at.starts_with("github_pat_") && run(i + 11, under) >= 20) return 11 + run(i + 11, under);
  if (at.starts_with("AKIA") && run(i + 4, [](char c) { return upper(c) || digit(c); }) >= 16) return 20;
  return 0;
}

std::string plain_tokens(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t length = i == 0 || !letter_or_digit(s[i - 1]) ? plain_token_at(s, i) : 0;
    if (length == 0) {
      out += s[i++];
    } else {
      out += kMark;
      i += length;
    }
  }
  return out;
}

// What this test holds, longest first as the scrubber holds its values;
// the other tests' values never stand in these texts.
const std::vector<std::string>& held_here() {
  static const std::vector<std::string> held = [] {
    // The last is made of bytes no shape reads.
    std::vector<std::string> values = {"rEfHeld-0042-outer-rEfHeld-42", "rEfHeld-42", "pw with blank", "9090fjlm9090"};
    for (const std::string& value : values) hold_secret(value);
    std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return values;
  }();
  return held;
}

std::string plain_scrub(std::string_view s) {
  return plain_tokens(plain_assignments(plain_urls(plain_held(std::string(s), held_here()))));
}

// The stream as it scrubbed the whole line so far at every piece: what each
// piece gave out.
std::vector<std::string> plain_stream(const std::vector<std::string>& pieces) {
  std::vector<std::string> outs;
  std::string line;
  std::size_t given = 0;
  std::string shown;
  const auto out_to = [&](std::size_t cut) {
    if (cut <= given) return std::string();
    const std::string all = plain_scrub(std::string_view(line).substr(0, cut));
    std::string add = all.starts_with(shown) ? all.substr(shown.size())
                                             : plain_scrub(std::string_view(line).substr(given, cut - given));
    shown += add;
    given = cut;
    return add;
  };
  const auto drop = [&](std::size_t bytes) {
    line.erase(0, bytes);
    given = 0;
    shown.clear();
  };
  const auto blank = [](char c) { return std::string_view(" \t\r\f\v").find(c) != std::string_view::npos; };
  for (const std::string& piece : pieces) {
    line += piece;
    std::string out;
    for (std::size_t nl; (nl = line.find('\n')) != std::string::npos; drop(nl + 1)) out += out_to(nl + 1);
    std::size_t cut = line.size();
    while (cut > given && !blank(line[cut - 1])) --cut;
    if (line.size() - cut > kScrubHeldRunBytes) {
      cut = line.size() - kScrubKeptRunBytes;
      while (cut > given && utf8::is_continuation_byte(line[cut])) --cut;
    }
    out += out_to(cut);
    if (given > kScrubLineBytes) drop(given);
    outs.push_back(out);
  }
  std::string last = out_to(line.size());
  outs.push_back(last);
  return outs;
}

std::vector<std::string> streamed(const std::vector<std::string>& pieces) {
  StreamScrubber scrubber;
  std::vector<std::string> outs;
  for (const std::string& piece : pieces) outs.push_back(scrubber.feed(piece));
  outs.push_back(scrubber.finish());
  return outs;
}

std::vector<std::string> cut_at(std::string_view text, const std::vector<std::size_t>& points) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t point : points) {
    pieces.emplace_back(text.substr(from, point - from));
    from = point;
  }
  pieces.emplace_back(text.substr(from));
  return pieces;
}

// Whether the stream gives out what the plain reading gives, piece by piece.
::testing::AssertionResult streams_alike(std::string_view text, const std::vector<std::size_t>& points) {
  const std::vector<std::string> pieces = cut_at(text, points);
  const std::vector<std::string> want = plain_stream(pieces);
  const std::vector<std::string> got = streamed(pieces);
  const auto shown = [](const std::string& out) { return out.size() > 80 ? out.substr(0, 80) + "..." : out; };
  for (std::size_t k = 0; k < want.size(); ++k) {
    if (got[k] != want[k]) {
      return ::testing::AssertionFailure() << "piece " << k << " of " << pieces.size() << " gave \"" << shown(got[k])
                                           << "\", not \"" << shown(want[k]) << "\"";
    }
  }
  return ::testing::AssertionSuccess();
}

// Service prefixes built from parts so the file holds no whole token.
const std::string kAnt = std::string("sk-") + "ant-";
const std::string kGhp = std::string("gh") + "p_";
const std::string kPat = std::string("github_") + "pat_";
const std::string kAkia = std::string("AK") + "IA";

// Texts where a rule's edge is near, each with what must not be shown of it.
struct Hard {
  std::string text;
  std::string hidden;  // empty: nothing to look for
};

std::vector<Hard> hard_texts() {
  const std::string run20(20, 'Q');
  return {
      {"TOKEN=abc def", "abc"},
      {"GITHUB_TOKEN=abc123\nnext", "abc123"},
      {"a=b KEY==x 'KEY'=v \"KEY\":\t \"v v\" end", "v v"},
      {"{\"password\": \"hunter2 with blanks\"}", "hunter2"},
      {"{\"password\":   ", ""},
      {"\"password\": 'open value never closed", "never"},
      {"KEY=\"a\"KEY=b'c' TOKEN='x'TOKEN=y", ""},
      {"KEY=[redacted] KEY=[redacte KEY=[redacted]x KEY='[redacted]' KEY=//x", ""},
      {"API_KEY_xxxx=v MONKEY=v KEYBOARD=v TOKENS=v x-secret-name=v db.password=v", ""},
      {"=KEY= KEY'=1 KEY\":2 KEY:3 .KEY=4 -KEY-=5 _key_=6", ""},
      {"KEY=a\xC2\xA0" "b TOKEN=c\xE2\x80\x83" "d", ""},
      {"https://me:hunter2@example.com/x https://host:8080/@me http://h:80?a@b http://h:80#a@b", "hunter2"},
      {"redis://u:1234@db:6379/0 ssh://git@host a://x:1@h'b://y:2@i' ftp://me:@h", ""},
      {"TOKEN=https://u:p@h KEY=x://a:b@c https://u:KEY=v@h", ""},
      {"https://u:p\xE2\x80\x83x@h https://:@ https:// ://", ""},
      {"use " + kAnt + "api03-" + std::string(10, 'a') + " and " + kAnt + "abc", "api03"},
      {"sk-" + run20 + " 1sk-" + run20 + " x" + kGhp + run20 + " -" + kGhp + run20 + " _" + kPat + run20, ""},
      {kAkia + std::string(16, 'Z') + "XY9 " + kAkia + std::string(15, 'Z') + " " + kAkia + std::string(16, 'z'), ""},
      {"KEY='" + kGhp + run20 + "' then " + kGhp + run20 + "KEY=" + kAkia + run20, run20},
      {"the key rEfHeld-42 and rEfHeld-0042-outer-rEfHeld-42, pw with blank; rEfHeld-4", "rEfHeld-42"},
      {"https://me:rEfHeld-42@h TOKEN=rEfHeld-42x pw with blank=1", "rEfHeld-42"},
      {"Grüße, 世界 — ok, nothing to see: a=b, c:d", ""},
      {"line one KEY=v\r\nline\ttwo\f\vthree\n\n", ""},
      {"", ""},
  };
}

TEST(ScrubSameAsPlainReading, HardTextsWholeAndCutAtEveryPointOrTwo) {
  for (const Hard& h : hard_texts()) {
    const std::string want = plain_scrub(h.text);
    ASSERT_EQ(scrub_secrets(h.text), want) << h.text;
    if (!h.hidden.empty()) {
      EXPECT_EQ(want.find(h.hidden), std::string::npos) << h.text;
    }
    for (std::size_t a = 0; a <= h.text.size(); ++a) {
      ASSERT_TRUE(streams_alike(h.text, {a})) << h.text << " cut at " << a;
      std::string shown;
      for (const std::string& out : streamed(cut_at(h.text, {a}))) shown += out;
      if (!h.hidden.empty()) {
        EXPECT_EQ(shown.find(h.hidden), std::string::npos) << h.text << " cut at " << a;
      }
      for (std::size_t b = a; b <= h.text.size(); b += 3) {
        ASSERT_TRUE(streams_alike(h.text, {a, b})) << h.text << " cut at " << a << " and " << b;
      }
    }
  }
}

// Texts drawn from what the rules look at.
std::string drawn(std::mt19937& random, std::size_t pieces) {
  static const std::vector<std::string> parts = {
      "KEY", "TOKEN", "SECRET", "PASSWORD", "api_key", "Key", "pAsSwOrD", "MONKEY", "KEYBOARD", "TOKENS",
      "x-secret-name", "db.", "_", "-", ".", "=", "=", ":", "\"", "'", " ", " ", "\t", "\n", "\r", "\f", "\v",
      "//", "://", "https", "@", ":8080", "/", "#", "?", "1234", "[redacted]", "[redact", "]", "sk-", "ant-",
      kGhp, kPat, kAkia, "\xC2\xA0", "\xE2\x80\x83", "é", "世", "rEfHeld-42", "rEfHeld-0042-outer-", "pw with blank",
      "host", "user", "x", "{", ",",
      // Whole openings of each shape, so that what follows them is often
      // a value, a URL's user information or a token's run.
      "\"password\": \"", "'api_key':\t'", "TOKEN=\"", "KEY='", "SECRET=", "https://user:", "ftp://u:p@",
      "sk-ant-", "sk-QQQQQQQQQQQQQQQQQQQQ", "x x x", "xZ9 ",
  };
  static const std::string run_bytes = "aZ9_-Q7x";
  std::string text;
  for (std::size_t p = 0; p < pieces; ++p) {
    if (random() % 4 == 0) {
      const std::size_t length = random() % 26;
      for (std::size_t k = 0; k < length; ++k) text += run_bytes[random() % run_bytes.size()];
    } else {
      text += parts[random() % parts.size()];
    }
  }
  return text;
}

TEST(ScrubSameAsPlainReading, DrawnTextsWholeAndInPieces) {
  std::mt19937 random(20261231);
  for (int n = 0; n < 4000; ++n) {
    const std::string text = drawn(random, 1 + random() % 14);
    const std::string want = plain_scrub(text);
    ASSERT_EQ(scrub_secrets(text), want) << text;
    if (text.size() <= 48) {
      for (std::size_t a = 0; a <= text.size(); ++a) ASSERT_TRUE(streams_alike(text, {a})) << text << " cut at " << a;
    }
    std::vector<std::size_t> points;
    for (std::size_t at = random() % 6; at < text.size(); at += 1 + random() % 6) points.push_back(at);
    ASSERT_TRUE(streams_alike(text, points)) << text;
  }
}

// Lines and runs past what the stream holds back: the long run given out but
// for its end, the line read anew past its limit, a value or a URL cut there.
TEST(ScrubSameAsPlainReading, LongLinesAndRunsInReadSizedPieces) {
  std::mt19937 random(7);
  const std::vector<std::string> fillers = {std::string(1, 'x'), "é", "\x80", "ab "};
  for (int n = 0; n < 24; ++n) {
    std::string text;
    while (text.size() < kScrubLineBytes + 2 * kScrubHeldRunBytes) {
      const std::string& filler = fillers[random() % fillers.size()];
      const std::size_t repeat = random() % 2 == 0 ? 1 + random() % 40 : random() % (2 * kScrubHeldRunBytes);
      for (std::size_t k = 0; k < repeat; ++k) text += filler;
      text += drawn(random, random() % 6);
    }
    const std::string want = plain_scrub(text);
    ASSERT_EQ(scrub_secrets(text), want);
    for (std::size_t size : {std::size_t{8192}, std::size_t{1000} + random() % 9000}) {
      std::vector<std::size_t> points;
      for (std::size_t at = size; at < text.size(); at += size) points.push_back(at);
      ASSERT_TRUE(streams_alike(text, points)) << "text " << n << " in pieces of " << size;
    }
  }
}

// A run too long to hold is given out but for its end, wherever that falls:
// here at every byte of a shape glued to the run, and around it.
TEST(ScrubSameAsPlainReading, ARunGivenOutAtEveryByteOfAShapeInIt) {
  std::mt19937 random(11);
  std::vector<std::string> shapes = {"KEY_x=value", "_TOKEN=v", "api_KEY-Zx=v", "MONKEY=v", kAkia + std::string(20, 'Z'),
                                     "-" + kGhp + std::string(24, 'Q'), "=" + kAnt + "xQ9xQ9xQ9", "rEfHeld-42x"};
  for (int n = 0; n < 12; ++n) shapes.push_back(drawn(random, 1 + random() % 4));
  const std::string run(kScrubHeldRunBytes + 600, 'x');
  for (const std::string& shape : shapes) {
    const std::string text = run + shape + run + "Z9" + shape + "\n" + shape;
    for (std::size_t at = run.size() - 8; at <= run.size() + shape.size() + 8; ++at) {
      // The first piece's end less the bytes kept back is where it is cut.
      std::vector<std::size_t> points = {at + kScrubKeptRunBytes};
      for (std::size_t p = points.back() + kScrubHeldRunBytes; p < text.size(); p += kScrubHeldRunBytes) points.push_back(p);
      ASSERT_TRUE(streams_alike(text, points)) << shape << " cut at " << at;
    }
  }
}

// A run's bytes are read many at a time: a byte that could start a match,
// and a held value of bytes no shape reads, stand at every place of a
// block, and the held-back end of the run cuts them at their first, middle
// and last bytes.
TEST(ScrubSameAsPlainReading, AShapeOrAHeldValueAtEveryPlaceOfARunsBlocks) {
  // A token glued to the run is none, but would be one read from its start.
  const std::vector<std::string> shapes = {"=", "KEY=v", "sk-" + std::string(20, 'Q'), "9090fjlm9090", "\xC3\xA9",
                                           "\x80", " "};
  for (const std::string& shape : shapes) {
    // A step reads up to 64 bytes: every place in one, and one past.
    for (std::size_t lead = 0; lead <= 64; ++lead) {
      const std::string run(kScrubHeldRunBytes + lead, 'x');
      const std::string text = run + shape + run + shape + run;
      std::vector<std::size_t> places = {0, 1, shape.size() / 2, shape.size() - 1, shape.size()};
      std::ranges::sort(places);
      places.erase(std::ranges::unique(places).begin(), places.end());
      for (const std::size_t in_shape : places) {
        // The first piece is cut kept bytes before its end, in the shape.
        std::vector<std::size_t> points;
        for (std::size_t at = run.size() + in_shape + kScrubKeptRunBytes; at < text.size(); at += run.size() + 1) {
          points.push_back(at);
        }
        ASSERT_TRUE(streams_alike(text, points)) << shape << " after " << lead << ", cut " << in_shape << " into it";
      }
    }
  }
}

}  // namespace
}  // namespace qiv
