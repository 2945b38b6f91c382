#include "qiv/core/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "qiv/core/scrub.hpp"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

namespace qiv::log {
namespace {

struct Directive {
  std::string target;  // empty: the default level
  Level level;
};

struct State {
  std::mutex mu;
  std::vector<Directive> directives{{"", Level::warn}};
  std::shared_ptr<spdlog::logger> logger;
};

State& state() {
  static State s;
  return s;
}

bool parse_level(std::string_view text, Level& out) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off}};
  for (auto [name, level] : kLevels) {
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      out = level;
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<Directive> parse_directives(std::string_view text) {
  std::vector<Directive> out{{"", Level::warn}};
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    Level level;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(part, level)) out.front().level = level;
      continue;
    }
    if (parse_level(trim(part.substr(eq + 1)), level)) out.push_back({std::string(trim(part.substr(0, eq))), level});
  }
  return out;
}

// `qiv_runtime` matches `qiv_runtime` and `qiv_runtime::harness`, not `qiv_runtimex`.
bool target_matches(std::string_view pattern, std::string_view target) {
  if (!target.starts_with(pattern)) return false;
  return target.size() == pattern.size() || target.substr(pattern.size()).starts_with("::");
}

Level level_for(const std::vector<Directive>& ds, std::string_view target) {
  Level level = ds.front().level;
  std::size_t best = 0;
  bool found = false;
  for (std::size_t i = 1; i < ds.size(); ++i) {
    if (target_matches(ds[i].target, target) && (!found || ds[i].target.size() >= best)) {
      level = ds[i].level;
      best = ds[i].target.size();
      found = true;
    }
  }
  return level;
}

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// Messages and field values often carry text from outside (error texts,
// names, replies). Written raw, a line break in them would start what reads
// as a log line of its own, so control characters are always escaped; inside
// a quoted value the quote and the backslash are too.
void append_escaped(std::string& line, std::string_view text, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    if (c == '\n') {
      line.append("\\n");
    } else if (c == '\r') {
      line.append("\\r");
    } else if (c == '\t') {
      line.append("\\t");
    } else if (is_control(c)) {
      const auto byte = static_cast<unsigned char>(c);
      line.append("\\x");
      line.push_back(kHex[byte >> 4]);
      line.push_back(kHex[byte & 0xF]);
    } else {
      if (quoted && (c == '"' || c == '\\')) line.push_back('\\');
      line.push_back(c);
    }
  }
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

}  // namespace

bool init(const std::filesystem::path& home) {
  auto& s = state();
  const char* env = std::getenv("QIV_LOG");
  auto directives = parse_directives(env ? env : "warn");
  auto file = home / "qiv.log";
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (!ec && size > kRotateBytes) std::filesystem::rename(file, home / "log.1", ec);
  std::shared_ptr<spdlog::logger> logger;
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
    logger = std::make_shared<spdlog::logger>("qiv", std::move(sink));
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::warn);
  } catch (const std::exception&) {
    return false;
  }
  std::lock_guard lock(s.mu);
  s.directives = std::move(directives);
  s.logger = std::move(logger);
  return true;
}

void set_filter(std::string_view directives) {
  auto parsed = parse_directives(directives);
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.directives = std::move(parsed);
}

bool enabled(Level level, std::string_view target) {
  if (level == Level::off) return false;
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.logger && level >= level_for(s.directives, target);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (level == Level::off) return;
  std::shared_ptr<spdlog::logger> logger;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (!s.logger || level < level_for(s.directives, target)) return;
    logger = s.logger;
  }
  // Scrubbed here rather than at the call sites, so no caller can forget:
  // error texts of tools and providers routinely quote the request that
  // carried a key.
  std::string line;
  line.reserve(target.size() + message.size() + 16);
  line.append(target).append(": ");
  append_escaped(line, scrub_secrets(message), false);
  for (const auto& f : fields) {
    line.append(" ").append(f.key).append("=");
    const std::string value = scrub_secrets(f.value);
    const bool quote = value.empty() || value.find_first_of(" \"=") != std::string::npos ||
                       std::any_of(value.begin(), value.end(), is_control);
    if (!quote) {
      line.append(value);
      continue;
    }
    line.push_back('"');
    append_escaped(line, value, true);
    line.push_back('"');
  }
  try {
    logger->log(to_spdlog(level), "{}", line);
  } catch (...) {
    // A log line that cannot be written is not worth failing the caller for.
  }
}

void flush() {
  std::shared_ptr<spdlog::logger> logger;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    logger = s.logger;
  }
  if (logger) logger->flush();
}

}  // namespace qiv::log
