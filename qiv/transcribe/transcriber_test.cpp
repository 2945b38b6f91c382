#include "qiv/transcribe/transcriber.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <filesystem>
#include <future>
#include <thread>

#include "qiv/core/digest.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/https_test_server.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::transcribe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qiv::testing::FakeHttpServer;
using qiv::testing::HttpField;
using qiv::testing::HttpsTestServer;
using qiv::testing::RecordedRequest;
using qiv::testing::Reply;
using qiv::testing::TempDir;
using qiv::testing::read_file;

// A stand-in model of a few hundred kilobytes: the rules are the pinned
// model's with a size and digest of the test's own.
std::string model_bytes(char fill = 'm') { return std::string(300'000, fill); }

PinnedModel pin_for(const std::string& bytes, std::string location = "https://127.0.0.1:1/ggml-base.bin") {
  return {std::move(location), bytes.size(), sha256_hex(bytes)};
}

// No download, no idle watcher: the model file is what the test writes.
TranscriberOptions local(const TempDir& home, PinnedModel pin) {
  TranscriberOptions o;
  o.home = home.path();
  o.pin = std::move(pin);
  o.idle_watcher = false;
  return o;
}

TEST(SpeechState, JsonLeavesAbsentCountsOut) {
  EXPECT_EQ(print_json(speech_state_json({SpeechStatus::ready, std::nullopt, std::nullopt, std::nullopt})), R"({"status":"ready"})");
  EXPECT_EQ(print_json(speech_state_json({SpeechStatus::downloading, 12, 147'951'465, std::nullopt})),
            R"({"status":"downloading","downloaded":12,"total":147951465})");
  EXPECT_EQ(print_json(speech_state_json({})), R"({"status":"not-installed"})");
}

TEST(SpeechModelReady, SizeDigestAndKindOfFile) {
  TempDir dir;
  const std::string bytes = model_bytes();
  const PinnedModel pin = pin_for(bytes);
  EXPECT_TRUE(speech_model_ready(dir.write("exact", bytes), pin));
  EXPECT_FALSE(speech_model_ready(dir.write("short", bytes.substr(1)), pin));
  EXPECT_FALSE(speech_model_ready(dir.write("long", bytes + "x"), pin));
  EXPECT_FALSE(speech_model_ready(dir.write("other", model_bytes('x')), pin));
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(speech_model_ready(dir / "folder", pin));
  EXPECT_FALSE(speech_model_ready(dir / "missing", pin));
  fs::create_symlink(dir / "exact", dir / "link");
  EXPECT_TRUE(speech_model_ready(dir / "link", pin));
}

TEST(SpeechModelReady, TheRealSizeLessOneIsNotReady) {
  TempDir dir;
  fs::path file = dir / "ggml-base.bin";
  { std::ofstream(file, std::ios::binary).close(); }
  fs::resize_file(file, 147'951'464);
  EXPECT_FALSE(speech_model_ready(file, pinned_speech_model()));
}

// What can be checked of the build's pin without fetching 148 MB: an https
// address on one commit of the model repository (a branch could move under
// the digest), the file's name, its size and a digest of the right form.
TEST(SpeechModelPin, TheBuildsDefaultNamesOneRevisionOfTheBaseModel) {
  const PinnedModel& pin = pinned_speech_model();
  static const std::regex fixed_revision(R"(https://[a-z0-9.-]+/[^/]+/[^/]+/resolve/[0-9a-f]{40}/ggml-base\.bin)");
  EXPECT_TRUE(std::regex_match(pin.location, fixed_revision)) << pin.location;
  EXPECT_EQ(pin.size, 147'951'465u);
  static const std::regex sha256(R"([0-9a-f]{64})");
  EXPECT_TRUE(std::regex_match(pin.sha256, sha256)) << pin.sha256;
}

TEST(SpeechModelReady, AFileSwappedAfterItsVerdictIsCheckedAgain) {
  TempDir dir;
  const std::string bytes = model_bytes();
  const PinnedModel pin = pin_for(bytes);
  fs::path file = dir.write("model", bytes);
  EXPECT_TRUE(speech_model_ready(file, pin));
  // Same length, other bytes, a new file in its place.
  fs::path other = dir.write("other", model_bytes('z'));
  fs::rename(other, file);
  EXPECT_FALSE(speech_model_ready(file, pin));
}

// A later start reads the verdict kept beside the file instead of hashing
// it again, for the same file version only. The first path is hashed and
// its verdict kept; a second path, new to this process, whose verdict file
// names the pinned digest for bytes that do not have it is believed, which
// shows the verdict, not the bytes, was read; the same verdict beside
// another file is not, and that file's own verdict replaces it.
TEST(SpeechModelReady, AVerdictKeptBesideTheFileIsBelievedForThatVersionOnly) {
  TempDir dir;
  const std::string bytes = model_bytes();
  const PinnedModel pin = pin_for(bytes);
  const fs::path first = dir.write("first", bytes);
  ASSERT_TRUE(speech_model_ready(first, pin));
  auto kept = parse_json(read_file(dir / "first.verdict"));
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ((*kept)["sha256"], pin.sha256);

  const fs::path second = dir.write("second", model_bytes('z'));
  struct stat st{};
  ASSERT_EQ(::stat(second.c_str(), &st), 0);
  const Json claim{{"size", static_cast<std::uint64_t>(st.st_size)},
                   {"mtime_ns", static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec},
                   {"inode", static_cast<std::uint64_t>(st.st_ino)},
                   {"device", static_cast<std::uint64_t>(st.st_dev)},
                   {"sha256", pin.sha256}};
  dir.write("second.verdict", print_json(claim));
  EXPECT_TRUE(speech_model_ready(second, pin));

  const fs::path third = dir.write("third", model_bytes('z'));
  dir.write("third.verdict", print_json(claim));  // another file's version
  EXPECT_FALSE(speech_model_ready(third, pin));
  EXPECT_NE(parse_json(read_file(dir / "third.verdict"))->at("sha256"), pin.sha256);
}

TEST(Transcriber, StartsFromTheModelFile) {
  TempDir home;
  const std::string bytes = model_bytes();
  EXPECT_EQ(Transcriber(local(home, pin_for(bytes))).speech_status().status,
            SpeechStatus::not_installed);
  home.write("transcription/ggml-base.bin", model_bytes('q'));
  // Right size, wrong bytes: not installed, and never loaded.
  Transcriber wrong(local(home, pin_for(bytes)));
  EXPECT_EQ(wrong.speech_status().status, SpeechStatus::not_installed);
  auto r = wrong.speech_transcribe_text(std::vector<std::int16_t>(16'000, 0), std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "speech model could not be loaded");
  EXPECT_EQ(wrong.engine_loads(), 0u);
  home.write("transcription/ggml-base.bin", bytes);
  EXPECT_EQ(Transcriber(local(home, pin_for(bytes))).speech_status().status, SpeechStatus::ready);
}

// The model host behind TLS with a test CA, as the real one is reached.
struct ModelHost {
  FakeHttpServer plain;
  HttpsTestServer front{{.names = {}, .upstream = plain.port()}};
  std::string url(std::string_view path) const { return front.url(path); }
  std::size_t gets() const { return plain.requests().size(); }
};

TranscriberOptions options_for(const TempDir& home, const ModelHost& host, const std::string& bytes) {
  return {.home = home.path(),
          .pin = pin_for(bytes, host.url("/ggml-base.bin")),
          .clock = system_clock(),
          .ca_file = host.front.ca_file().string(),
          .idle_watcher = false};
}

bool temporary_left(const TempDir& home) {
  if (!fs::exists(home / "transcription")) return false;
  for (const auto& entry : fs::directory_iterator(home / "transcription")) {
    if (entry.path().filename().string().ends_with(".download")) return true;
  }
  return false;
}

TEST(SpeechModelDownload, OutcomesByWhatTheHostSends) {
  const std::string bytes = model_bytes();
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> error;
    unsigned status = 200;
    std::vector<HttpField> headers = {};
  };
  const std::vector<Case> cases = {
      {"exact", bytes, std::nullopt},
      {"one byte more", bytes + "!", "speech model download is larger than expected"},
      {"same size, other bytes", model_bytes('o'), "speech model download did not match the pinned QIV release"},
      {"one byte less", bytes.substr(1), "speech model download did not match the pinned QIV release"},
      {"a redirect without a location", "", "speech model download was redirected (HTTP 302) without a location",
       302},
      {"a redirect to an empty location", "",
       "speech model download was redirected (HTTP 307) without a location", 307, {{"Location", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelHost host;
    host.plain.on("GET", "/ggml-base.bin",
                  [&](const RecordedRequest&) { return Reply::whole(c.status, c.body, c.headers); });
    TempDir home;
    Transcriber t(options_for(home, host, bytes));
    auto r = t.speech_model_download({});
    EXPECT_FALSE(temporary_left(home));
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().full_text();
      EXPECT_EQ(t.speech_status(), (SpeechState{SpeechStatus::ready, std::nullopt, std::nullopt, std::nullopt}));
      EXPECT_EQ(qiv::testing::read_file(t.model_path()), bytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, *c.error);
      // The state says why too, for a recording that waits on the download.
      EXPECT_EQ(t.speech_status(), (SpeechState{SpeechStatus::failed, std::nullopt, std::nullopt, r.error().full_text()}));
      EXPECT_EQ(print_json(speech_state_json(t.speech_status())),
                print_json(Json{{"status", "failed"}, {"error", r.error().full_text()}}));
      EXPECT_FALSE(fs::exists(t.model_path()));
    }
  }
}

TEST(SpeechModelDownload, FollowsRedirectsToHttpsOnly) {
  const std::string bytes = model_bytes();
  ModelHost host;
  host.plain.on("GET", "/ggml-base.bin",
                [](const RecordedRequest&) { return Reply::whole(302, "", {{"Location", "/hop"}}); });
  host.plain.on("GET", "/hop", [&](const RecordedRequest&) {
    return Reply::whole(307, "", {{"Location", host.url("/blob")}});
  });
  host.plain.on("GET", "/blob", [&](const RecordedRequest&) { return Reply::whole(200, bytes); });
  TempDir home;
  Transcriber t(options_for(home, host, bytes));
  ASSERT_TRUE(t.speech_model_download({}));
  EXPECT_EQ(host.gets(), 3u);

  // A hop to plain http is refused, as is a sixth redirect.
  host.plain.on("GET", "/hop", [&](const RecordedRequest&) {
    return Reply::whole(302, "", {{"Location", host.plain.url("/blob")}});
  });
  TempDir home2;
  Transcriber plain(options_for(home2, host, bytes));
  EXPECT_FALSE(plain.speech_model_download({}));
  EXPECT_EQ(plain.speech_status().status, SpeechStatus::failed);

  host.plain.on("GET", "/ggml-base.bin",
                [](const RecordedRequest&) { return Reply::whole(302, "", {{"Location", "/ggml-base.bin"}}); });
  TempDir home3;
  Transcriber looping(options_for(home3, host, bytes));
  const std::size_t before = host.gets();
  auto r = looping.speech_model_download({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "speech model download was redirected too often");
  EXPECT_EQ(host.gets() - before, 6u);
}

TEST(SpeechModelDownload, ShowsItsCountsAndTwoAtOnceMakeOneRequest) {
  const std::string bytes = model_bytes();
  ModelHost host;
  auto feed = std::make_shared<qiv::testing::StreamFeed>();
  host.plain.on("GET", "/ggml-base.bin", [&](const RecordedRequest&) { return Reply::streamed(feed); });
  TempDir home;
  Transcriber t(options_for(home, host, bytes));
  auto first = std::async(std::launch::async, [&] { return t.speech_model_download({}); });
  auto second = std::async(std::launch::async, [&] { return t.speech_model_download({}); });
  // The TLS front relays the reply once it is whole; until then the state
  // reads downloading with both counts.
  ASSERT_TRUE(qiv::testing::eventually([&] { return t.speech_status().status == SpeechStatus::downloading; }));
  EXPECT_EQ(print_json(speech_state_json(t.speech_status())),
            R"({"status":"downloading","downloaded":0,"total":300000})");
  feed->send(bytes.substr(0, 1000));
  feed->send(bytes.substr(1000));
  feed->finish();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(host.gets(), 1u);
}

// Nothing answers at the model's source (port 1 of this computer): the
// person is told what could not be had and what to do, the reason after.
TEST(SpeechModelDownload, ASourceThatCannotBeReachedSaysWhatToDo) {
  const std::string bytes = model_bytes();
  TempDir home;
  Transcriber t(local(home, pin_for(bytes)));
  auto r = t.speech_model_download({});
  ASSERT_FALSE(r);
  const std::string said = r.error().message;
  EXPECT_TRUE(said.starts_with("the speech model could not be fetched (")) << said;
  EXPECT_TRUE(said.ends_with("): connect this computer to the internet and dictate again, or put ggml-base.bin into " +
                             (home.path() / "transcription").string()))
      << said;
  EXPECT_EQ(t.speech_status().status, SpeechStatus::failed);
  EXPECT_FALSE(temporary_left(home));
}

TEST(SpeechModelDownload, AValidFileAfterAFailureIsReadyWithoutARequest) {
  const std::string bytes = model_bytes();
  ModelHost host;
  host.plain.on("GET", "/ggml-base.bin", [](const RecordedRequest&) { return Reply::whole(404, "gone"); });
  TempDir home;
  Transcriber t(options_for(home, host, bytes));
  auto r = t.speech_model_download({});
  ASSERT_FALSE(r);
  EXPECT_EQ(t.speech_status().status, SpeechStatus::failed);
  EXPECT_EQ(host.gets(), 1u);
  home.write("transcription/ggml-base.bin", bytes);
  ASSERT_TRUE(t.speech_model_download({}));
  EXPECT_EQ(t.speech_status().status, SpeechStatus::ready);
  EXPECT_EQ(host.gets(), 1u);
}

TEST(SpeechModelDownload, AFileOfTheRightSizeButOtherBytesIsReplaced) {
  const std::string bytes = model_bytes();
  ModelHost host;
  host.plain.on("GET", "/ggml-base.bin", [&](const RecordedRequest&) { return Reply::whole(200, bytes); });
  TempDir home;
  home.write("transcription/ggml-base.bin", model_bytes('w'));
  Transcriber t(options_for(home, host, bytes));
  EXPECT_EQ(t.speech_status().status, SpeechStatus::not_installed);
  ASSERT_TRUE(t.speech_model_download({}));
  EXPECT_EQ(qiv::testing::read_file(t.model_path()), bytes);
}

TEST(SpeechTranscribe, RecordingAndLanguageChecksComeFirst) {
  // No model is installed: a recording that passes the checks fails at the
  // load, one that does not is refused with its own sentence.
  TempDir home;
  Transcriber t(local(home, pin_for(model_bytes())));
  struct Case {
    std::size_t samples;
    std::optional<std::string> language;
    std::string message;
  };
  const std::string empty_or_long = "recording is empty or longer than eight minutes";
  const std::string not_loaded = "speech model could not be loaded";
  const std::vector<Case> cases = {
      {7'680'000, std::nullopt, not_loaded},
      {7'680'001, std::nullopt, empty_or_long},
      {0, std::nullopt, empty_or_long},
      {16'000, " en", "unsupported dictation language"},
      {16'000, std::string("en\0", 3), "unsupported dictation language"},
      {16'000, "klingon", "unsupported dictation language"},
      {16'000, "   ", not_loaded},
      {16'000, "auto", not_loaded},
      {16'000, "", not_loaded},
      {16'000, "en", not_loaded},
      {16'000, "english", not_loaded},
  };
  // The permit is held throughout: a refused recording never waits for it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + std::to_string(c.samples));
    auto r = t.speech_transcribe_text(std::vector<std::int16_t>(c.samples, 0), c.language, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(SpeechTranscribe, AFileThatIsNotAModelIsNotLoaded) {
  // Pinned as it is, so that it reaches the engine's loader.
  TempDir home;
  const std::string junk(4096, 'j');
  home.write("transcription/ggml-base.bin", junk);
  Transcriber t(local(home, pin_for(junk)));
  auto r = t.speech_transcribe_segments(std::vector<std::int16_t>(16'000, 0), std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "speech model could not be loaded");
  EXPECT_FALSE(t.engine_cached());
}

TEST(TranscriptRules, AnnotationsDropAndTextsJoin) {
  using S = std::vector<TranscriptSegment>;
  struct Case {
    S in;
    S kept;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{" [BLANK_AUDIO]", 0, 100}}, {}, ""},
      {{{" Hello", 0, 500}, {" world.", 500, 900}}, {{" Hello", 0, 500}, {" world.", 500, 900}}, "Hello world."},
      {{{" (music)", 0, 1}, {" Yes", 1, 2}}, {{" Yes", 1, 2}}, "Yes"},
      {{{" [", 0, 1}, {"  ", 1, 2}}, {{" [", 0, 1}, {"  ", 1, 2}}, "["},
      {{{"[a) ", 0, 1}}, {{"[a) ", 0, 1}}, "[a)"},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    auto kept = drop_annotations(c.in);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(transcript_text(kept), c.text);
  }
  EXPECT_EQ(engine_time_ms(-1), 0);
  EXPECT_EQ(engine_time_ms(0), 0);
  EXPECT_EQ(engine_time_ms(150), 1500);
}

}  // namespace
}  // namespace qiv::transcribe

namespace qiv::transcribe {
namespace {

// A model in whisper.cpp's file layout with the smallest sizes it takes
// (every weight zero), written at test time: enough to load the engine and
// run it, not to recognise anything.
std::string tiny_model() {
  std::string out;
  auto i32 = [&](std::int32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  // Four audio layers: the engine knows its model kinds by that count. A
  // model of zeros never ends a window's text by itself, so the engine decodes
  // each window to its bound, half the text context: a short context keeps
  // that to a few dozen tokens rather than the real models' 220.
  const std::int32_t vocab = 51864, audio_ctx = 1500, state = 8, heads = 1, audio_layers = 4, text_layers = 1,
                     text_ctx = 64, mels = 80;
  i32(0x67676d6c);  // "ggml"
  // ftype 1: matrices and convolutions in 16-bit floats, as the engine's
  // convolution wants them.
  for (std::int32_t v : {vocab, audio_ctx, state, heads, audio_layers, text_ctx, state, heads, text_layers, mels, 1}) i32(v);
  i32(mels);
  i32(201);
  out.append(std::size_t{mels} * 201 * sizeof(float), '\0');
  // A few token texts (the engine looks the blank up by its text); it names
  // the rest itself.
  const std::vector<std::string> words = {" ", " Hello", " world."};
  i32(static_cast<std::int32_t>(words.size()));
  for (const auto& w : words) {
    i32(static_cast<std::int32_t>(w.size()));
    out += w;
  }
  auto tensor = [&](std::string name, std::vector<std::int32_t> ne) {
    const bool half = name.ends_with("weight") && ne.size() > 1;
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(half ? 1 : 0);
    std::size_t n = 1;
    for (auto d : ne) {
      i32(d);
      n *= static_cast<std::size_t>(d);
    }
    out += name;
    out.append(n * (half ? 2 : sizeof(float)), '\0');
  };
  auto block = [&](const std::string& p) {
    tensor(p + "mlp_ln.weight", {state});
    tensor(p + "mlp_ln.bias", {state});
    tensor(p + "mlp.0.weight", {state, 4 * state});
    tensor(p + "mlp.0.bias", {4 * state});
    tensor(p + "mlp.2.weight", {4 * state, state});
    tensor(p + "mlp.2.bias", {state});
  };
  auto attention = [&](const std::string& p, const std::string& ln, const std::string& attn) {
    tensor(p + ln + ".weight", {state});
    tensor(p + ln + ".bias", {state});
    tensor(p + attn + ".query.weight", {state, state});
    tensor(p + attn + ".query.bias", {state});
    tensor(p + attn + ".key.weight", {state, state});
    tensor(p + attn + ".value.weight", {state, state});
    tensor(p + attn + ".value.bias", {state});
    tensor(p + attn + ".out.weight", {state, state});
    tensor(p + attn + ".out.bias", {state});
  };
  tensor("encoder.positional_embedding", {state, audio_ctx});
  tensor("encoder.conv1.weight", {3, mels, state});
  tensor("encoder.conv1.bias", {1, state});
  tensor("encoder.conv2.weight", {3, state, state});
  tensor("encoder.conv2.bias", {1, state});
  tensor("encoder.ln_post.weight", {state});
  tensor("encoder.ln_post.bias", {state});
  for (int i = 0; i < audio_layers; ++i) {
    const std::string p = "encoder.blocks." + std::to_string(i) + ".";
    block(p);
    attention(p, "attn_ln", "attn");
  }
  tensor("decoder.positional_embedding", {state, text_ctx});
  tensor("decoder.token_embedding.weight", {state, vocab});
  tensor("decoder.ln.weight", {state});
  tensor("decoder.ln.bias", {state});
  block("decoder.blocks.0.");
  attention("decoder.blocks.0.", "attn_ln", "attn");
  attention("decoder.blocks.0.", "cross_attn_ln", "cross_attn");
  return out;
}

std::vector<std::int16_t> noise(std::size_t samples) {
  std::vector<std::int16_t> out(samples);
  std::uint32_t x = 12345;
  for (auto& s : out) {
    x = x * 1103515245u + 12345u;
    s = static_cast<std::int16_t>((x >> 16) % 20000) - 10000;
  }
  return out;
}

struct TinyEngine : ::testing::Test {
  TempDir home;
  std::string model = tiny_model();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Transcriber> t;
  void SetUp() override {
    home.write("transcription/ggml-base.bin", model);
    TranscriberOptions o = local(home, pin_for(model));
    o.clock = clock;
    t = std::make_unique<Transcriber>(std::move(o));
  }
};

TEST_F(TinyEngine, LoadsOnceRunsAndIsReleasedAfter45IdleSeconds) {
  EXPECT_EQ(t->speech_status().status, SpeechStatus::ready);
  auto segments = t->speech_transcribe_segments(noise(48'000), std::nullopt, {});
  ASSERT_TRUE(segments) << segments.error().full_text();
  for (const auto& s : *segments) {
    EXPECT_GE(s.start_ms, 0);
    EXPECT_GE(s.end_ms, 0);
  }
  auto text = t->speech_transcribe_text(noise(16'000), "en", {});
  ASSERT_TRUE(text) << text.error().full_text();
  EXPECT_EQ(t->engine_loads(), 1u);

  clock->advance(44s);
  EXPECT_TRUE(t->idle_check());
  EXPECT_TRUE(t->engine_cached());
  clock->advance(1s);
  EXPECT_FALSE(t->idle_check());
  EXPECT_FALSE(t->engine_cached());
  ASSERT_TRUE(t->speech_transcribe_text(noise(16'000), std::nullopt, {}));
  EXPECT_EQ(t->engine_loads(), 2u);
}

// The engine and its tensor library report every load and run on standard
// error unless told otherwise: a recording leaves the console of the
// program that dictates, and its log, as they were.
TEST_F(TinyEngine, ARecordingWritesNothingToStandardErrorOrTheLog) {
  qiv::testing::LogCapture log;
  ::testing::internal::CaptureStderr();
  auto text = t->speech_transcribe_text(noise(16'000), "en", {});
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(text) << text.error().full_text();
  ASSERT_EQ(t->engine_loads(), 1u);
  EXPECT_EQ(printed, "");
  for (const char* engine : {"whisper", "ggml"}) EXPECT_EQ(log.text().find(engine), std::string::npos) << log.text();
}

TEST_F(TinyEngine, ACallerThatStopsWaitingReturnsAtOnceAndItsWorkGivesThePermitBack) {
  std::stop_source gone;
  auto abandoned = std::async(std::launch::async, [&] {
    return t->speech_transcribe_text(noise(960'000), std::nullopt, gone.get_token());
  });
  ASSERT_TRUE(qiv::testing::eventually([&] { return t->engine_loads() == 1u; }));
  gone.request_stop();
  const auto asked = std::chrono::steady_clock::now();
  auto r = abandoned.get();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "dictation was cancelled");

  // The abandoned work gives the permit back when it ends, and the next
  // recording then runs; a permit never given back fails here, not by hanging.
  // The engine's threads spin at every step, so on a crowded machine the two
  // take minutes where they take seconds alone: the bound sits just under
  // the test runner's limit.
  std::stop_source bound;
  auto next = std::async(std::launch::async, [&] {
    return t->speech_transcribe_text(noise(16'000), std::nullopt, bound.get_token());
  });
  const bool answered = next.wait_for(240s) == std::future_status::ready;
  bound.request_stop();
  EXPECT_TRUE(answered) << "the abandoned work kept the permit";
  auto n = next.get();
  EXPECT_TRUE(n) << n.error().full_text();
}

}  // namespace
}  // namespace qiv::transcribe
