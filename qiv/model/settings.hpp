// The model layer's tunable numbers, read from `QIV_` environment variables,
// and the environment seam they are read through.
//
// Three records, each read once by its user when it is built (there is no
// settings file for them):
//   LaneSettings       lanes (long-lived vendor conversations)
//   ModelHttpSettings  every HTTP request to a model service
//   RetryPolicy        retries of failed model calls
//
//   auto http = ModelHttpSettings::from_env();          // the process environment
//   MapEnvironment env{{"QIV_HTTP_TIMEOUT_S", "30"}};   // tests
//   auto http30 = ModelHttpSettings::from_env(env);
//
// Rules of the model layer's variables: unset or not valid UTF-8 counts as
// unset; numbers are unsigned decimals with an optional leading "+", digits
// only; anything else (empty, a sign alone, "-", other characters, a value
// too large for the field) gives the default; zero is a valid value. The
// lane variables are trimmed of surrounding white space first, the HTTP and
// retry variables are not (" 2" gives the default).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qiv::model {

// Where the model layer reads environment variables.
class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's bytes, or none when it is unset.
  virtual std::optional<std::string> raw(std::string_view name) const = 0;
  // The variable's text; none when unset or not valid UTF-8.
  std::optional<std::string> text(std::string_view name) const;
};

// The process environment (getenv); lives for the whole program.
const Environment& process_environment();

// Variables held in a map. Not synchronised: set them before sharing it.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}

  std::optional<std::string> raw(std::string_view name) const override;
  void set(std::string name, std::string value) { values_.insert_or_assign(std::move(name), std::move(value)); }
  void unset(std::string_view name);

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// An unsigned decimal with an optional leading "+", or none (see above).
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// A variable read as an unsigned number no larger than `max`; none when
// unset, not UTF-8, not such a number or too large. With `trim`, surrounding
// Unicode white space is dropped first.
std::optional<std::uint64_t> env_unsigned(const Environment& env, std::string_view name, std::uint64_t max,
                                          bool trim);

struct LaneSettings {
  std::uint64_t idle_seconds = 1800;         // QIV_SESSION_IDLE_S
  std::uint32_t max_context_tokens = 64000;  // QIV_SESSION_MAX_CONTEXT
  std::uint32_t max_turns = 100;             // QIV_SESSION_MAX_TURNS
  bool reuse = true;                         // QIV_SESSION_REUSE: off only for "0"
  bool keep_files = false;                   // QIV_SESSION_KEEP_FILES: on only for "1"

  static LaneSettings from_env(const Environment& env = process_environment());
  friend bool operator==(const LaneSettings&, const LaneSettings&) = default;
};

// Durations are whole seconds; a count beyond what std::chrono::nanoseconds
// holds (about 292 years) is held at that largest count, so converting them
// to finer units never overflows.
struct ModelHttpSettings {
  std::chrono::seconds connect_timeout{10};        // QIV_HTTP_CONNECT_TIMEOUT_S
  std::chrono::seconds idle_timeout{120};          // QIV_HTTP_IDLE_TIMEOUT_S
  std::chrono::seconds request_timeout{600};       // QIV_HTTP_TIMEOUT_S
  std::optional<std::uint32_t> max_output_tokens;  // QIV_MAX_OUTPUT_TOKENS; none: no cap

  static ModelHttpSettings from_env(const Environment& env = process_environment());
  friend bool operator==(const ModelHttpSettings&, const ModelHttpSettings&) = default;
};

struct RetryPolicy {
  std::chrono::milliseconds base_delay{500};  // fixed
  std::chrono::milliseconds max_delay{30000};  // fixed
  std::chrono::seconds offline_window{60};     // QIV_MODEL_OFFLINE_S
  std::uint32_t max_retries = 4;               // QIV_MODEL_RETRIES

  static RetryPolicy from_env(const Environment& env = process_environment());
  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

}  // namespace qiv::model
