// Dictation's speech recognition on this computer: the speech model file (a
// pinned download, checked by size and SHA-256 before it is ever loaded), the
// loaded engine kept between recordings and released when idle, and the
// transcription of a recording into text or timed segments.
//
//   auto t = std::make_shared<Transcriber>(TranscriberOptions{.home = home});
//   t->speech_model_download(stop);                       // once; at once when in place
//   auto text = t->speech_transcribe_text(std::move(samples), std::nullopt, stop);
//
// Recordings are 16 kHz mono 16-bit samples; one is transcribed at a time, the
// others wait in arrival order. A caller that stops waiting returns at once;
// its work runs to its end on a thread of the Transcriber and only then lets
// the next recording in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/clock.hpp"
#include "qiv/core/error.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/transcribe/limits.hpp"

namespace qiv::transcribe {

enum class SpeechErrorKind {
  Io,          // the model folder, the temporary file or the rename
  Http,        // the download's request or reply
  TooLarge,    // the download went past the pinned size
  Mismatch,    // the download's size or digest differs from the pin
  Load,        // the model could not be loaded
  Engine,      // the engine could not start or run a recording
  Recording,   // the recording or its language was refused
  Cancelled,   // the caller stopped waiting
  Worker,      // the blocking work ended abnormally
};
using SpeechError = qiv::Error<SpeechErrorKind>;

inline constexpr std::string_view kSpeechModelFile = "ggml-base.bin";
inline constexpr std::string_view kSpeechModelFolder = "transcription";

// Where the model comes from and what it must be: settings of the build.
struct PinnedModel {
  std::string location;  // https
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hex characters
};
// The pinned base model of this build.
const PinnedModel& pinned_speech_model();

enum class SpeechStatus { not_installed, downloading, ready, failed };
std::string_view speech_status_name(SpeechStatus status);

struct SpeechState {
  SpeechStatus status = SpeechStatus::not_installed;
  std::optional<std::uint64_t> downloaded;  // only while downloading
  std::optional<std::uint64_t> total;
  // Only when failed: what went wrong and the way out, for whoever waits on
  // the download without having asked for it (a recording in progress).
  std::optional<std::string> error;
  friend bool operator==(const SpeechState&, const SpeechState&) = default;
};
// {"status":"downloading","downloaded":N,"total":M}, absent counts left out;
// {"status":"failed","error":"..."}.
Json speech_state_json(const SpeechState& state);

struct TranscriptSegment {
  std::string text;  // as the engine gives it, invalid UTF-8 replaced
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

// A path that names a regular file (links followed) of exactly `pin.size`
// bytes whose SHA-256 is `pin.sha256`. The digest is computed once per file
// version (size, modification time, inode and device) and kept in the
// process and in "<path>.verdict" beside the file, so a later start reads
// it instead of the whole file: a damaged or swapped file of the right
// length reads as not ready and is never loaded, since the engine aborts
// the whole program on a malformed model.
bool speech_model_ready(const std::filesystem::path& path, const PinnedModel& pin);

// What the host's dictation calls. Every operation may wait; each returns
// promptly once `stop` is requested.
class DictationService {
 public:
  virtual ~DictationService() = default;
  virtual SpeechState speech_status() const = 0;
  // Nothing when the model is in place (at once) or once it has been
  // downloaded and checked.
  [[nodiscard]] virtual std::expected<void, SpeechError> speech_model_download(std::stop_token stop) = 0;
  [[nodiscard]] virtual std::expected<std::string, SpeechError> speech_transcribe_text(
      std::vector<std::int16_t> samples, std::optional<std::string> language, std::stop_token stop) = 0;
  [[nodiscard]] virtual std::expected<std::vector<TranscriptSegment>, SpeechError> speech_transcribe_segments(
      std::vector<std::int16_t> samples, std::optional<std::string> language, std::stop_token stop) = 0;
};

struct TranscriberOptions {
  std::filesystem::path home;  // the model folder is home/transcription
  PinnedModel pin = pinned_speech_model();
  std::shared_ptr<const Clock> clock = system_clock();
  std::optional<std::string> ca_file;  // tests: the loopback server's CA
  bool idle_watcher = true;             // tests of the idle rule drive idle_check themselves
};

// An engine time (units of 10 ms) in milliseconds; a time that is not
// positive counts as 0.
inline std::int64_t engine_time_ms(std::int64_t t) { return t > 0 ? t * 10 : 0; }

// Drops the segments that are only a non-speech note, "(music)" or
// "[BLANK_AUDIO]"; blank segments stay.
std::vector<TranscriptSegment> drop_annotations(std::vector<TranscriptSegment> segments);
// The remaining texts joined as they are, trimmed at both ends.
std::string transcript_text(const std::vector<TranscriptSegment>& segments);

class Transcriber final : public DictationService, public std::enable_shared_from_this<Transcriber> {
 public:
  explicit Transcriber(TranscriberOptions options);
  ~Transcriber() override;
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  SpeechState speech_status() const override;
  [[nodiscard]] std::expected<void, SpeechError> speech_model_download(std::stop_token stop) override;
  [[nodiscard]] std::expected<std::string, SpeechError> speech_transcribe_text(std::vector<std::int16_t> samples,
                                                                 std::optional<std::string> language,
                                                                 std::stop_token stop) override;
  [[nodiscard]] std::expected<std::vector<TranscriptSegment>, SpeechError> speech_transcribe_segments(
      std::vector<std::int16_t> samples, std::optional<std::string> language, std::stop_token stop) override;

  // The segments before filtering (with times when `timestamps`).
  [[nodiscard]] std::expected<std::vector<TranscriptSegment>, SpeechError> speech_transcribe(
      std::vector<std::int16_t> samples, std::optional<std::string> language, bool timestamps,
      std::stop_token stop);

  // One check of the idle watcher: releases an engine unused for 45 whole
  // seconds; false once the cache is empty (the watcher then ends).
  bool idle_check();
  // Engines loaded from the model file so far.
  std::size_t engine_loads() const;
  bool engine_cached() const;

  // Stops the idle watcher and refuses to start another; running work ends
  // on its own.
  void close();

  std::filesystem::path model_path() const;

 private:
  struct Engine;
  void start_idle_watcher();
  void set_state(SpeechState state);
  [[nodiscard]] std::expected<void, SpeechError> download_into(const std::filesystem::path& temporary,
                                                              std::stop_token stop);

  const TranscriberOptions options_;
  const std::filesystem::path folder_;
  mutable Guarded<SpeechState> state_;
  CancellableMutex download_lock_;
  Semaphore permit_{1};
  std::shared_ptr<Engine> engine_;
  std::atomic<bool> closed_{false};
  ThreadSet threads_;  // last: its threads end before the rest goes
};

}  // namespace qiv::transcribe
