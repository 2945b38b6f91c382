/*
 * Turns recorded speech into text on this computer with whisper, and fetches and checks the model
 * file that needs. A recording is validated, waits for the single permit and runs on its own
 * thread, which takes the cached engine or loads it; the segments return through a one-shot
 * result. The engine is loaded only from a file whose size and SHA-256 match the pin, a verdict
 * remembered in memory and beside the file. Downloads go to a temporary file that is renamed after
 * the same check. A watcher thread releases the engine when it has been idle.
 */
#include "qiv/transcribe/transcriber.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ggml.h"
#include "qiv/core/digest.hpp"
#include "qiv/core/errno_text.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/limits.hpp"
#include "qiv/core/oneshot.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/model/http/http_client.hpp"
#include "whisper.h"

namespace qiv::transcribe {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The watcher looks every 5 seconds and releases after 45, so an unused engine goes at the first
// look after 45 seconds, roughly 45 to 50 after its last use.
constexpr auto kIdleCheckEvery = 5s;
constexpr auto kIdleRelease = 45s;

// The error number is a parameter because errno may already have been overwritten by the time the
// text is built, for instance by a close().
SpeechError io_error(std::string_view what, const fs::path& path, int err) {
  return SpeechError(SpeechErrorKind::Io, fmt::format("{} {}: {}", what, path.string(), errno_text(err)));
}

void discard_engine_log(ggml_log_level, const char*, void*) {}

// The engine and its tensor library write their progress to standard error
// unless told otherwise; dictation must leave the console and the log alone.
void speech_log_silence() {
  // The log callbacks belong to the whole process and not to one Transcriber, so they are set once
  // however many are made.
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(discard_engine_log, nullptr);
    ggml_log_set(discard_engine_log, nullptr);
  });
}

// The digest verdict of each model file version seen in this process, so that
// a 141 MiB file is hashed once, not at every recording.
struct FileVersion {
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  ino_t inode = 0;
  dev_t device = 0;
  std::string digest;
  // Compares the digest too, so a caller that only wants to know whether the file is the same one
  // must make the digests equal first.
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// Reads in pieces of 1 MiB so that the model is never held whole. Gives nothing if the file cannot
// be opened or read to its end; a digest of a part would look like a wrong model.
std::optional<std::string> file_sha256(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Sha256 hash;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal can interrupt a read before any byte arrives; that is no failure, and the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hash.finish_hex();
}

// The verdict of a model file is also kept beside it ("<name>.verdict"), so
// that a later start of the program does not hash 141 MiB again. It is
// believed only for the same file version it was made for; one that cannot
// be read or written only costs the hash.
fs::path verdict_path(const fs::path& model) { return fs::path(model.string() + ".verdict"); }

// Serves both for writing the verdict and for checking it, so a field added here is compared as
// well, and verdicts kept without it stop matching and cost one new hash.
Json verdict_json(const FileVersion& v) {
  return Json{{"size", v.size},   {"mtime_ns", v.mtime_ns}, {"inode", static_cast<std::uint64_t>(v.inode)},
              {"device", static_cast<std::uint64_t>(v.device)}, {"sha256", v.digest}};
}

std::optional<std::string> kept_verdict(const fs::path& model, const FileVersion& version) {
  auto text = read_owned_file(verdict_path(model), kSettingsFileMaxBytes);
  if (!text || !*text) return std::nullopt;
  auto kept = parse_json(**text);
  if (!kept || !kept->is_object() || !(*kept)["sha256"].is_string()) return std::nullopt;
  // Builds the record this file would have if the kept digest were its own, and compares the
  // whole. A model that was touched differs in mtime_ns, one that was replaced usually in inode
  // too, and the kept digest is then not used.
  FileVersion made = version;
  made.digest = (*kept)["sha256"].get<std::string>();
  if (*kept != verdict_json(made)) return std::nullopt;
  return made.digest;
}

void keep_verdict(const fs::path& model, const FileVersion& version) {
  const fs::path file = verdict_path(model);
  // Without the lock nothing is written, and a failed write is ignored: the digest is already
  // known to the caller, and a later start can hash again.
  auto lock = FileLock::acquire(lock_path_for(file), {});
  if (lock) (void)write_file_whole(file, print_json(verdict_json(version)));
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace

const PinnedModel& pinned_speech_model() {
  // Address, size and digest come from macros set by the build and describe one file, so they have
  // to change together. With only one of them changed, each download would end as a mismatch or as
  // too large.
  static const PinnedModel pin{QIV_SPEECH_MODEL_URL, QIV_SPEECH_MODEL_SIZE, QIV_SPEECH_MODEL_SHA256};
  return pin;
}

std::string_view speech_status_name(SpeechStatus status) {
  // Has no default branch, so compilers that warn about unhandled enumerators point here when a
  // status is added. The return after it covers a value outside the enumeration.
  switch (status) {
    case SpeechStatus::not_installed: return "not-installed";
    case SpeechStatus::downloading: return "downloading";
    case SpeechStatus::ready: return "ready";
    case SpeechStatus::failed: return "failed";
  }
  return "not-installed";
}

Json speech_state_json(const SpeechState& state) {
  // Absent values leave their key out instead of writing null: a ready model gives only "status",
  // and a download just begun gives "downloading" with downloaded 0 and the total.
  Json out = Json::object();
  out["status"] = std::string(speech_status_name(state.status));
  if (state.downloaded) out["downloaded"] = *state.downloaded;
  if (state.total) out["total"] = *state.total;
  if (state.error) out["error"] = *state.error;
  return out;
}

// Goes from cheap to costly: file type and size, the verdict in memory, the verdict beside the
// file, and only then the full hash. A partly copied model is refused by its size without being
// read.
bool speech_model_ready(const fs::path& path, const PinnedModel& pin) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uintmax_t>(st.st_size) != pin.size) return false;
  // The modification time becomes one number of nanoseconds: 2 seconds and 5 nanoseconds give
  // 2000000005. The digest stays empty for now, which the comparison below relies on.
  FileVersion version{static_cast<std::uintmax_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_ino,
                      st.st_dev, {}};
  static std::mutex mutex;
  static std::map<std::string, FileVersion> verdicts;  // one entry per model path: bounded
  {
    // Held for the lookup only. Hashing happens without the mutex, so a slow check of one model
    // does not hold up a check of another.
    std::lock_guard lock(mutex);
    auto it = verdicts.find(path.string());
    if (it != verdicts.end()) {
      FileVersion seen = it->second;
      // With the digest cleared, == compares just size, time, inode and device against the version
      // built above. If they agree, the remembered digest decides, and a wrong model is refused
      // again without being read.
      seen.digest.clear();
      if (seen == version) return it->second.digest == pin.sha256;
    }
  }
  if (auto kept = kept_verdict(path, version)) {
    version.digest = std::move(*kept);
  } else {
    auto digest = file_sha256(path);
    // A file that could not be read gets no verdict, so the next call tries again instead of
    // remembering the failure.
    if (!digest) return false;
    version.digest = std::move(*digest);
    keep_verdict(path, version);
  }
  // Has to be worked out before the version is moved into the map two lines below, since the move
  // empties its digest.
  const bool ready = version.digest == pin.sha256;
  std::lock_guard lock(mutex);
  verdicts[path.string()] = std::move(version);
  return ready;
}

// Removes segments that are one bracketed remark such as "(music)" or "[noise]", which the engine
// writes for sounds that are not speech. Surrounding whitespace is ignored, and the brackets must
// be of the same kind.
std::vector<TranscriptSegment> drop_annotations(std::vector<TranscriptSegment> segments) {
  std::erase_if(segments, [](const TranscriptSegment& s) {
    std::string_view t = trim_unicode_whitespace(s.text);
    // A lone "(" is kept. The check also guards front() and back(), which are undefined on the
    // empty text a blank segment trims to.
    if (t.size() < 2) return false;
    return (t.front() == '(' && t.back() == ')') || (t.front() == '[' && t.back() == ']');
  });
  return segments;
}

std::string transcript_text(const std::vector<TranscriptSegment>& segments) {
  std::string joined;
  // Joined without a separator because the engine's segments bring their own leading space: "
  // Hello" and " world" give "Hello world" after the trim.
  for (const auto& s : segments) joined += s.text;
  return std::string(trim_unicode_whitespace(joined));
}

// The loaded engine shared by the recordings and the idle watcher.
struct Transcriber::Engine {
  struct Cache {
    std::shared_ptr<whisper_context> context;
    Clock::Instant last_use{};
  };
  Guarded<Cache> cache{"speech engine cache"};
  // True while a watcher is being started or is running; start_idle_watcher uses it to keep to
  // one.
  std::atomic<bool> watching{false};
  // Counts real loads and not uses, so it shows whether recordings shared the cached engine.
  std::atomic<std::size_t> loads{0};
  std::shared_ptr<const Clock> clock;
  PinnedModel pin;

  std::expected<std::shared_ptr<whisper_context>, SpeechError> load(const fs::path& model) {
    // Held through the whole load, so a second caller waits and then finds the context instead of
    // loading the model a second time. idle_check takes the same lock and cannot release a context
    // halfway through this.
    auto c = cache.lock();
    if (c->context) {
      c->last_use = clock->now();
      return c->context;
    }
    const SpeechError failed(SpeechErrorKind::Load, "speech model could not be loaded");
    // c_str() ends at the first NUL, so the engine would open a different path from the one
    // checked.
    if (model.native().find('\0') != std::string::npos) return std::unexpected(failed);
    // A file that is not the pinned model is never handed to the engine: it
    // aborts the program on a malformed one.
    if (!speech_model_ready(model, pin)) return std::unexpected(failed);
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    params.flash_attn = false;
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    // Loads the weights without working memory: the context can be cached and shared, and each
    // recording creates its own state in transcribe_blocking.
    whisper_context* raw = whisper_init_from_file_with_params_no_state(model.c_str(), params);
    if (!raw) return std::unexpected(failed);
    // The deleter frees the engine when the last holder lets go, either the cache or a recording
    // that is still using it.
    c->context = std::shared_ptr<whisper_context>(raw, whisper_free);
    c->last_use = clock->now();
    loads.fetch_add(1);
    return c->context;
  }

  // False once the cache is empty; the watcher then ends.
  bool idle_check() {
    auto c = cache.lock();
    if (c->context) {
      // The cast drops fractions, so 44.9 seconds count as 44 and the engine stays. last_use is
      // set when a recording asks load() for the context.
      auto idle = std::chrono::duration_cast<std::chrono::seconds>(clock->now() - c->last_use);
      if (idle < kIdleRelease) return true;
      c->context.reset();  // a recording still running keeps its own reference
    }
    // Cleared while the cache is still locked, so the flag is down before another recording can
    // load an engine and ask for a watcher.
    watching.store(false);
    return false;
  }
};

namespace {

using Segments = std::vector<TranscriptSegment>;

std::expected<Segments, SpeechError> transcribe_blocking(const std::shared_ptr<whisper_context>& engine,
                                                         const std::optional<std::string>& language,
                                                         const std::vector<std::int16_t>& samples, bool timestamps) {
  // A new state for each recording keeps one recording's results out of the next, while the loaded
  // weights are shared. It is freed on every way out, early returns included.
  std::unique_ptr<whisper_state, void (*)(whisper_state*)> state(whisper_init_state(engine.get()),
                                                                 whisper_free_state);
  if (!state) return std::unexpected(SpeechError(SpeechErrorKind::Engine, "speech engine could not start"));
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.no_timestamps = !timestamps;
  // These switches are separate from the log callbacks: whisper can print its progress and text
  // directly, so silencing the log is not enough.
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  // A null language makes whisper detect it. Otherwise the pointer goes into the caller's string,
  // which has to live until the transcription has ended.
  params.language = language ? language->c_str() : nullptr;
  std::vector<float> pcm(samples.size());
  // Scales 16-bit samples to the engine's range of -1 to 1: -32768 gives -1.0, 16384 gives 0.5 and
  // 32767 just under 1. The later cast of the count to int fits because speech_transcribe allows
  // 7680000 samples at most.
  std::ranges::transform(samples, pcm.begin(), [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
  if (whisper_full_with_state(engine.get(), state.get(), params, pcm.data(), static_cast<int>(pcm.size())) != 0) {
    return std::unexpected(SpeechError(SpeechErrorKind::Engine, "recording could not be transcribed"));
  }
  Segments out;
  const int count = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < count; ++i) {
    if (i >= whisper_full_n_segments_from_state(state.get())) {
      return std::unexpected(SpeechError(SpeechErrorKind::Engine, "transcript segment could not be read"));
    }
    const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
    if (!text) return std::unexpected(SpeechError(SpeechErrorKind::Engine, "transcript segment could not be decoded"));
    // A segment can begin or end within a multi-byte character, since the engine's tokens are
    // pieces of bytes; lossy decoding keeps one such character from failing the transcript.
    // whisper counts time in steps of 10 ms, so both ends pass through engine_time_ms.
    out.push_back({utf8::decode_lossy(text), engine_time_ms(whisper_full_get_segment_t0_from_state(state.get(), i)),
                   engine_time_ms(whisper_full_get_segment_t1_from_state(state.get(), i))});
  }
  return out;
}

}  // namespace

Transcriber::Transcriber(TranscriberOptions options)
    : options_(std::move(options)),
      folder_(options_.home / kSpeechModelFolder),
      state_("speech model state"),
      engine_(std::make_shared<Engine>()) {
  speech_log_silence();
  engine_->clock = options_.clock;
  engine_->pin = options_.pin;
  // With no verdict in memory or beside the file this hashes the whole model, so the first
  // construction can take noticeably longer than later ones.
  state_.lock()->status = speech_model_ready(model_path(), options_.pin) ? SpeechStatus::ready
                                                                         : SpeechStatus::not_installed;
}

Transcriber::~Transcriber() { close(); }

void Transcriber::close() {
  // Set before the threads are shut down, so that recordings and watchers arriving meanwhile are
  // turned away instead of being started.
  closed_.store(true);
  threads_.shutdown();
}

fs::path Transcriber::model_path() const { return folder_ / kSpeechModelFile; }

SpeechState Transcriber::speech_status() const { return *state_.lock(); }

void Transcriber::set_state(SpeechState state) { *state_.lock() = std::move(state); }

std::size_t Transcriber::engine_loads() const { return engine_->loads.load(); }

bool Transcriber::engine_cached() const { return static_cast<bool>(engine_->cache.lock()->context); }

bool Transcriber::idle_check() { return engine_->idle_check(); }

std::expected<void, SpeechError> Transcriber::speech_model_download(std::stop_token stop) {
  // One download at a time. A second caller waits here, and the check that follows then finds the
  // finished file, so it returns without fetching anything.
  auto held = download_lock_.acquire(stop);
  if (!held) return std::unexpected(SpeechError(SpeechErrorKind::Cancelled, "speech model download was cancelled"));
  if (speech_model_ready(model_path(), options_.pin)) {
    set_state({SpeechStatus::ready, std::nullopt, std::nullopt, std::nullopt});
    return {};
  }
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return std::unexpected(io_error("cannot create", folder_, ec.value()));
  // In the model's own folder, so that the final rename stays within one file system. The process
  // number keeps two running programs from writing to the same temporary file.
  const fs::path temporary = folder_ / fmt::format(".{}.{}.download", kSpeechModelFile, ::getpid());
  set_state({SpeechStatus::downloading, 0, options_.pin.size, std::nullopt});
  auto done = download_into(temporary, stop);
  if (!done) {
    // All failures of download_into are cleaned up here, so it can return from any point without
    // removing the file itself.
    fs::remove(temporary, ec);
    set_state({SpeechStatus::failed, std::nullopt, std::nullopt, done.error().full_text()});
    return std::unexpected(std::move(done.error()));
  }
  set_state({SpeechStatus::ready, std::nullopt, std::nullopt, std::nullopt});
  return {};
}

std::expected<void, SpeechError> Transcriber::download_into(const fs::path& temporary, std::stop_token stop) {
  namespace http = qiv::model::http;
  // One deadline for all the hops and the body: if a redirect took 4 of the 300 seconds, the next
  // request gets 296. The remainder is kept from going below zero.
  const auto deadline = options_.clock->now() + kDownloadLimit;
  auto http_error = [](const http::HttpError& e) { return SpeechError(SpeechErrorKind::Http, e.full_text()); };
  std::string url = options_.pin.location;
  std::optional<http::StreamedResponse> reply;
  // The HTTP layer follows no redirect and the model host answers with one:
  // a few are followed here, each to https only.
  for (int hop = 0;; ++hop) {
    http::Options o;
    o.https_only = true;
    o.connect_timeout = kConnectLimit;
    o.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(Clock::Instant::duration::zero(), deadline - options_.clock->now()));
    o.ca_file = options_.ca_file;
    auto opened = http::open(http::Request{.method = "GET", .url = url, .headers = {}, .body = {}}, o, stop);
    if (!opened) {
      const auto kind = opened.error().kind;
      // These kinds mean that no connection came about, which a person can mend by going online or
      // copying the file in. Other failures keep their plain HTTP text.
      const bool unreached = kind == http::HttpErrorKind::Resolve || kind == http::HttpErrorKind::ConnectRefused ||
                             kind == http::HttpErrorKind::ConnectTimeout || kind == http::HttpErrorKind::Connect;
      if (!unreached) return std::unexpected(http_error(opened.error()));
      // The model's source could not be reached at all: the person hears
      // what is missing and the two ways to it, the network's reason after.
      return std::unexpected(SpeechError(
          SpeechErrorKind::Http,
          fmt::format("the speech model could not be fetched ({}): connect this computer to the internet and "
                      "dictate again, or put {} into {}",
                      opened.error().full_text(), kSpeechModelFile, utf8::decode_lossy(folder_.string()))));
    }
    const auto status = opened->status();
    if (status >= 300 && status < 400) {
      auto location = opened->headers().get("Location");
      if (!location || location->empty()) {
        return std::unexpected(SpeechError(SpeechErrorKind::Http, fmt::format(
            "speech model download was redirected (HTTP {}) without a location", status)));
      }
      // Hops count from 0, so five redirects are followed and the sixth is refused: at most six
      // requests.
      if (hop >= kMaxRedirects) {
        return std::unexpected(SpeechError(SpeechErrorKind::Http, "speech model download was redirected too often"));
      }
      std::string next(*location);
      if (next.starts_with("/")) {
        // Same host: scheme and authority of the current address.
        auto authority_end = url.find('/', url.find("://") + 3);
        next = url.substr(0, authority_end) + next;
      }
      url = std::move(next);  // a scheme other than https is refused by the next open
      continue;
    }
    if (status < 200 || status >= 300) {
      return std::unexpected(SpeechError(SpeechErrorKind::Http,
                                         fmt::format("speech model download failed: HTTP status {}", status)));
    }
    // Only the headers have been looked at so far; the body is read piece by piece further down.
    // The response has to outlive the loop, hence the optional outside it.
    reply.emplace(std::move(*opened));
    break;
  }

  // Truncates what an earlier attempt with the same name may have left, which would otherwise
  // remain behind a shorter download.
  int fd = ::open(temporary.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(io_error("cannot create", temporary, errno));
  auto close_fd = [&fd] {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  Sha256 hash;
  std::uint64_t count = 0;
  for (;;) {
    auto chunk = reply->next_chunk();
    if (!chunk) {
      close_fd();
      return std::unexpected(http_error(chunk.error()));
    }
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    // The sum stops at the largest value instead of wrapping round to a small one, which would get
    // past the size check below.
    count = bytes.size() > UINT64_MAX - count ? UINT64_MAX : count + bytes.size();
    // Checked before the piece is written, so the file on disk never grows beyond the pinned size,
    // whatever the server sends.
    if (count > options_.pin.size) {
      close_fd();
      return std::unexpected(SpeechError(SpeechErrorKind::TooLarge, "speech model download is larger than expected"));
    }
    hash.update(bytes);
    // write() may take fewer bytes than offered: if 60 of 100 are taken, the next round starts at
    // byte 60.
    for (std::size_t off = 0; off < bytes.size();) {
      ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Kept aside because closing the file can change errno.
        int err = errno;
        close_fd();
        return std::unexpected(io_error("cannot write", temporary, err));
      }
      off += static_cast<std::size_t>(n);
    }
    state_.lock()->downloaded = count;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    fd = -1;
    return std::unexpected(io_error("cannot write", temporary, err));
  }
  fd = -1;
  // A body that ended early fails on the count, one of the right length with other content on the
  // digest; both are reported as a mismatch.
  if (count != options_.pin.size || hash.finish_hex() != options_.pin.sha256) {
    return std::unexpected(SpeechError(SpeechErrorKind::Mismatch,
                                       "speech model download did not match the pinned QIV release"));
  }
  std::error_code ec;
  // Comes after the size and digest check and after the data was flushed, so the model's name
  // never stands for a partial or wrong file. Within one folder the rename replaces an older model
  // in one step.
  fs::rename(temporary, model_path(), ec);
  if (ec) return std::unexpected(io_error("cannot move into place", model_path(), ec.value()));
  return {};
}

std::expected<std::vector<TranscriptSegment>, SpeechError> Transcriber::speech_transcribe(
    std::vector<std::int16_t> samples, std::optional<std::string> language, bool timestamps, std::stop_token stop) {
  static_assert(kMaxRecordingSamples == 8 * 60 * 16'000, "the refusal below says eight minutes");
  if (samples.empty() || samples.size() > kMaxRecordingSamples) {
    return std::unexpected(
        SpeechError(SpeechErrorKind::Recording, "recording is empty or longer than eight minutes"));
  }
  // Blank and "auto" both mean detection, which the engine is asked for by passing no language.
  if (language && (is_blank(*language) || *language == "auto")) language.reset();
  // whisper_lang_id reads up to the first NUL, so "en" followed by a NUL and more would pass as
  // "en". It gives a negative number for a language it does not know.
  if (language && (language->find('\0') != std::string::npos || whisper_lang_id(language->c_str()) < 0)) {
    return std::unexpected(SpeechError(SpeechErrorKind::Recording, "unsupported dictation language"));
  }
  // Taken after the input checks, so a bad request is refused at once instead of waiting behind a
  // running recording.
  auto permit = permit_.acquire(stop);
  if (!permit) return std::unexpected(SpeechError(SpeechErrorKind::Cancelled, "dictation was cancelled"));

  // The work owns its permit, samples and engine reference: a caller that
  // stops waiting returns at once and the work still ends in order.
  using Result = std::expected<Segments, SpeechError>;
  auto result = std::make_shared<OneShot<std::shared_ptr<const Result>>>();
  auto work = [engine = engine_, path = model_path(), language = std::move(language), samples = std::move(samples),
               timestamps, result, held = std::move(*permit)](std::stop_token) mutable {
    Result out = [&]() -> Result {
      // The engine is C++ that may throw: the caller gets its text instead of
      // waiting for an answer that never comes.
      try {
        auto context = engine->load(path);
        if (!context) return std::unexpected(context.error());
        return transcribe_blocking(*context, language, samples, timestamps);
      } catch (const std::exception& e) {
        return std::unexpected(SpeechError(SpeechErrorKind::Worker, fmt::format("speech transcription failed: {}", e.what())));
      } catch (...) {
        return std::unexpected(SpeechError(SpeechErrorKind::Worker, "speech transcription failed"));
      }
    }();
    // Released before the result is handed over: a caller that gets its answer and records again
    // at once finds the permit free.
    held.release();
    result->set(std::make_shared<const Result>(std::move(out)));
  };
  if (closed_.load() || !threads_.spawn("qiv-transcribe", std::move(work))) {
    return std::unexpected(SpeechError(SpeechErrorKind::Worker, "speech transcription is shutting down"));
  }
  auto done = result->wait(stop);
  // Giving up the wait does not stop the engine. The work goes on and keeps its permit until it is
  // done, so the next recording waits for it.
  if (!done) return std::unexpected(SpeechError(SpeechErrorKind::Cancelled, "dictation was cancelled"));
  start_idle_watcher();
  return **done;
}

void Transcriber::start_idle_watcher() {
  if (!options_.idle_watcher || closed_.load()) return;
  // exchange sets the flag and tells whether it was already set, in one step, so of two recordings
  // that finish together only one starts a watcher.
  if (engine_->watching.exchange(true)) return;
  // Holds the engine and not the Transcriber, so the thread touches nothing that belongs to the
  // object that started it.
  auto started = threads_.spawn("qiv-speech-idle", [engine = engine_](std::stop_token stop) {
    // Sleeps before it looks, and ends as soon as the sleep reports an interruption or idle_check
    // finds or leaves the cache empty.
    while (engine->clock->sleep_for(kIdleCheckEvery, stop) && engine->idle_check()) {
    }
    engine->watching.store(false);
  });
  // With the flag left up after a failed start, no later recording would try again and the engine
  // would never be released.
  if (!started) engine_->watching.store(false);
}

std::expected<std::string, SpeechError> Transcriber::speech_transcribe_text(std::vector<std::int16_t> samples,
                                                                            std::optional<std::string> language,
                                                                            std::stop_token stop) {
  auto segments = speech_transcribe(std::move(samples), std::move(language), false, stop);
  if (!segments) return std::unexpected(std::move(segments.error()));
  // Remarks are dropped while the segments are still separate; in the joined text they could no
  // longer be told from spoken words.
  return transcript_text(drop_annotations(std::move(*segments)));
}

std::expected<std::vector<TranscriptSegment>, SpeechError> Transcriber::speech_transcribe_segments(
    std::vector<std::int16_t> samples, std::optional<std::string> language, std::stop_token stop) {
  // The same path as the plain text, but with timestamps on, so that the start and end of each
  // remaining segment are usable.
  auto segments = speech_transcribe(std::move(samples), std::move(language), true, stop);
  if (!segments) return std::unexpected(std::move(segments.error()));
  return drop_annotations(std::move(*segments));
}

}  // namespace qiv::transcribe
