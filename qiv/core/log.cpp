#include "qiv/core/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "qiv/core/internal/log_sink.hpp"
#include "qiv/core/log_filter.hpp"
#include "qiv/core/scrub.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/chrono.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "qiv/core/text.hpp"

namespace qiv::log {
namespace {

struct State {
  std::mutex install_mu;  // orders installs; taken before mu
  std::mutex mu;
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

State& state() {
  static State s;
  return s;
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
  append_escaped_controls(line, text, quoted ? "\"\\" : "");
}

// qiv.log, opened by the rules for files of ours and set aside as qiv.log.1
// whenever it has grown past kRotateBytes, at start and while running. Every
// write goes straight to the file. Nothing here reaches the error stream: a
// line that cannot be written is dropped, and a rotation that fails empties
// the file instead (so the log stays bounded), whose first line then says
// why it begins there.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LogFileSink(std::filesystem::path home) : home_(std::move(home)) {}

  // Opens the file, first setting aside one that is already too large.
  std::expected<void, FileError> open() {
    std::lock_guard lock(mutex_);
    QIV_TRY(open_file());
    if (size_ > kRotateBytes) rotate();
    return {};
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (size_ > kRotateBytes) rotate();
    if (!file_) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const std::string_view line(formatted.data(), formatted.size());
    if (write_all(file_.fd(), line)) size_ += line.size();
  }
  void flush_() override {}

 private:
  std::filesystem::path file_path() const { return home_ / "qiv.log"; }

  std::expected<void, FileError> open_file() {
    file_ = QIV_TRY(open_owned_file(file_path(), {.access = FileAccess::append, .create = true, .max_bytes = std::nullopt}));
    struct stat st{};
    size_ = ::fstat(file_.fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return {};
  }

  void rotate() {
    file_ = FileHandle();
    std::string failure;
    if (::rename(file_path().c_str(), (home_ / "qiv.log.1").c_str()) != 0) failure = std::strerror(errno);
    if (!open_file()) {
      file_ = FileHandle();  // nothing more is written, so the log stays bounded
      return;
    }
    if (failure.empty()) return;
    if (::ftruncate(file_.fd(), 0) != 0) {
      file_ = FileHandle();
      return;
    }
    size_ = 0;
    std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z warning ",
                                   std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    line += "qiv_core::log: the log could not be set aside as qiv.log.1 and was emptied instead reason=\"";
    append_escaped(line, failure, true);
    line += "\"\n";
    if (write_all(file_.fd(), line)) size_ += line.size();
  }

  const std::filesystem::path home_;
  FileHandle file_;
  std::uint64_t size_ = 0;
};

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

std::expected<std::shared_ptr<spdlog::logger>, FileError> open_logger(const std::filesystem::path& home) {
  auto sink = std::make_shared<LogFileSink>(home.empty() ? std::filesystem::path(".") : home);
  QIV_TRY(sink->open());
  try {
    auto logger = std::make_shared<spdlog::logger>("qiv", std::move(sink));
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::trace);
    // spdlog's own handler would print to the error stream, where the
    // program's one failure line belongs.
    logger->set_error_handler([](const std::string&) {});
    return logger;
  } catch (const std::exception& e) {
    return std::unexpected(FileError(FileErrorKind::io, std::string("starting the log: ") + e.what()));
  }
}

// With `replace` false an installed sink stays and the answer is false.
std::expected<bool, FileError> install(const std::filesystem::path& home, bool replace) {
  auto& s = state();
  // Held while the file is opened, so two first installs cannot both win.
  std::lock_guard installing(s.install_mu);
  if (!replace) {
    std::lock_guard lock(s.mu);
    if (s.logger) return false;
  }
  Filter filter = Filter::from_env();
  auto logger = QIV_TRY(open_logger(home));
  std::lock_guard lock(s.mu);
  s.filter = std::move(filter);
  s.logger = std::move(logger);
  return true;
}

}  // namespace

std::expected<bool, FileError> init(const std::filesystem::path& home) { return install(home, false); }

std::expected<void, FileError> internal::replace_sink(const std::filesystem::path& home) {
  QIV_TRY(install(home, true));
  return {};
}

void set_filter(std::string_view directives) {
  Filter parsed = Filter::parse(directives).value_or(Filter());
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.filter = std::move(parsed);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (level == Level::off) return;
  std::shared_ptr<spdlog::logger> logger;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (!s.logger || level < s.filter.level_for(target)) return;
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
