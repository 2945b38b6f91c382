/*
 * Turns environment text into the fields of the three settings records. A lookup passes from raw()
 * through the UTF-8 check in text(), then optional trimming, then parse_unsigned and a range
 * check. A failure at any of these stages comes back as nullopt, and from_env then keeps the value
 * that the header's member initialiser gave the field. A rejected number therefore looks the same
 * to the caller as an unset variable.
 */
#include "qiv/model/settings.hpp"

#include <cstdlib>
#include <limits>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::model {

std::optional<std::string> Environment::text(std::string_view name) const {
  auto value = raw(name);
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> raw(std::string_view name) const override {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
    // The result is copied out because a later change to the environment may invalidate getenv's
    // pointer.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

// The largest whole-second count whose nanoseconds fit a signed 64-bit count.
constexpr std::uint64_t kMaxSeconds =
    static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000'000);

std::chrono::seconds seconds_or(const Environment& env, std::string_view name, std::chrono::seconds fallback) {
  // The limit is the full 64-bit range so that huge counts reach the clamp below instead of being
  // rejected. 18446744073709551615 becomes 9223372036 seconds, while 18446744073709551616 does not
  // parse and gives the fallback.
  auto value = env_unsigned(env, name, std::numeric_limits<std::uint64_t>::max(), false);
  if (!value) return fallback;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*value, kMaxSeconds)));
}

std::optional<std::string> trimmed(const Environment& env, std::string_view name) {
  auto value = env.text(name);
  if (!value) return std::nullopt;
  return std::string(trim_unicode_whitespace(*value));
}

}  // namespace

const Environment& process_environment() {
  static const ProcessEnvironment env;
  return env;
}

std::optional<std::string> MapEnvironment::raw(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MapEnvironment::unset(std::string_view name) {
  if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // Only one sign is dropped, so "++1" still meets a "+" in the loop and fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. With value
    // 1844674407370955161, digit 5 passes and gives the 64-bit maximum; digit 6 lowers the bound
    // to 1844674407370955160 and is rejected.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> env_unsigned(const Environment& env, std::string_view name, std::uint64_t max,
                                          bool trim) {
  auto value = trim ? trimmed(env, name) : env.text(name);
  if (!value) return std::nullopt;
  auto number = parse_unsigned(*value);
  if (!number || *number > max) return std::nullopt;
  return number;
}

LaneSettings LaneSettings::from_env(const Environment& env) {
  constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  LaneSettings s;
  if (auto v = env_unsigned(env, "QIV_SESSION_IDLE_S", u64_max, true)) s.idle_seconds = *v;
  // The 32-bit limit is what makes the narrowing cast exact: 4294967296 is refused here and would
  // otherwise become 0.
  if (auto v = env_unsigned(env, "QIV_SESSION_MAX_CONTEXT", u32_max, true))
    s.max_context_tokens = static_cast<std::uint32_t>(*v);
  if (auto v = env_unsigned(env, "QIV_SESSION_MAX_TURNS", u32_max, true)) s.max_turns = static_cast<std::uint32_t>(*v);
  if (auto v = trimmed(env, "QIV_SESSION_REUSE")) s.reuse = *v != "0";
  if (auto v = trimmed(env, "QIV_SESSION_KEEP_FILES")) s.keep_files = *v == "1";
  return s;
}

ModelHttpSettings ModelHttpSettings::from_env(const Environment& env) {
  ModelHttpSettings s;
  s.connect_timeout = seconds_or(env, "QIV_HTTP_CONNECT_TIMEOUT_S", s.connect_timeout);
  s.idle_timeout = seconds_or(env, "QIV_HTTP_IDLE_TIMEOUT_S", s.idle_timeout);
  s.request_timeout = seconds_or(env, "QIV_HTTP_TIMEOUT_S", s.request_timeout);
  if (auto v = env_unsigned(env, "QIV_MAX_OUTPUT_TOKENS", std::numeric_limits<std::uint32_t>::max(), false))
    s.max_output_tokens = static_cast<std::uint32_t>(*v);
  return s;
}

RetryPolicy RetryPolicy::from_env(const Environment& env) {
  RetryPolicy p;
  p.offline_window = seconds_or(env, "QIV_MODEL_OFFLINE_S", p.offline_window);
  if (auto v = env_unsigned(env, "QIV_MODEL_RETRIES", std::numeric_limits<std::uint32_t>::max(), false))
    p.max_retries = static_cast<std::uint32_t>(*v);
  return p;
}

}  // namespace qiv::model
