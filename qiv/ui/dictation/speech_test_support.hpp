// A speech service for the dictation tests that really listens: Debian's
// pocketsphinx with its en-us model, held to a grammar of the test's own
// sentences (no Debian package ships a whisper model), and recordings of
// those sentences spoken by espeak-ng and made 16 kHz mono 16-bit by sox.
//
//   SphinxSpeech speech({"please open the project notes", "hello world"});
//   auto bytes = spoken("hello world");         // little-endian samples
//   auto table = std::make_shared<DictationTable>(speech.shared());
//
// A segment is one of the sentences (text with a leading blank, as whisper
// gives it) or, where no sentence fits, one word; its times come from the
// recogniser's frames (10 ms each).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qiv/transcribe/transcriber.hpp"

namespace qiv::ui::testing {

class SphinxSpeech final : public transcribe::DictationService {
 public:
  explicit SphinxSpeech(std::vector<std::string> sentences);
  ~SphinxSpeech() override;

  transcribe::SpeechState speech_status() const override;
  [[nodiscard]] std::expected<void, transcribe::SpeechError> speech_model_download(std::stop_token stop) override;
  [[nodiscard]] std::expected<std::string, transcribe::SpeechError> speech_transcribe_text(
      std::vector<std::int16_t> samples, std::optional<std::string> language, std::stop_token stop) override;
  [[nodiscard]] std::expected<std::vector<transcribe::TranscriptSegment>, transcribe::SpeechError>
  speech_transcribe_segments(std::vector<std::int16_t> samples, std::optional<std::string> language,
                             std::stop_token stop) override;

  // What status answers (ready at first).
  void set_state(transcribe::SpeechState state);
  // What preparing answers (nothing at first: the model is in place).
  void fail_preparing(std::optional<std::string> message);
  // Runs at the start of every transcription, with the samples' count; a
  // test holds one there to interleave calls.
  void on_transcribe(std::function<void(std::size_t samples)> hook);

  // The sample counts of the transcriptions so far, in order.
  std::vector<std::size_t> transcriptions() const;
  std::size_t preparations() const;

 private:
  [[nodiscard]] std::expected<std::vector<transcribe::TranscriptSegment>, transcribe::SpeechError> recognise(
      const std::vector<std::int16_t>& samples, std::stop_token stop);

  struct Decoder;
  std::unique_ptr<Decoder> decoder_;
  const std::vector<std::string> sentences_;
  mutable std::mutex mutex_;
  transcribe::SpeechState state_{transcribe::SpeechStatus::ready, std::nullopt, std::nullopt, std::nullopt};
  std::optional<std::string> preparing_error_;
  std::function<void(std::size_t)> hook_;
  std::vector<std::size_t> transcriptions_;
  std::size_t preparations_ = 0;
};

// The sentence spoken by espeak-ng, as 16 kHz mono signed 16-bit
// little-endian bytes; fails the test (and answers "") without the programs.
std::string spoken(const std::string& sentence);
// `seconds` of silence in the same form.
std::string silence(double seconds);

}  // namespace qiv::ui::testing
