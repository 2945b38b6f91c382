/*
 * Prepares the command that runs a tool, and sorts the text of a failed run into an error by
 * searching its lower-case form for known phrases. cli_run_error chains the two text steps:
 * cli_sign_in_hint may append a sentence, then cli_limit_error chooses between usage limit,
 * overload and plain provider error. claude_rate_limits_read stands apart and turns reported usage
 * windows into a sorted SubscriptionUsage. No state is kept between calls, and the current time is
 * always passed in.
 */
#include "qiv/model/cli/errors.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "qiv/core/scrub.hpp"
#include "qiv/core/text.hpp"
#include "qiv/model/backends/cli_tools.hpp"

extern char** environ;

namespace qiv::model::cli {

namespace {

// Plain substring search in which case counts, so callers pass lower-case text and words. A stem
// such as `authenticat` covers both "authenticate" and "authentication".
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// "+" and decimal digits that fit in 64 bits, nothing else.
std::optional<std::uint64_t> reset_seconds(std::string_view text) {
  // `from_chars` accepts no plus sign, so a single one is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that is not a digit, so `12x` would pass as 12 without
  // the check of `end`. A number beyond 64 bits sets `error`.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::filesystem::path, ModelError> cli_tool_path(CliTool tool, const Environment& env) {
  if (auto path = cli_tool_locate(tool, env)) return *path;
  return std::unexpected(missing_credential("the " + std::string(cli_tool_name(tool)) + " CLI is not installed (" +
                                            std::string(cli_install_command(tool)) + ")"));
}

os::Command cli_tool_command(const std::filesystem::path& program, const Environment& env) {
  os::Command command{.program = program.string()};
  // The tool is a model back end that signs in with the person's keys under
  // whatever names its own settings give them (a custom provider's key
  // variable), so it keeps what other children are kept from, but for the
  // program's own secrets; an account's environment removes its provider's
  // again.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // Read from the process itself and not from `env`, which supplies only PATH here. The split at
    // the first `=` keeps later ones in the value.
    const std::string_view entry(*e);
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos || !is_secret_variable(entry) || is_own_secret_variable(entry)) continue;
    command.env[std::string(entry.substr(0, equals))] = std::string(entry.substr(equals + 1));
  }
  const auto folder = program.parent_path();
  // A bare program name has no folder to add; an empty PATH entry would stand for the current
  // directory.
  if (folder.empty()) return command;
  const auto path = env.text("PATH");
  command.env["PATH"] = path ? folder.string() + ":" + *path : folder.string();
  return command;
}

std::string cli_sign_in_hint(CliTool tool, std::string_view text) {
  const std::string lower = to_lower_full(text);
  if (!contains_any(lower, {"login", "log in", "logged in", "sign in", "authenticat", "unauthorized"})) {
    return std::string(text);
  }
  return std::string(text) + ". Sign in with `" + std::string(cli_sign_in_command(tool)) + "`";
}

std::string cli_reset_wait_text(std::uint64_t r) {
  // Rounds started minutes up, so `m` runs from 0 to 60. For 3601 seconds it is 0 + 1, giving "1 h
  // 1 min"; a result of 60 is carried into the hour below.
  const std::uint64_t m = (r % 3600) / 60 + (r % 60 != 0 ? 1 : 0);
  if (r >= 3600) {
    const std::uint64_t h = r / 3600;
    if (m == 0) return std::to_string(h) + " h";
    if (m == 60) return std::to_string(h + 1) + " h";
    return std::to_string(h) + " h " + std::to_string(m) + " min";
  }
  // Reached only for 0, since a single second already counts as a minute.
  if (m == 0) return "under a minute";
  return std::to_string(m) + " min";
}

ModelError cli_limit_error(CliTool tool, std::string_view text, std::optional<std::uint64_t> reset_at,
                           std::uint64_t now_s) {
  const std::string name(cli_tool_name(tool));
  const std::string lower = to_lower_full(text);
  // Tested before the overload words, so a text that holds both kinds of phrase is reported as a
  // usage limit.
  if (contains_any(lower, {"usage limit", "limit reached"})) {
    std::string message;
    std::optional<std::uint64_t> reset;
    // The last bar separates the time, so the message may contain bars of its own.
    if (const auto bar = text.rfind('|'); bar != std::string_view::npos) {
      message = trim_unicode_whitespace(text.substr(0, bar));
      reset = reset_seconds(trim_unicode_whitespace(text.substr(bar + 1)));
    } else {
      message = trim_unicode_whitespace(text);
    }
    while (message.ends_with('.')) message.pop_back();
    std::string out = std::string(cli_tool_label(tool)) + ": " + message;
    // The time in the text wins, even when it has passed; `reset_at` serves only when the text has
    // none or an unreadable one.
    if (!reset) reset = reset_at;
    // The comparison also guards the unsigned subtraction, which would wrap to a huge wait for a
    // reset in the past.
    if (reset && now_s <= *reset) out += ". It resets in " + cli_reset_wait_text(*reset - now_s);
    out += ". Use another model meanwhile (/model).";
    return provider_error(name, std::move(out));
  }
  if (contains_any(lower, {"rate limit", "too many requests", "overloaded", "429", "529"})) {
    return overloaded_error(name, std::string(text));
  }
  return provider_error(name, std::string(text));
}

ModelError cli_run_error(CliTool tool, std::string_view text, std::optional<std::uint64_t> reset_at,
                         std::uint64_t now_s) {
  // The hint goes in first so that it survives in whichever error is chosen.
  return cli_limit_error(tool, cli_sign_in_hint(tool, text), reset_at, now_s);
}

std::string start_failure_text(const os::ProcessError& error) {
  // The process layer says "could not run {program}: {reason}"; the reason
  // is the system's text.
  std::string_view reason = error.message;
  // Takes the last ": ", since the program's path may hold one too; a message without it is kept
  // whole.
  if (const auto colon = reason.rfind(": "); colon != std::string_view::npos) reason.remove_prefix(colon + 2);
  return "could not start: " + std::string(reason);
}

ModelError cli_start_error(CliTool tool, const os::ProcessError& error) {
  return provider_error(std::string(cli_tool_name(tool)), start_failure_text(error));
}

ModelError cli_io_error(std::string_view text) { return provider_error("cli", std::string(text)); }

std::string cli_error_detail(std::string_view text) { return clip_trimmed(text, 300); }

std::optional<SubscriptionUsage> claude_rate_limits_read(const Json& info, std::uint64_t now_ms) {
  const auto windows = info.is_object() ? info.find("unifiedWindows") : info.end();
  // An empty `unifiedWindows` object passes and gives a usage without windows, so the status is
  // still reported.
  if (!info.is_object() || windows == info.end() || !windows->is_object()) return std::nullopt;
  SubscriptionUsage usage;
  usage.account = "claude";
  usage.reported_ms = now_ms;
  if (const auto status = info.find("status"); status != info.end() && status->is_string()) {
    // Any string but "allowed" counts as limited, "allowed_warning" included.
    usage.limited = *status != Json("allowed");
  }
  for (const auto& [key, window] : windows->items()) {
    if (!window.is_object()) continue;
    const auto utilization = window.find("utilization");
    // A window without a numeric share is dropped rather than shown as 0 percent.
    if (utilization == window.end() || !utilization->is_number()) continue;
    UsageWindow w;
    if (key == "five_hour") {
      w.minutes = 300;
    } else if (key == "seven_day") {
      w.minutes = 10080;
    } else {
      std::string bucket = key;
      std::replace(bucket.begin(), bucket.end(), '_', ' ');
      w.bucket = std::move(bucket);
    }
    // The share is a fraction: 0.456 becomes 46, and 1.2 is capped at 100.
    w.used_percent = std::clamp(std::round(utilization->get<double>() * 100), 0.0, 100.0);
    if (const auto resets = window.find("resetsAt"); resets != window.end() && resets->is_number_integer()) {
      // A negative time would turn into a huge unsigned one, so it is left out. The unsigned test
      // comes first because a very large value could look negative as `int64_t`.
      if (resets->is_number_unsigned() || resets->get<std::int64_t>() >= 0) w.resets_at = resets->get<std::uint64_t>();
    }
    usage.windows.push_back(std::move(w));
  }
  std::stable_sort(usage.windows.begin(), usage.windows.end(), [](const UsageWindow& a, const UsageWindow& b) {
    // Windows of known length go before the others. Two without a length compare as equal, which a
    // sort order requires, and the line below never reads an empty optional.
    if (!a.minutes || !b.minutes) return a.minutes.has_value() && !b.minutes.has_value();
    return *a.minutes < *b.minutes;
  });
  return usage;
}

}  // namespace qiv::model::cli
