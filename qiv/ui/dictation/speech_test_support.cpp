/*
 * Lets the dictation tests transcribe real speech: one pocketsphinx decoder is built with a
 * grammar of the test's sentences, and each transcription feeds it a whole recording, then joins
 * the recognised words back into those sentences with their times. Both transcribe calls go
 * through recognise, which records the call and runs the test's hook before it looks at the stop
 * token or takes the decoder. Two locks are kept apart, one for the settable answers and counts,
 * one for the decoder. The helpers at the end make recordings as raw bytes, while the service
 * takes 16-bit samples.
 */
#include "qiv/ui/dictation/speech_test_support.hpp"

#include <err.h>
#include <pocketsphinx.h>

#include <gtest/gtest.h>

#include <sstream>

#include "qiv/core/text.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

// sphinxbase's grammar reader keeps parts of every grammar it reads, which
// no call of the library gives back: LeakSanitizer leaves them out of the
// ui tests' report (it asks the program for this hook).
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libsphinxbase.so.3\n"; }

namespace qiv::ui::testing {

namespace {

constexpr const char* kModel = "/usr/share/pocketsphinx/model/en-us/en-us";
constexpr const char* kDictionary = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";

using transcribe::SpeechError;
using transcribe::SpeechErrorKind;
using transcribe::TranscriptSegment;

std::vector<std::string> words_of(const std::string& sentence) {
  std::vector<std::string> words;
  std::istringstream in(sentence);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Both frame numbers are inclusive, as ps_seg_frames gives them.
struct Word {
  std::string text;
  int first = 0;  // frames of 10 ms
  int last = 0;
};

}  // namespace

// Owns both pocketsphinx handles. Either stays null when the constructor gives up early, so the
// destructor checks each.
struct SphinxSpeech::Decoder {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* ps = nullptr;
  std::mutex mutex;  // one recognition at a time
  ~Decoder() {
    if (ps) ps_free(ps);
    if (config) cmd_ln_free_r(config);
  }
};

// A failure here is an EXPECT, since gtest's ASSERT cannot be used in a constructor. The object
// then lives on with a null ps, which recognise answers with a Load error.
SphinxSpeech::SphinxSpeech(std::vector<std::string> sentences)
    : decoder_(std::make_unique<Decoder>()), sentences_(std::move(sentences)) {
  err_set_logfp(nullptr);
  // Silence kept and the whole recording normalised at once: the times are
  // the recording's own, and one recording is heard alike every time.
  decoder_->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", kModel, "-dict", kDictionary, "-logfn",
                                 "/dev/null", "-remove_silence", "no", "-cmn", "batch", nullptr);
  EXPECT_NE(decoder_->config, nullptr) << "pocketsphinx-en-us is not installed";
  if (!decoder_->config) return;
  decoder_->ps = ps_init(decoder_->config);
  EXPECT_NE(decoder_->ps, nullptr);
  if (!decoder_->ps) return;
  // One or more of the sentences, in any order.
  std::string grammar = "#JSGF V1.0;\ngrammar dictation;\npublic <said> = (";
  // The sentences "hello world" and "good day" give "( hello world | good day )+ ;". They go in as
  // they are, so they must hold plain words of the dictionary and no JSGF signs such as | or
  // brackets.
  for (std::size_t i = 0; i < sentences_.size(); ++i) grammar += (i ? " | " : " ") + sentences_[i];
  grammar += " )+ ;\n";
  EXPECT_GE(ps_set_jsgf_string(decoder_->ps, "dictation", grammar.c_str()), 0) << grammar;
  EXPECT_GE(ps_set_search(decoder_->ps, "dictation"), 0);
}

SphinxSpeech::~SphinxSpeech() = default;

transcribe::SpeechState SphinxSpeech::speech_status() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void SphinxSpeech::set_state(transcribe::SpeechState state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

void SphinxSpeech::fail_preparing(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  preparing_error_ = std::move(message);
}

void SphinxSpeech::on_transcribe(std::function<void(std::size_t)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<std::size_t> SphinxSpeech::transcriptions() const {
  std::lock_guard lock(mutex_);
  return transcriptions_;
}

std::size_t SphinxSpeech::preparations() const {
  std::lock_guard lock(mutex_);
  return preparations_;
}

std::expected<void, SpeechError> SphinxSpeech::speech_model_download(std::stop_token) {
  std::lock_guard lock(mutex_);
  ++preparations_;
  // The message stays set, so each later call fails too until fail_preparing is given nullopt.
  // Failed preparations are counted as well.
  if (preparing_error_) return std::unexpected(SpeechError(SpeechErrorKind::Http, *preparing_error_));
  return {};
}

std::expected<std::vector<TranscriptSegment>, SpeechError> SphinxSpeech::recognise(
    const std::vector<std::int16_t>& samples, std::stop_token stop) {
  if (samples.empty() || samples.size() > transcribe::kMaxRecordingSamples) {
    return std::unexpected(SpeechError(SpeechErrorKind::Recording, "recording is empty or longer than eight minutes"));
  }
  std::function<void(std::size_t)> hook;
  {
    std::lock_guard lock(mutex_);
    // Counted before the stop token is looked at, so a cancelled transcription is in the list,
    // while one refused for its length is not.
    transcriptions_.push_back(samples.size());
    // The hook is copied out and run without the lock: it may block, or call this object's other
    // methods, which take the same mutex.
    hook = hook_;
  }
  if (hook) hook(samples.size());
  // Looked at after the hook, so a test can request the stop while it holds the call there. Once
  // decoding starts, a stop no longer has an effect.
  if (stop.stop_requested()) return std::unexpected(SpeechError(SpeechErrorKind::Cancelled, "dictation was cancelled"));
  std::lock_guard busy(decoder_->mutex);
  ps_decoder_t* ps = decoder_->ps;
  if (!ps) return std::unexpected(SpeechError(SpeechErrorKind::Load, "speech model could not be loaded"));
  // The last argument says that this is the whole recording, which the batch normalisation set in
  // the constructor relies on.
  if (ps_start_utt(ps) < 0 || ps_process_raw(ps, samples.data(), samples.size(), FALSE, TRUE) < 0 ||
      ps_end_utt(ps) < 0) {
    return std::unexpected(SpeechError(SpeechErrorKind::Engine, "recording could not be transcribed"));
  }
  std::vector<Word> words;
  // ps_seg_next frees the iterator when it reaches the end; leaving this loop early would need
  // ps_seg_free.
  for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
    std::string word = ps_seg_word(seg);
    // Silence, noise and the grammar's empty steps.
    if (word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '(') continue;
    // The dictionary marks further pronunciations with a number: "read(2)" becomes "read", or it
    // would not match the sentence's word.
    if (const auto alternate = word.find('('); alternate != std::string::npos) word.resize(alternate);
    Word w{std::move(word), 0, 0};
    ps_seg_frames(seg, &w.first, &w.last);
    words.push_back(std::move(w));
  }
  // Words that make one of the sentences become its segment.
  std::vector<TranscriptSegment> segments;
  // The longest sentence that fits at word i wins, the earlier one on a tie. With "open" and "open
  // the notes", the words open, the, notes become one segment, not three.
  for (std::size_t i = 0; i < words.size();) {
    std::size_t taken = 0;
    std::string text;
    for (const std::string& sentence : sentences_) {
      const auto expected = words_of(sentence);
      if (i + expected.size() > words.size()) continue;
      bool fits = true;
      for (std::size_t k = 0; k < expected.size() && fits; ++k) fits = words[i + k].text == expected[k];
      if (fits && expected.size() > taken) {
        taken = expected.size();
        text = sentence;
      }
    }
    // A word that starts no sentence is its own segment; taking at least one word also keeps the
    // loop moving.
    if (taken == 0) {
      taken = 1;
      text = words[i].text;
    }
    // First frame 30 and last frame 84 give the times 300 and 840.
    segments.push_back({" " + text, std::int64_t{words[i].first} * 10, std::int64_t{words[i + taken - 1].last} * 10});
    i += taken;
  }
  return segments;
}

std::expected<std::string, SpeechError> SphinxSpeech::speech_transcribe_text(std::vector<std::int16_t> samples,
                                                                             std::optional<std::string>,
                                                                             std::stop_token stop) {
  auto segments = recognise(samples, std::move(stop));
  if (!segments) return std::unexpected(std::move(segments.error()));
  return transcribe::transcript_text(*segments);
}

std::expected<std::vector<TranscriptSegment>, SpeechError> SphinxSpeech::speech_transcribe_segments(
    std::vector<std::int16_t> samples, std::optional<std::string>, std::stop_token stop) {
  return recognise(samples, std::move(stop));
}

std::string spoken(const std::string& sentence) {
  qiv::testing::TempDir dir;
  const auto wav = dir / "said.wav";
  const auto raw = dir / "said.raw";
  const auto said = qiv::testing::run_program("/usr/bin/espeak-ng", {"-w", wav.string(), sentence});
  EXPECT_EQ(said.exit_code, 0) << "espeak-ng: " << said.err;
  // sox runs even when espeak-ng failed, so both exit codes are reported before the empty answer.
  const auto made = qiv::testing::run_program(
      "/usr/bin/sox", {wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-L", "-t", "raw",
                       raw.string()});
  EXPECT_EQ(made.exit_code, 0) << "sox: " << made.err;
  if (said.exit_code != 0 || made.exit_code != 0) return {};
  return qiv::testing::read_file(raw);
}

std::string silence(double seconds) {
  // The cast comes before the doubling, so the byte count is a whole number of samples: 0.5
  // seconds is 8000 samples, 16000 bytes. The seconds must not be negative.
  return std::string(static_cast<std::size_t>(seconds * 16'000) * 2, '\0');
}

}  // namespace qiv::ui::testing
