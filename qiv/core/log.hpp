// The logging facade: structured events with a target and fields.
//
// Events are filtered by the QIV_LOG directives (qiv/core/log_filter.hpp;
// "warn" when it is unset or does not parse as a whole).
//
// Until init() names a home folder nothing is written. init() opens
// `qiv.log` there by the rules for files of ours (qiv/core/owned_file.hpp: a
// link or a FIFO is refused, a new file is 0600). Whenever the file has grown
// past 5,242,880 bytes, at the opening or while running, it is set aside as
// `qiv.log.1` (replacing the one before) and a new one begun; when that fails the
// file is emptied instead, so the log stays bounded, and its first line says
// so. Writing never fails a caller and never reaches the error stream.
// The message and every field value pass through the secret scrubber
// (qiv/core/scrub.hpp) before they are written, so a credential quoted in an
// error text never reaches the file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "qiv/core/owned_file.hpp"

namespace qiv::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, off };

struct Field {
  std::string_view key;
  std::string value;
};

inline constexpr std::uintmax_t kRotateBytes = 5'242'880;

// Installs the process-wide sink: opens <home>/qiv.log with the filter from
// QIV_LOG. True once installed. A sink is installed once per process: when
// one already is, this answers false and changes nothing (no file is opened
// or set aside). When the file cannot be opened the error says why, nothing
// is installed, and a later call may try again.
[[nodiscard]] std::expected<bool, FileError> init(const std::filesystem::path& home);

// Replaces the filter (as QIV_LOG would set it); text that does not parse
// gives "warn", none of it applied.
void set_filter(std::string_view directives);

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
void flush();

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::error, t, m, f); }

}  // namespace qiv::log
