#include "qiv/core/base64.hpp"

#include <array>
#include <cstring>

namespace qiv {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A character's six bits, or 0xFF (high bit set) for one outside the
// alphabet, "=" included: four values OR-ed together show a bad one among
// them with one test.
constexpr std::uint8_t kBad = 0xFF;
constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kBad);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return values;
}();

// The two characters of every 12 bits, so three bytes are written with two
// look-ups rather than four.
constexpr std::array<char, 2 * 4096> kPairs = [] {
  std::array<char, 2 * 4096> pairs{};
  for (std::size_t i = 0; i < 4096; ++i) {
    pairs[2 * i] = kAlphabet[i >> 6];
    pairs[2 * i + 1] = kAlphabet[i & 0x3F];
  }
  return pairs;
}();

std::uint32_t value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  const std::size_t size = (bytes.size() + 2) / 3 * 4;
  // The size is ours, not the one the call passes: the library of g++ 12
  // passes the capacity it grew to, which may be more.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    const std::uint8_t* in = bytes.data();
    const std::uint8_t* const whole_end = in + bytes.size() / 3 * 3;
    for (; in != whole_end; in += 3, p += 4) {
      const std::uint32_t group = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
      std::memcpy(p, &kPairs[2 * (group >> 12)], 2);
      std::memcpy(p + 2, &kPairs[2 * (group & 0xFFF)], 2);
    }
    const std::size_t rest = bytes.size() % 3;
    if (rest > 0) {
      std::uint32_t group = std::uint32_t{in[0]} << 16;
      if (rest == 2) group |= std::uint32_t{in[1]} << 8;
      p[0] = kAlphabet[(group >> 18) & 0x3F];
      p[1] = kAlphabet[(group >> 12) & 0x3F];
      p[2] = rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
      p[3] = '=';
    }
    return size;
  });
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool base64_decode_append(std::string_view text, std::vector<std::uint8_t>& out) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  const std::size_t was = out.size();
  out.resize(was + text.size() / 4 * 3 - padding);
  std::uint8_t* p = out.data() + was;
  const char* in = text.data();
  // Every group but the last holds four characters of the alphabet; a "="
  // among them reads as a bad character.
  const char* const whole_end = in + text.size() - 4;
  for (; in != whole_end; in += 4, p += 3) {
    const std::uint32_t a = value_of(in[0]), b = value_of(in[1]), c = value_of(in[2]), d = value_of(in[3]);
    if (((a | b | c | d) & 0x80) != 0) {
      out.resize(was);
      return false;
    }
    const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
    p[0] = static_cast<std::uint8_t>(group >> 16);
    p[1] = static_cast<std::uint8_t>(group >> 8);
    p[2] = static_cast<std::uint8_t>(group);
  }
  // The last group: the characters a pad stands for read as zero bits, and
  // the bits it stands over must be zero, or two texts would decode to the
  // same bytes.
  const std::uint32_t a = value_of(in[0]), b = value_of(in[1]);
  const std::uint32_t c = padding >= 2 ? 0 : value_of(in[2]);
  const std::uint32_t d = padding >= 1 ? 0 : value_of(in[3]);
  const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
  const std::uint32_t pad_bits = padding == 2 ? 0xFFFF : padding == 1 ? 0xFF : 0;
  if (((a | b | c | d) & 0x80) != 0 || (group & pad_bits) != 0) {
    out.resize(was);
    return false;
  }
  p[0] = static_cast<std::uint8_t>(group >> 16);
  if (padding < 2) p[1] = static_cast<std::uint8_t>(group >> 8);
  if (padding < 1) p[2] = static_cast<std::uint8_t>(group);
  return true;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (!base64_decode_append(text, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  // One character left over holds only six bits: no byte ends there.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string padded;
  padded.reserve(text.size() + 2);
  for (const char c : text) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    padded.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  padded.append((4 - text.size() % 4) % 4, '=');
  return base64_decode(padded);
}

std::string base64url_encode(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  while (text.ends_with('=')) text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

}  // namespace qiv
