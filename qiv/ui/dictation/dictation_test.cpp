// Dictation through Host::call as the carriers make it: the six rows, the
// held-chat router's place rule in front of them, a speech service that
// really recognises spoken sentences, the upload table's limits and the
// sweeper on an injected clock.
#include "qiv/ui/dictation/dictation.hpp"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "qiv/core/base64.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/dictation/speech_test_support.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/own_task_drop_test_support.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/places/held/held_routes.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using testing::SphinxSpeech;
using testing::silence;
using testing::spoken;

// Tests speak these by index and compare the recognised text with the same entries, so changing
// one changes both the audio and the expected words.
const std::vector<std::string> kSentences = {
    "please open the project notes",
    "the quick brown fox jumps over the lazy dog",
    "send the report to the team today",
    "hello world",
};

// An unexpected success yields a marker text, so a comparison with an expected message fails
// plainly instead of reading an error that is not there.
std::string error_of(const CallResult& result) { return result ? std::string("(answered)") : result.error().message; }

// The files the uploads keep in `folder`.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  // The iterator's order is unspecified, so callers may count the paths or take the one file, but
  // must not rely on positions. The folder has to exist, which open_with sees to.
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path());
  return out;
}

// Opens a real host over a temporary folder with a hand-moved clock, and wraps each dictation row
// in a helper. The helpers go through Host::call, so the routes and the client stamp are exercised
// along with the table.
class DictationTest : public ::testing::Test, protected testing::HostFixture {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::filesystem::path audio = dir / "audio";
  // Stays null when the fixture opens without a service or with another one; such tests must not
  // touch it.
  std::shared_ptr<SphinxSpeech> speech;
  std::shared_ptr<Host> host;

  void open(bool with_service = true) {
    if (with_service) speech = std::make_shared<SphinxSpeech>(kSentences);
    open_with(speech);
  }
  // Returns void because the ASSERT below leaves the function on failure. Run from SetUp, a fatal
  // failure here makes GoogleTest skip the test's body, so tests may use `host` without checking
  // it.
  void open_with(std::shared_ptr<transcribe::DictationService> service) {
    std::filesystem::create_directories(audio);
    HostOptions options;
    options.engine = next_engine();
    options.dispatcher = method_dispatcher({});
    add_held_chat_routes(options.routes);
    // The table reads the injected clock, so uploads age when a test advances it, and their files
    // land in `audio`, where files_in can count them.
    options.dictation = std::make_shared<DictationTable>(std::move(service), clock, audio);
    auto opened = Host::open(with_host_defaults(std::move(options)), {});
    ASSERT_TRUE(opened) << opened.error();
    host = opened->host;
  }
  void SetUp() override { open(); }
  // This body runs before the members and the fixture base are destroyed, so the host closes while
  // the temporary folder's owner still exists. The check covers an open that failed.
  ~DictationTest() override {
    if (host) host->close();
  }

  // A call of `owner` for this computer (a `place` of the params' own kept).
  CallResult call(std::string_view method, Json params = Json::object(), std::string owner = "window:main",
                  std::stop_token stop = {}) {
    // A place given as null counts as present and goes through unchanged, which lets a test send a
    // call that names no computer.
    if (!params.contains("place")) params["place"] = "";
    CallStamp stamp;
    // An empty owner leaves the stamp unset, which is how a test makes a call that no carrier
    // stamped.
    if (!owner.empty()) stamp.dictation_owner = std::move(owner);
    return host->call(method, std::move(params), stamp, std::move(stop));
  }
  // Uses EXPECT since it returns a value; a refused begin is recorded as a failure and gives an
  // empty id.
  std::string begin(const std::string& owner = "window:main") {
    auto answer = call("dictation_begin", Json::object(), owner);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? answer->at("id").get<std::string>() : std::string();
  }
  CallResult chunk(const std::string& id, std::uint64_t index, std::string_view bytes,
                   const std::string& owner = "window:main") {
    return call("dictation_chunk", Json{{"id", id}, {"index", index}, {"data", base64_encode(bytes)}}, owner);
  }
  // The recording in chunks of at most 262,144 bytes.
  void send(const std::string& id, std::string_view bytes) {
    // The index rises with each step of the offset: 600,000 bytes go as chunks 0 and 1 of 262,144
    // bytes and chunk 2 of 75,712. substr shortens the last one by itself.
    std::uint64_t index = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kDictationChunkBytes, ++index) {
      auto answer = chunk(id, index, bytes.substr(at, kDictationChunkBytes));
      ASSERT_TRUE(answer) << answer.error();
      ASSERT_EQ(answer->at("next"), index + 1);
    }
  }
  CallResult finish(const std::string& id, const std::string& owner = "window:main") {
    return call("dictation_finish", Json{{"id", id}}, owner);
  }
  CallResult preview(const std::string& id, const std::string& owner = "window:main", std::stop_token stop = {}) {
    return call("dictation_preview", Json{{"id", id}}, owner, std::move(stop));
  }
};

TEST_F(DictationTest, ASpokenRecordingSentInChunksComesBackFromFinish) {
  // The sentences are spoken in the order 1, 0, 2, so the text expected below follows the audio
  // and not the list.
  const std::string recording = silence(0.4) + spoken(kSentences[1]) + silence(0.6) + spoken(kSentences[0]) +
                                silence(0.6) + spoken(kSentences[2]) + silence(0.5);
  // More than one chunk is required here, or the joining of chunks in the upload's file would go
  // untested.
  ASSERT_GT(recording.size(), kDictationChunkBytes);

  auto status = call("dictation_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(print_json(*status), R"({"status":"ready","runtime":")" + host->runtime_id() + "\"}");
  auto begun = call("dictation_begin");
  ASSERT_TRUE(begun) << begun.error();
  const std::string id = begun->at("id").get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(print_json(*begun), R"({"id":")" + id + R"(","runtime":")" + host->runtime_id() +
                                    R"(","max_bytes":15360000,"chunk_bytes":262144})");
  // The model is made ready while the person speaks.
  EXPECT_TRUE(qiv::testing::eventually([&] { return speech->preparations() >= 1; }, 10s));
  // The audio waits in a private file of its own.
  const auto files = files_in(audio);
  ASSERT_EQ(files.size(), 1u);
  struct stat st{};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The mask keeps the permission bits: read and write for the file's owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  send(id, recording);
  auto done = finish(id);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->at("text"), kSentences[1] + " " + kSentences[0] + " " + kSentences[2]);
  // One transcription of the whole recording, counted in samples of two bytes; no preview ran, so
  // nothing was settled beforehand.
  EXPECT_EQ(speech->transcriptions(), std::vector<std::size_t>{recording.size() / 2});
  EXPECT_TRUE(files_in(audio).empty());
  // The first finish took the upload out of the table together with its file, so the same id is
  // now unknown.
  EXPECT_EQ(error_of(finish(id)), "dictation expired");
}

// Builds exactly 20 s of audio with three sentences ending by 17 s and the fourth after it, then
// follows how many samples each call hands to the speech service. The counts show what a preview
// settled, which the text alone would not.
TEST_F(DictationTest, PreviewsOfTwentySecondsSettleTheSegmentsThatEndBy17000ms) {
  // Sentences end on either side of 17 s (20 s less the 3 s kept back).
  std::string recording = silence(0.5) + spoken(kSentences[0]) + silence(1.0) + spoken(kSentences[1]) +
                          silence(1.0) + spoken(kSentences[2]);
  std::string last = spoken(kSentences[3]);
  // 20 s of 16,000 samples of two bytes, 640,000 bytes in all.
  const std::size_t twenty = 20 * 16'000 * 2;
  ASSERT_LT(recording.size() + last.size(), twenty);
  // Places the last sentence so that it ends about 0.2 s before the 20 s mark. With 400,000 bytes
  // so far and 40,000 to come, 200,000 remain, or 6.25 s; 6.05 s of silence goes in front and the
  // zero bytes below fill the rest.
  recording += silence(static_cast<double>(twenty - recording.size() - last.size()) / 32'000 - 0.2);
  recording += last;
  recording += std::string(twenty - recording.size(), '\0');

  const std::string id = begin();
  // Before half a second nothing is transcribed.
  ASSERT_TRUE(chunk(id, 0, recording.substr(0, 15'998)));
  // 15,998 bytes are 7,999 samples, one fewer than the 8,000 of half a second.
  EXPECT_EQ(preview(id)->at("text"), "");
  EXPECT_TRUE(speech->transcriptions().empty());
  // Nor while the model is not ready.
  ASSERT_TRUE(chunk(id, 1, recording.substr(15'998, 100'000)));
  // The upload now holds 115,998 bytes, about 3.6 s, so its length no longer explains an empty
  // preview; the model's state does.
  speech->set_state({transcribe::SpeechStatus::downloading, 5, 9, std::nullopt});
  EXPECT_EQ(print_json(*call("dictation_status")),
            R"({"status":"downloading","downloaded":5,"total":9,"runtime":")" + host->runtime_id() + "\"}");
  EXPECT_EQ(preview(id)->at("text"), "");
  EXPECT_TRUE(speech->transcriptions().empty());
  speech->set_state({transcribe::SpeechStatus::ready, std::nullopt, std::nullopt, std::nullopt});

  // Goes on from the two chunks already sent, at index 2 and offset 115,998. The remaining 524,002
  // bytes make two chunks, of 262,144 and 261,858 bytes.
  std::uint64_t index = 2;
  for (std::size_t at = 115'998; at < recording.size(); at += kDictationChunkBytes) {
    ASSERT_TRUE(chunk(id, index++, recording.substr(at, kDictationChunkBytes)));
  }
  // What the service makes of the whole window, to know where it settles.
  std::vector<std::int16_t> samples(recording.size() / 2);
  std::memcpy(samples.data(), recording.data(), recording.size());
  // This direct call is recorded by the service too and is the first entry of the counts compared
  // at the end.
  const auto segments = speech->speech_transcribe_segments(samples, std::nullopt, {}).value();
  ASSERT_EQ(segments.size(), 4u);
  // The third segment must be the last one to end by 17,000 ms, because the sample count below
  // takes its end as the settled point.
  ASSERT_LE(segments[2].end_ms, 17'000);
  ASSERT_GT(segments[3].end_ms, 17'000);

  const std::string everything = kSentences[0] + " " + kSentences[1] + " " + kSentences[2] + " " + kSentences[3];
  // The text includes the fourth sentence although it is not settled: a preview answers the
  // settled part and the open rest together.
  EXPECT_EQ(preview(id)->at("text"), everything);
  // The next preview and the finish hear only what lies after the settled
  // part.
  const std::size_t rest = samples.size() - 16 * static_cast<std::size_t>(segments[2].end_ms);
  EXPECT_EQ(preview(id)->at("text"), everything);
  auto done = finish(id);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->at("text"), everything);
  // In order: the direct call above, the first preview over everything, then the second preview
  // and the finish over the rest. The finish hears the same rest again, since the second preview
  // settled nothing more.
  EXPECT_EQ(speech->transcriptions(), (std::vector<std::size_t>{samples.size(), samples.size(), rest, rest}));
}

TEST_F(DictationTest, ChunksAreCheckedInOrder) {
  const std::string id = begin();
  const std::string a(1'000, 'a');
  const std::string b(1'000, 'b');
  struct Case {
    const char* line;
    std::uint64_t index;
    std::string bytes;
    std::string want;  // the next index, or the error
  };
  // The cases share one upload and depend on their order. The first and the last move it forward;
  // the repeat and the refusals between must leave the next index at 1, or the last case would not
  // answer 2.
  const std::vector<Case> cases = {
      {"the first", 0, a, "1"},
      {"the first again, same bytes", 0, a, "1"},
      {"the first again, other bytes", 0, b, "dictation chunk conflicts with its earlier copy"},
      {"the first again, shorter", 0, a.substr(1), "dictation chunk conflicts with its earlier copy"},
      {"one skipped", 2, a, "dictation chunks must arrive in order"},
      {"empty", 1, "", "dictation chunk is empty or too large"},
      {"one byte past a chunk", 1, std::string(kDictationChunkBytes + 1, 'x'), "dictation chunk is empty or too large"},
      {"exactly a chunk", 1, std::string(kDictationChunkBytes, 'x'), "2"},
  };
  for (const auto& c : cases) {
    auto answer = chunk(id, c.index, c.bytes);
    EXPECT_EQ(answer ? std::to_string(answer->at("next").get<std::uint64_t>()) : answer.error().message, c.want)
        << c.line;
  }
  // Without an index, or with one that is not a whole number, it never comes next.
  for (const Json& index : {Json(), Json(-1), Json(2.0), Json("2")}) {
    Json params{{"id", id}, {"data", base64_encode(a)}};
    // A null in the list stands for leaving the index out. 2.0 equals the index that is due and is
    // still refused, so the number's JSON type decides, not its value.
    if (!index.is_null()) params["index"] = index;
    EXPECT_EQ(error_of(call("dictation_chunk", params)), "dictation chunks must arrive in order") << index.dump();
  }
  // Bad Base64 is answered before the upload is looked up.
  for (const std::string& upload : {id, std::string("no-such-upload")}) {
    // "AB==" has the right length and padding, but B leaves the four unused bits as 0001 where the
    // standard encoding has zeros; the byte 0 is written "AA==".
    EXPECT_EQ(error_of(call("dictation_chunk", Json{{"id", upload}, {"index", 2}, {"data", "AB=="}})),
              "dictation chunk is not standard Base64 with padding");
  }
  EXPECT_EQ(error_of(chunk("no-such-upload", 0, a)), "dictation expired");
  EXPECT_EQ(error_of(chunk(id, 2, a, "web:someone")), "dictation belongs to another client");
  // Index 2 is still the one due, so none of the refusals above moved the upload or wrote to it.
  EXPECT_EQ(chunk(id, 2, a)->at("next"), 3);
}

TEST_F(DictationTest, AnUploadHoldsEightMinutesAndNoMore) {
  const std::string id = begin();
  const std::string full(kDictationChunkBytes, 'x');
  std::uint64_t index = 0;
  std::uint64_t sent = 0;
  // Eight minutes are 480 s of 32,000 bytes, 15,360,000 in all. The loop sends 58 full chunks,
  // 15,204,352 bytes, and the line after it the remaining 155,648, which reaches the limit
  // exactly.
  for (; sent + full.size() <= kDictationMaxBytes; sent += full.size()) ASSERT_TRUE(chunk(id, index++, full));
  ASSERT_TRUE(chunk(id, index++, full.substr(0, kDictationMaxBytes - sent)));
  // The index is the one due, so a single byte past the limit is what gets refused, not the order.
  EXPECT_EQ(error_of(chunk(id, index, "y")), "dictation is longer than eight minutes");
  // The refused chunk changed nothing: the upload is still usable.
  EXPECT_EQ(std::filesystem::file_size(files_in(audio).at(0)), kDictationMaxBytes);
  EXPECT_TRUE(call("dictation_cancel", Json{{"id", id}})->at("cancelled").get<bool>());
}

TEST_F(DictationTest, FinishRefusesARecordingTooShortOrOfHalfASample) {
  // A tenth of a second is 3,200 bytes: 3,199 falls one short of it, and 3,201 ends in half a
  // sample. Size 0 sends no chunk, because an empty chunk is itself refused.
  for (std::size_t size : {std::size_t{3'199}, std::size_t{3'201}, std::size_t{0}}) {
    const std::string id = begin();
    if (size > 0) {
      ASSERT_TRUE(chunk(id, 0, std::string(size, '\1')));
    }
    EXPECT_EQ(error_of(finish(id)), "the recording is empty or malformed") << size;
    // A refused finish still uses up the upload and its file. The next round depends on that,
    // since the same client could not begin again while it held one.
    EXPECT_EQ(error_of(finish(id)), "dictation expired") << size;
    EXPECT_TRUE(files_in(audio).empty());
  }
  EXPECT_TRUE(speech->transcriptions().empty());
}

TEST_F(DictationTest, OnlyTheClientThatBeganAnUploadUsesIt) {
  const std::string said = spoken(kSentences[3]);
  // Two begins of one client; another client has its own.
  const std::string id = begin();
  EXPECT_EQ(error_of(call("dictation_begin")), "this client already has a dictation upload");
  // The second client holds an upload too, so the refusals below come from whose id it is and not
  // from having none.
  const std::string other = begin("web:abc");
  ASSERT_TRUE(chunk(id, 0, said));

  for (const char* method : {"dictation_preview", "dictation_finish", "dictation_cancel"}) {
    EXPECT_EQ(error_of(call(method, Json{{"id", id}}, "web:abc")), "dictation belongs to another client") << method;
  }
  // The owner's finish still works, so the other client's finish and cancel did not end the
  // upload.
  EXPECT_EQ(finish(id)->at("text"), kSentences[3]);
  // Cancelling an unknown id is an answer of false, not an error.
  EXPECT_EQ(print_json(*call("dictation_cancel", Json{{"id", "unknown"}})), R"({"cancelled":false})");
  EXPECT_EQ(print_json(*call("dictation_cancel", Json{{"id", other}}, "web:abc")), R"({"cancelled":true})");
  // After its upload ends, a client begins again.
  EXPECT_NE(begin(), id);
}

TEST_F(DictationTest, ACallNoCarrierStampedIsRefused) {
  for (const char* method : {"dictation_begin", "dictation_chunk", "dictation_preview", "dictation_finish",
                             "dictation_cancel"}) {
    // The parameters are otherwise well formed, with "AA==" as valid Base64 of one byte, so the
    // missing stamp is what gets refused.
    EXPECT_EQ(error_of(call(method, Json{{"id", "x"}, {"index", 0}, {"data", "AA=="}}, "")),
              "dictation requires an authenticated client")
        << method;
  }
  // A page cannot speak for a client: the stamp replaces what it sent.
  const std::string id = begin();
  // The page claims the true owner's name while the carrier stamps another; the answer follows the
  // stamp.
  EXPECT_EQ(error_of(call("dictation_cancel", Json{{"id", id}, {"_dictation_owner", "window:main"}}, "web:abc")),
            "dictation belongs to another client");
}

TEST_F(DictationTest, EveryCallNamesItsComputer) {
  const std::string id = begin();
  for (const char* method : {"dictation_status", "dictation_begin", "dictation_chunk", "dictation_preview",
                             "dictation_finish", "dictation_cancel"}) {
    // Params that carry their own place, even null, are not filled in by the helper.
    EXPECT_EQ(error_of(call(method, Json{{"id", id}, {"place", Json()}})), "dictation needs its chosen computer")
        << method;
    EXPECT_EQ(error_of(call(method, Json{{"id", id}, {"place", ""}, {"runtime", "another-runtime"}})),
              "the recording's computer changed; try again")
        << method;
  }
  // Naming this runtime's own id passes. That the cancel finds the upload shows that the refused
  // finish and cancel above did not reach it.
  EXPECT_TRUE(call("dictation_cancel", Json{{"id", id}, {"runtime", host->runtime_id()}})->at("cancelled").get<bool>());
}

// Holds the first transcription inside the speech service while other calls use the same upload,
// which also shows that the table's lock is not held during that work.
TEST_F(DictationTest, APreviewRunsAloneAndGivesWayToFinishAndCancel) {
  const std::string said = spoken(kSentences[0]);
  const std::string id = begin();
  ASSERT_TRUE(chunk(id, 0, said));
  std::promise<void> entered;
  std::promise<void> go_on;
  std::shared_future<void> gate = go_on.get_future().share();
  std::atomic<int> calls{0};
  speech->on_transcribe([&](std::size_t) {
    // Just the first transcription is held; the finish makes the second one, which must pass or
    // the test would wait for itself.
    if (calls++ > 0) return;
    entered.set_value();
    gate.wait();
  });
  auto running = std::async(std::launch::async, [&] { return preview(id); });
  // Waits until the preview is inside the service, so the calls below surely meet it while it
  // runs.
  entered.get_future().wait();
  // A second preview meanwhile answers the last text, transcribing nothing.
  EXPECT_EQ(preview(id)->at("text"), "");
  EXPECT_EQ(speech->transcriptions().size(), 1u);
  // A finish takes the upload away; the running preview then answers "".
  auto done = finish(id);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->at("text"), kSentences[0]);
  // Opened after the finish has answered, so the preview's result arrives when its upload is
  // already gone.
  go_on.set_value();
  auto previewed = running.get();
  ASSERT_TRUE(previewed) << previewed.error();
  EXPECT_EQ(previewed->at("text"), "");
}

TEST_F(DictationTest, AnAbandonedPreviewLeavesTheUploadFreeForTheNext) {
  const std::string id = begin();
  ASSERT_TRUE(chunk(id, 0, spoken(kSentences[3])));
  std::stop_source stop;
  std::atomic<int> calls{0};
  speech->on_transcribe([&](std::size_t) {
    // The stop comes from within the first transcription, so the preview has already claimed the
    // upload when it is abandoned. Later calls are left alone.
    if (calls++ == 0) stop.request_stop();
  });
  EXPECT_EQ(error_of(preview(id, "window:main", stop.get_token())), "dictation was cancelled");
  // Getting the full text shows that the claim was given back; had it stayed, this would answer
  // the last text, still empty.
  EXPECT_EQ(preview(id)->at("text"), kSentences[3]);
  EXPECT_EQ(speech->transcriptions().size(), 2u);
}

TEST_F(DictationTest, AFailedPreparationIsFinishsAnswer) {
  // Set before the begin, because the begin is what starts the preparation.
  speech->fail_preparing("speech model download failed: HTTP status 404");
  const std::string id = begin();
  // 4,000 bytes are 2,000 whole samples, an eighth of a second, so the finish fails for the
  // preparation and not for the audio's length.
  ASSERT_TRUE(chunk(id, 0, std::string(4'000, '\0')));
  EXPECT_EQ(error_of(finish(id)), "speech model download failed: HTTP status 404");
  // The failure consumed the upload as well; a client cannot retry the finish and has to record
  // again.
  EXPECT_EQ(error_of(finish(id)), "dictation expired");
  EXPECT_TRUE(files_in(audio).empty());
}

TEST_F(DictationTest, AnUploadIdleFor600SecondsIsDroppedByTheNextBeginAndTheSweeper) {
  const std::string idle = begin("web:a");
  clock->advance(1s);
  const std::string younger = begin("web:b");
  // The clock moves before the sweeper starts because the sweeper's first pass comes at once and
  // the next only 60 seconds later, past the 10 s waited for here.
  clock->advance(599s);
  // 600 s for the first, 599 s for the second.
  start_dictation_sweeper(host);
  EXPECT_TRUE(qiv::testing::eventually([&] { return files_in(audio).size() == 1; }, 10s));
  EXPECT_EQ(error_of(chunk(idle, 0, "xx", "web:a")), "dictation expired");
  // This chunk sets the younger upload's last use to 600 s on the test's clock, which starts its
  // idle time afresh.
  EXPECT_EQ(chunk(younger, 0, "xx", "web:b")->at("next"), 1);
  // The chunk touched it: another 599 s keep it, 600 drop it at a begin.
  clock->advance(599s);
  begin("web:c");
  // At 1,199 s the younger upload has been idle for 599 s and stays, beside the one just begun.
  EXPECT_EQ(files_in(audio).size(), 2u);
  clock->advance(1s);
  // At 1,200 s it reaches 600 s and this begin drops it. The client web:a may begin again since
  // its first upload was swept.
  begin("web:a");
  EXPECT_EQ(error_of(preview(younger, "web:b")), "dictation expired");
}

class DictationWithoutServiceTest : public DictationTest {
 protected:
  // Replaces the base's SetUp, so the host is opened once, with a table that has no service.
  void SetUp() override { open(false); }
};

TEST_F(DictationWithoutServiceTest, StatusIsUnavailableAndTheUploadsAreRefused) {
  EXPECT_EQ(print_json(*call("dictation_status")), R"({"status":"unavailable","runtime":")" + host->runtime_id() + "\"}");
  for (const char* method : {"dictation_begin", "dictation_preview"}) {
    EXPECT_EQ(error_of(call(method, Json{{"id", "x"}})), "Dictation is not included in this app.") << method;
  }
  // The client is checked before the service, so an unstamped begin gets this answer even where
  // dictation is missing.
  EXPECT_EQ(error_of(call("dictation_begin", Json::object(), "")), "dictation requires an authenticated client");
  // Finish looks for the upload first, and without a service no begin could have made one.
  EXPECT_EQ(error_of(finish("x")), "dictation expired");
}

// A speech model download that goes on, stopped or not, until the test lets
// it end.
class HeldSpeechDownload final : public transcribe::DictationService {
 public:
  transcribe::SpeechState speech_status() const override { return {transcribe::SpeechStatus::ready, {}, {}, {}}; }
  std::expected<void, transcribe::SpeechError> speech_model_download(std::stop_token stop) override {
    // A promise can be set once, so one object of this class serves a single preparation; a second
    // download would throw here.
    began.set_value();
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return open_; });
    // Read after the wait, so it tells whether a stop was asked for at some time while the
    // download was held. It is stored before `returned`, so a test that sees `returned` can rely
    // on it.
    stopped = stop.stop_requested();
    returned = true;
    return std::unexpected(transcribe::SpeechError(transcribe::SpeechErrorKind::Cancelled, "stopped"));
  }
  std::expected<std::string, transcribe::SpeechError> speech_transcribe_text(std::vector<std::int16_t>,
                                                                            std::optional<std::string>,
                                                                            std::stop_token) override {
    return std::unexpected(transcribe::SpeechError(transcribe::SpeechErrorKind::Cancelled, "no model"));
  }
  std::expected<std::vector<transcribe::TranscriptSegment>, transcribe::SpeechError> speech_transcribe_segments(
      std::vector<std::int16_t>, std::optional<std::string>, std::stop_token) override {
    return std::unexpected(transcribe::SpeechError(transcribe::SpeechErrorKind::Cancelled, "no model"));
  }

  void release() {
    std::lock_guard lock(mutex_);
    // Changed under the mutex so that the waiting download cannot miss it between its check and
    // its sleep. A release that comes before the wait works too, because the wait checks the flag
    // first.
    open_ = true;
    released_.notify_all();
  }

  std::promise<void> began;
  std::atomic<bool> stopped{false};
  std::atomic<bool> returned{false};

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = false;
};

class DictationPreparingTest : public DictationTest {
 protected:
  // The test keeps its own reference so that it can release the download and read the flags after
  // the host is gone.
  std::shared_ptr<HeldSpeechDownload> download = std::make_shared<HeldSpeechDownload>();
  void SetUp() override { open_with(download); }
};

// The preparation a begin starts runs on the host's tasks past the call; a
// host whose last reference goes on another of its tasks is freed while the
// preparation still runs, so the preparation must own what it uses.
TEST_F(DictationPreparingTest, APreparationLeftRunningOutlivesAHostDroppedOnItsOwnTask) {
  auto began = download->began.get_future();
  begin();
  // The preparation must be inside the download before the host is dropped, or the host could end
  // before the task has begun and nothing would outlive it.
  ASSERT_EQ(began.wait_for(30s), std::future_status::ready);

  ASSERT_TRUE(testing::drop_host_on_its_own_task(host)) << "the host outlived the task that held it last";

  // The preparation goes on past the host; what its task touches then must
  // be its own (a reach into the freed table shows under ASan).
  download->release();
  // A count of 1 leaves the fixture's own reference: both the host's table and the preparation's
  // task have let go of the service.
  EXPECT_TRUE(qiv::testing::eventually([&] { return download->returned && download.use_count() == 1; }, 30s))
      << "the preparation's task kept the service";
  EXPECT_TRUE(download->stopped) << "the host's end did not stop the preparation";
}

}  // namespace
}  // namespace qiv::ui
