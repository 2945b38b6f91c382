/*
 * Checks the origin's side of a copy against a scripted place in this process. The stream cases
 * hand copy_stream_parts a finished pack and script the answer to each part; the copy cases run
 * from the plan to the stored manifest, steered by the place's state, script and refusals; the
 * query cases only ask for counts. Afterwards a case reads the calls the place recorded, its
 * folder and the origin's store. These last for the whole test, so a case of several rounds clears
 * the calls and sets the next state between them.
 */
#include "qiv/ui/places/copy/copy_origin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/heap_peak.hpp"
#include "qiv/ui/places/copy/copy_origin_test_support.hpp"
#include "qiv/ui/places/copy/copy_pack.hpp"
#include "qiv/ui/places/copy/copy_scan.hpp"
#include "qiv/ui/places/copy/copy_wire.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using testing::CopyOriginFixture;
using testing::ScriptedCall;
using testing::methods_of;

// What the links answer when the place passed the link's wait.
UiError lab_not_answering() {
  // The failure kind is what lets a last part go again, not the words: a ui_refusal with this same
  // text ends the stream after one part, as the final cases of the time-out test check.
  return ui_link_error(interact::RuntimeClientError(interact::LinkFailureKind::not_answering, "lab is not answering"));
}

// One text for both outcomes, with "ok " before a success only. The Json is printed in its key
// order, so the comparisons below fix that order too.
std::string origin_text_of(const std::expected<Json, UiError>& answer) {
  return answer ? "ok " + print_json(*answer) : answer.error().full_text();
}

// Cases for the overload that reads a finished pack file, without a plan, an origin lock or a
// stored manifest around it.
class CopyStream : public CopyOriginFixture {
 protected:
  // The digest a pack's writer gives, read in pieces, as a pack may be
  // larger than the memory a stream may take; the empty text's for a pack
  // that is missing.
  static std::string digest_of(const std::filesystem::path& pack) {
    std::ifstream in(pack, std::ios::binary);
    Sha256 hash;
    std::string piece(1 << 20, '\0');
    // A read that meets the end fails yet still reports the bytes it got, so gcount lets the short
    // last piece in. For 2.5 MiB: two full pieces, a failed read with half a MiB, then a failed
    // read with 0, which ends the loop.
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
      hash.update(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
    }
    return hash.finish_hex();
  }
  // Writes the same path each time. The stream removes its pack when it ends, so every run needs a
  // fresh one.
  std::filesystem::path pack_of(std::size_t size, char fill = 'p') {
    return dir.write("pack.tar", std::string(size, fill));
  }
  // One part out at a time unless `window` says more: most cases script the
  // answers call by call, in the order such a sender makes them.
  std::expected<Applied, UiError> stream(const std::filesystem::path& pack, std::uint64_t epoch = 4,
                                         bool first = false, std::size_t window = 1) {
    Manifest manifest;
    // An invented entry: the pack is filler and no archive holding a.txt. The stream only carries
    // the manifest along and does not compare it with the pack's bytes.
    manifest.entries["a.txt"] = Entry{1, 0644, std::string(64, 'a'), std::nullopt};
    return copy_stream_parts(*host, lab(), project, pack, digest_of(pack), epoch, manifest, first, {}, window);
  }
  // (offset, bytes, last) of each part sent.
  std::vector<std::tuple<std::uint64_t, std::size_t, bool>> parts() const {
    // Keeps copy_put calls only, in the order the place recorded them. The size comes from the
    // recorded count, not from the data.
    std::vector<std::tuple<std::uint64_t, std::size_t, bool>> out;
    for (const auto& call : place->calls) {
      if (call.method == "copy_put") {
        out.emplace_back(call.params["offset"].get<std::uint64_t>(), call.bytes, call.params["last"] == true);
      }
    }
    return out;
  }
  // All three lists must be there, even when empty: an answer without `deleted` fails to parse, as
  // a case below checks.
  static Json applied() { return Json{{"written", {"a.txt"}}, {"deleted", Json::array()}, {"refused", Json::array()}}; }
};

// Each case gives a pack size, the place's answers and the exact parts expected, so a part too
// many, too few or out of order fails.
TEST_F(CopyStream, PartsFollowTheReceiversOffsets) {
  using Parts = std::vector<std::tuple<std::uint64_t, std::size_t, bool>>;
  constexpr std::uint64_t kPart = 1'048'576;
  struct Case {
    std::string name;
    std::size_t size;
    // The answer to the n-th copy_put (from 0), given its offset and size.
    std::function<Json(int, std::uint64_t, std::size_t)> answer;
    Parts parts;
  };
  const auto done_at_end = [](std::uint64_t end) {
    // For a pack of 1'048'577 bytes: the first part ends at 1'048'576, short of the end, and gets
    // `next`; the second adds one byte, reaches the end and gets `done`.
    return [end](int, std::uint64_t offset, std::size_t bytes) {
      if (offset + bytes == end) return Json{{"done", true}, {"applied", applied()}};
      return Json{{"done", false}, {"next", offset + bytes}};
    };
  };
  const Case cases[] = {
      {"one whole part", kPart, done_at_end(kPart), Parts{{0, kPart, true}}},
      {"a part and a byte", kPart + 1, done_at_end(kPart + 1), Parts{{0, kPart, false}, {kPart, 1, true}}},
      {"next at the end without done sends an empty last part", 10,
       [](int n, std::uint64_t, std::size_t) {
         // The last part was taken whole, yet without `done` nothing is known to be applied. The
         // sender asks again with an empty last part at offset 10.
         return n == 0 ? Json{{"next", 10}} : Json{{"done", true}, {"applied", applied()}};
       },
       Parts{{0, 10, true}, {10, 0, true}}},
      {"a receiver that goes back is sent that part again", kPart + 5,
       [](int n, std::uint64_t offset, std::size_t bytes) {
         // n counts answers from 0. Answer 1 goes to the 5-byte last part and sends the stream
         // back to 0; answer 3 goes to that same part the second time round and ends it.
         if (n == 1) return Json{{"next", 0}};
         if (n == 3) return Json{{"done", true}, {"applied", applied()}};
         return Json{{"next", offset + bytes}};
       },
       Parts{{0, kPart, false}, {kPart, 5, true}, {0, kPart, false}, {kPart, 5, true}}},
      {"a receiver that holds a part resumes past it", 2 * kPart + 3,
       [](int n, std::uint64_t, std::size_t) {
         // `next` may lie beyond the part just sent when the place already holds more. The sender
         // then skips the second part and goes on with the last 3 bytes.
         return n == 0 ? Json{{"next", 2 * kPart}} : Json{{"done", true}, {"applied", applied()}};
       },
       Parts{{0, kPart, false}, {2 * kPart, 3, true}}},
      {"done ends the stream before the last part", 3 * kPart,
       [](int, std::uint64_t, std::size_t) { return Json{{"done", true}, {"applied", applied()}}; },
       Parts{{0, kPart, false}}},
  };
  for (const auto& c : cases) {
    place->calls.clear();
    int n = 0;
    // Counting with n is sound because the window is 1: each call is answered before the next is
    // made, so the n-th answer belongs to the n-th part.
    place->script = [&](const std::string&, const ScriptedCall& call) -> std::optional<std::expected<Json, UiError>> {
      return c.answer(n++, call.params["offset"].get<std::uint64_t>(), call.bytes);
    };
    const auto pack = pack_of(c.size);
    auto sent = stream(pack);
    ASSERT_TRUE(sent) << c.name << ": " << sent.error();
    EXPECT_EQ(sent->written, std::vector<std::string>{"a.txt"}) << c.name;
    EXPECT_EQ(parts(), c.parts) << c.name;
    EXPECT_FALSE(std::filesystem::exists(pack)) << c.name;
  }
}

TEST_F(CopyStream, EveryPartCarriesTheBaseTheStreamAndTheEpochAndOnlyTheLastTheManifest) {
  place->script = [](const std::string&, const ScriptedCall& call) -> std::optional<std::expected<Json, UiError>> {
    if (call.params["last"] == true) return Json{{"done", true}, {"applied", applied()}};
    return Json{{"next", call.params["offset"].get<std::uint64_t>() + call.bytes}};
  };
  // One full part and four bytes more, so there is exactly one part without the manifest and one
  // with it.
  const std::string bytes = std::string(1'048'576, 'x') + "tail";
  ASSERT_TRUE(stream(dir.write("pack.tar", bytes), 7, true));
  ASSERT_EQ(place->calls.size(), 2u);
  for (const auto& call : place->calls) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : call.params.items()) keys.push_back(key);
    const bool last = call.params["last"] == true;
    // Compared as a list, so the order of the keys is checked as well as their presence, with the
    // manifest after all the others.
    std::vector<std::string> want = {"origin", "origin_project", "name", "stream", "offset", "last", "first", "epoch"};
    if (last) want.push_back("manifest");
    EXPECT_EQ(keys, want);
    EXPECT_EQ(call.params["origin"], host->runtime_id());
    EXPECT_EQ(call.params["origin_project"], project.id);
    // The digest of the whole pack, the same on both parts, and not of the part's own bytes.
    EXPECT_EQ(call.params["stream"], sha256_hex(bytes));
    EXPECT_EQ(call.params["first"], true);
    EXPECT_EQ(call.params["epoch"], 7);
    if (last) {
      EXPECT_EQ(call.params["manifest"]["entries"].size(), 1u);
    }
  }
  EXPECT_EQ(place->calls[1].data, "tail");
}

// The fields are read by their exact type: "true" and 1 are not `done`, and -1, 1048576.0 and "5"
// are not offsets. 11 is a proper offset but lies past the 10-byte pack, so it gets the other
// message. A true `done` with an incomplete `applied` gives the parser's error.
TEST_F(CopyStream, AnswersWithoutAUsableAcknowledgementEndTheStream) {
  // Spelled out, so a change to the wording of kCopyNotAcknowledged fails here.
  const std::string not_acknowledged = "the receiving computer did not acknowledge the transfer";
  const struct {
    Json answer;
    std::string outcome;
  } cases[] = {
      {Json{{"done", "true"}}, not_acknowledged},
      {Json{{"done", 1}, {"next", -1}}, not_acknowledged},
      {Json{{"next", 1048576.0}}, not_acknowledged},
      {Json{{"next", "5"}}, not_acknowledged},
      {Json("ok"), not_acknowledged},
      {Json::array({1}), not_acknowledged},
      {Json(), not_acknowledged},
      {Json{{"next", 11}}, "the receiving computer acknowledged an invalid offset"},
      {Json{{"done", true}, {"applied", {{"written", Json::array()}}}}, "missing field `deleted`"},
  };
  for (const auto& c : cases) {
    place->script = [&](const std::string&, const ScriptedCall&) -> std::optional<std::expected<Json, UiError>> {
      return c.answer;
    };
    const auto pack = pack_of(10);
    auto sent = stream(pack);
    ASSERT_FALSE(sent) << c.answer;
    EXPECT_EQ(sent.error().message, c.outcome) << c.answer;
    // The pack goes on failure too, so a failed transfer leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(pack));
  }
}

// An empty pack is refused before any call, with its file removed all the same.
TEST_F(CopyStream, AnEmptyPackIsNotSentAndIsGone) {
  const auto pack = pack_of(0);
  auto sent = stream(pack);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "nothing to send");
  EXPECT_FALSE(std::filesystem::exists(pack));
  EXPECT_TRUE(place->calls.empty());
  // A pack that is not there is the file system's error.
  EXPECT_FALSE(stream(dir.path() / "missing.tar"));
}

TEST_F(CopyStream, AReceiverThatNeverMovesOnIsGivenUpAfterThreeAnswers) {
  // Always back to 0: the first part goes three times, then the stream ends.
  place->script = [](const std::string&, const ScriptedCall&) -> std::optional<std::expected<Json, UiError>> {
    return Json{{"next", 0}};
  };
  // 2'000'000 bytes are one full part and a last one of 951'424. With every answer naming 0, only
  // the first part is ever sent.
  auto sent = stream(pack_of(2'000'000));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "the receiving computer did not acknowledge the transfer");
  EXPECT_EQ(parts().size(), 3u);

  // Two stalls, then progress: the count starts again.
  place->calls.clear();
  int n = 0;
  place->script = [&](const std::string&, const ScriptedCall& call) -> std::optional<std::expected<Json, UiError>> {
    ++n;
    if (call.params["last"] == true) return Json{{"done", true}, {"applied", applied()}};
    // Answers 1 and 2 take nothing, one short of the limit. Answer 3 takes the first part, and the
    // fourth call is the last part.
    if (n <= 2) return Json{{"next", 0}};
    return Json{{"next", 1'048'576}};
  };
  EXPECT_TRUE(stream(pack_of(2'000'000)));

  // One that takes a part and sends the sender back each time, never
  // getting further, is given up at its third send-back.
  place->calls.clear();
  place->script = [&](const std::string&, const ScriptedCall& call) -> std::optional<std::expected<Json, UiError>> {
    // The part at 0 is taken, the one at 1'048'576 is answered with 0. Every other answer makes
    // progress, so the rule of three idle answers in a row never applies; the send-backs are
    // counted instead. Three rounds of two parts make the six expected below.
    return Json{{"next", call.params["offset"].get<std::uint64_t>() == 0 ? 1'048'576 : 0}};
  };
  sent = stream(pack_of(3'000'000));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "the receiving computer did not acknowledge the transfer");
  EXPECT_EQ(parts().size(), 6u);
}

TEST_F(CopyStream, ALastPartThatTimedOutGoesAgainTwiceAtMost) {
  const struct {
    int timeouts;
    bool ok;
  } cases[] = {{1, true}, {2, true}, {3, false}};
  for (const auto& c : cases) {
    place->calls.clear();
    int n = 0;
    place->script = [&](const std::string&, const ScriptedCall&) -> std::optional<std::expected<Json, UiError>> {
      // The first `timeouts` calls time out and later ones succeed. One time-out makes 2 parts and
      // two make 3; with three, the third call is the last allowed and its error is the stream's.
      if (n++ < c.timeouts) return std::unexpected(lab_not_answering());
      return Json{{"done", true}, {"applied", applied()}};
    };
    auto sent = stream(pack_of(10));
    EXPECT_EQ(sent.has_value(), c.ok) << c.timeouts;
    if (!sent) {
      EXPECT_EQ(sent.error().message, "lab is not answering");
    }
    EXPECT_EQ(parts().size(), static_cast<std::size_t>(std::min(c.timeouts + 1, 3))) << c.timeouts;
  }
  // Another failure of the last part, or a time-out of one before it, is final;
  // so is a refusal of the last part that only reads like a time-out.
  const struct {
    bool last;
    UiError error;
  } finals[] = {{true, ui_refusal("lab: the disk is full")},
                {false, lab_not_answering()},
                {true, ui_refusal("lab is not answering")}};
  for (const auto& c : finals) {
    place->calls.clear();
    place->script = [&](const std::string&, const ScriptedCall&) -> std::optional<std::expected<Json, UiError>> {
      return std::unexpected(c.error);
    };
    // A 10-byte pack has a single part, which is its last. One byte more than a full part makes
    // the first part not the last, so its time-out is not tried again.
    EXPECT_FALSE(stream(pack_of(c.last ? 10 : 1'048'577))) << c.error;
    EXPECT_EQ(parts().size(), 1u) << c.error;
  }
}

TEST_F(CopyStream, TheStreamIdIsTheDigestOfThePack) {
  std::vector<std::string> ids;
  place->script = [&](const std::string&, const ScriptedCall& call) -> std::optional<std::expected<Json, UiError>> {
    // Records the id as the place receives it and ends the stream at once, one id for each pack.
    ids.push_back(call.params["stream"].get<std::string>());
    return Json{{"done", true}, {"applied", applied()}};
  };
  ASSERT_TRUE(stream(pack_of(100, 'a')));
  ASSERT_TRUE(stream(pack_of(100, 'a')));
  ASSERT_TRUE(stream(pack_of(100, 'b')));
  ASSERT_EQ(ids.size(), 3u);
  // The three packs share one path and one size, so only their bytes can make the ids differ.
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_EQ(ids[0].size(), 64u);
}

TEST_F(CopyStream, PartsOutAtOnceStayWithinTheWindowAndArriveAsTheyWouldOneByOne) {
  // Ten full parts and a last one of 123 bytes, eleven in all, so every window tried here can
  // fill.
  constexpr std::size_t kSize = 10 * kCopyPartBytes + 123;
  std::string bytes(kSize, '\0');
  // 131 times 1 MiB is a multiple of 256, so the i / 7 term is what makes each part's bytes
  // differ; parts put together in the wrong order would not equal the pack.
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  // A place that takes only the part at its end, each after a moment, as a
  // place writing a part keeps the next ones waiting.
  std::string assembled;
  place->script = [&](const std::string&, const ScriptedCall& call) -> std::optional<std::expected<Json, UiError>> {
    std::this_thread::sleep_for(5ms);
    // A part that does not start at the end of what is assembled is left out, and the answer names
    // the offset still wanted, so the sender has to send it again from there.
    if (call.params["offset"].get<std::uint64_t>() == assembled.size()) assembled += call.data;
    if (call.params["last"] == true && assembled.size() == kSize) return Json{{"done", true}, {"applied", applied()}};
    return Json{{"next", assembled.size()}};
  };
  std::vector<std::string> arrived;
  // Runs one part at a time first; the wider windows must then assemble the very same bytes.
  for (const std::size_t window : {std::size_t{1}, std::size_t{2}, kCopyPartsInFlight}) {
    assembled.clear();
    // A high-water mark, which would otherwise carry over from the round before.
    place->most_out = 0;
    ASSERT_TRUE(stream(dir.write("pack.tar", bytes), 4, false, window)) << window;
    EXPECT_LE(place->most_out.load(), window);
    if (window > 1) {
      EXPECT_GE(place->most_out.load(), 2u) << "no two parts were ever out at once";
    }
    // The calls run on threads of their own, and the window joins them when it goes, so none may
    // still be running once the stream has returned.
    EXPECT_EQ(place->out.load(), 0u) << "a part's call outlived the stream";
    arrived.push_back(assembled);
  }
  EXPECT_EQ(arrived[0], bytes);
  EXPECT_EQ(arrived[1], arrived[0]);
  EXPECT_EQ(arrived[2], arrived[0]);
}

// Tries a place that takes raw parts and one that does not, each with one part out at a time and
// with the full window, since the sender learns what the place takes from its first answers.
TEST_F(CopyStream, PartsGoRawWhereThePlaceTakesThemElseAsCallsAndTheLastAlwaysAsACall) {
  // Three full parts and one of 77 bytes: three that may go raw and the last, which may not.
  constexpr std::size_t kSize = 3 * kCopyPartBytes + 77;
  std::string bytes(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>((i * 151 + i / 5) & 0xFF);
  std::string assembled;
  place->script = [&](const std::string&, const ScriptedCall& call) -> std::optional<std::expected<Json, UiError>> {
    if (call.params["offset"].get<std::uint64_t>() == assembled.size()) assembled += call.data;
    if (call.params["last"] == true && assembled.size() == kSize) return Json{{"done", true}, {"applied", applied()}};
    return Json{{"next", assembled.size()}};
  };
  struct Case {
    bool takes_raw;
    std::size_t window;
  };
  for (const Case c : {Case{true, 1}, Case{true, kCopyPartsInFlight}, Case{false, 1}, Case{false, kCopyPartsInFlight}}) {
    const std::string name = std::string(c.takes_raw ? "raw" : "calls only") + ", window " + std::to_string(c.window);
    assembled.clear();
    place->calls.clear();
    place->takes_raw = c.takes_raw;
    place->raw_tries = 0;
    ASSERT_TRUE(stream(dir.write("pack.tar", bytes), 4, true, c.window)) << name;
    EXPECT_EQ(assembled, bytes) << name;
    std::size_t raw = 0;
    for (const auto& call : place->calls) {
      raw += call.raw ? 1 : 0;
      const bool last = call.params["last"] == true;
      // The last part carries the manifest, in a call.
      EXPECT_EQ(call.raw, c.takes_raw && !last) << name;
      EXPECT_EQ(call.params.contains("manifest"), last) << name;
      EXPECT_EQ(call.params["epoch"], 4) << name;
      EXPECT_EQ(call.params["first"], true) << name;
    }
    if (c.takes_raw) {
      // At least three, not exactly: with several parts out, one may have to go again.
      EXPECT_GE(raw, 3u) << name;
      EXPECT_EQ(place->raw_tries.load(), raw) << name;
    } else {
      // One part learns that the place takes none raw; only those already
      // out by then tried too.
      EXPECT_GE(place->raw_tries.load(), 1u) << name;
      // With a window of 1 this allows a single try, after which each part goes as a call at once.
      EXPECT_LE(place->raw_tries.load(), c.window) << name;
    }
  }
}

// Sends 300 MiB and allows the heap 32 MiB, so a sender, or a helper of this test, that held the
// pack whole would fail.
TEST_F(CopyStream, ALargePackIsNeverHeldInMemory) {
  if (!qiv::testing::HeapPeak::available()) GTEST_SKIP() << "the heap is not counted in this build";
  constexpr std::uint64_t kSize = 300ull << 20;
  const auto pack = dir.path() / "big.tar";
  {
    const int fd = ::open(pack.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the size without writing, so the pack reads as zeros and making it costs no memory.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ::close(fd);
  }
  // The place's own record of the parts would otherwise hold the 300 MiB and be counted.
  place->keep_data = false;
  std::uint64_t received = 0;
  place->script = [&](const std::string&, const ScriptedCall& call) -> std::optional<std::expected<Json, UiError>> {
    received += call.bytes;
    if (call.params["last"] == true) return Json{{"done", true}, {"applied", applied()}};
    return Json{{"next", call.params["offset"].get<std::uint64_t>() + call.bytes}};
  };
  // Starts counting here, and so takes in the digest that stream() works out before sending; that
  // is why digest_of reads in pieces.
  qiv::testing::HeapPeak peak;
  ASSERT_TRUE(stream(pack, 4, false, kCopyPartsInFlight));
  EXPECT_EQ(received, kSize);
  EXPECT_LT(peak.bytes(), 32u << 20);
  EXPECT_FALSE(std::filesystem::exists(pack));
}

// Cases that run a whole copy, where `state` is what the place answers to copy_state and `folder`
// is what it holds afterwards. A script that returns nullopt leaves the call to the place's
// ordinary handling.
class CopyToPlace : public CopyOriginFixture {
 protected:
  std::expected<Json, UiError> copy(bool big = false, const CopyOriginHooks& hooks = {}) {
    return copy_project_to_runtime(*host, lab(), project, big, {}, hooks);
  }
  std::vector<std::string> methods() const { return methods_of(*place); }
  Manifest stored() { return store_get_copy_manifest(*store, key()).value(); }
  // The key the origin stores its manifest under, from the project's id and the place's address.
  // Were it different from the origin's, stored() would not see what a copy recorded.
  std::string key() { return project.id + ":https://lab.example"; }
  std::size_t uploads() {
    std::size_t n = 0;
    std::error_code ec;
    // A folder that was never made sets `ec` and counts as 0, the same as one left empty.
    for (auto it = std::filesystem::directory_iterator(store->root() / "uploads", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }
  // The place after one first copy of a.txt and b.txt.
  void copied_once() {
    work.write("a.txt", "alpha");
    work.write("b.txt", "beta");
    ASSERT_EQ(origin_text_of(copy()), R"(ok {"sent":2,"kept_back":[],"refused":[]})");
    // The state is fixed data that the copy itself does not move, so it is set by hand to what a
    // place would answer after a first copy.
    place->state["first"] = false;
    place->state["epoch"] = 1;
    // Leaves only the later copy's calls for methods() and calls.back().
    place->calls.clear();
  }
};

TEST_F(CopyToPlace, AFirstCopySendsTheWholeProjectAndRecordsItsManifest) {
  work.write("a.txt", "alpha");
  work.write("dir/b.txt", "beta");
  auto answer = copy();
  ASSERT_EQ(origin_text_of(answer), R"(ok {"sent":2,"kept_back":[],"refused":[]})");
  // A pack this small fits in one part, which is then also the last, so a single copy_put applies
  // it.
  EXPECT_EQ(methods(), (std::vector<std::string>{"copy_state", "copy_put"}));
  EXPECT_EQ(qiv::testing::read_file(place->folder / "dir/b.txt"), "beta");
  // Worked out afresh from the files on disk, so both the recorded entries and the set of paths
  // must agree.
  const Manifest now = manifest_of_paths(work.path(), std::vector<std::string>{"a.txt", "dir/b.txt"}).value();
  EXPECT_EQ(stored(), now);
  EXPECT_EQ(place->calls[1].params["first"], true);
  EXPECT_EQ(uploads(), 0u);
}

TEST_F(CopyToPlace, ABusyPlaceGetsNoOtherCall) {
  work.write("a.txt", "alpha");
  place->state["busy"] = true;
  EXPECT_EQ(origin_text_of(copy()), R"(ok {"busy":true})");
  EXPECT_EQ(methods(), std::vector<std::string>{"copy_state"});
  // Nothing was sent, so nothing may be recorded; a manifest stored here would make the next copy
  // take a.txt as already there.
  EXPECT_TRUE(stored().entries.empty());
}

TEST_F(CopyToPlace, ALargeFirstCopyAsksFirstAndPacksNothing) {
  // Sparse files: sizes count, no bytes are written.
  const auto sized = [&](const std::string& name, std::uint64_t size) {
    const int fd = ::open((work.path() / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  };
  sized("big.bin", kCopyAskBytes);
  // Exactly at the limit is not yet large; one byte more, 524'288'001, brings the question.
  auto plan = plan_copy(work.path(), {}, {}, true, false, {});
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->ask);
  sized("big.bin", kCopyAskBytes + 1);
  EXPECT_EQ(origin_text_of(copy()), R"(ok {"ask":{"bytes":524288001,"files":1}})");
  EXPECT_EQ(methods(), std::vector<std::string>{"copy_state"});
  EXPECT_EQ(uploads(), 0u);
  // `big` is the answer yes to that question: the same folder now gives a plan with nothing to
  // ask.
  plan = plan_copy(work.path(), {}, {}, true, true, {});
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->ask);

  // With the large file gone the sizes add up to 0, so only the number of files can bring the
  // question.
  std::filesystem::remove(work.path() / "big.bin");
  for (std::uint64_t i = 0; i < kCopyAskFiles; ++i) work.write("f/" + std::to_string(i), "");
  plan = plan_copy(work.path(), {}, {}, true, false, {});
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->ask);
  EXPECT_EQ(plan->send.size(), kCopyAskFiles);
  work.write("f/one-more", "");
  plan = plan_copy(work.path(), {}, {}, true, false, {});
  ASSERT_TRUE(plan);
  // 20'000 files pass and 20'001 ask, with 0 bytes among them: either limit is enough by itself.
  EXPECT_EQ(plan->ask, (Json{{"bytes", 0}, {"files", 20'001}}));
}

TEST_F(CopyToPlace, ChangesGoAndPathsChangedThereToo) {
  copied_once();
  work.write("c.txt", "new");
  work.write("b.txt", "beta two");
  work.write("a.txt", "alpha two");
  std::filesystem::remove(work.path() / "dir-none");
  place->state["changes"] = Changes{{"b.txt", "a.txt"}, {}, {}, {}, 9}.serialize();
  // Every local change changed there too: nothing goes.
  place->state["changes"]["added"] = {"c.txt"};
  // No `refused` in this answer: with nothing to send no transfer takes place, and so there is no
  // answer about refused paths.
  EXPECT_EQ(origin_text_of(copy()), R"(ok {"sent":0,"kept_back":["a.txt","b.txt","c.txt"]})");
  EXPECT_EQ(methods(), std::vector<std::string>{"copy_state"});

  // Only b.txt changed there: a.txt and c.txt go, b.txt is kept back.
  place->calls.clear();
  place->state["changes"] = Changes{{"b.txt"}, {}, {}, {}, 9}.serialize();
  EXPECT_EQ(origin_text_of(copy()), R"(ok {"sent":2,"kept_back":["b.txt"],"refused":[]})");
  EXPECT_EQ(qiv::testing::read_file(place->folder / "a.txt"), "alpha two");
  EXPECT_EQ(qiv::testing::read_file(place->folder / "b.txt"), "beta");
  EXPECT_EQ(place->calls.back().params["first"], false);
  EXPECT_EQ(place->calls.back().params["epoch"], 1);
  // The stored manifest moved for what went, not for b.txt.
  const Manifest now = stored();
  EXPECT_EQ(now.entries.at("a.txt"), scan_copy_entry(work.path(), "a.txt").value().value());
  // The entry for b.txt stays as it was at the last exchange. Moving it to the file here would
  // make b.txt look unchanged and hide the conflict from the next plan.
  EXPECT_NE(now.entries.at("b.txt"), scan_copy_entry(work.path(), "b.txt").value().value());
}

TEST_F(CopyToPlace, LocalDeletionsTravelUnlessTheyChangedThere) {
  copied_once();
  std::filesystem::remove(work.path() / "a.txt");
  std::filesystem::remove(work.path() / "b.txt");
  place->state["changes"] = Changes{{"b.txt"}, {}, {}, {}, 0}.serialize();
  // A deletion counts as sent. That of a.txt goes; that of b.txt is held back because the place
  // edited the file.
  EXPECT_EQ(origin_text_of(copy()), R"(ok {"sent":1,"kept_back":["b.txt"],"refused":[]})");
  EXPECT_FALSE(std::filesystem::exists(place->folder / "a.txt"));
  EXPECT_TRUE(std::filesystem::exists(place->folder / "b.txt"));
  EXPECT_EQ(place->last_marker_deleted, std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(stored().entries.contains("a.txt"));
  // b.txt stays in the manifest although it is gone here, so its deletion is still seen as a local
  // change later.
  EXPECT_TRUE(stored().entries.contains("b.txt"));
}

// A value of the wrong type falls back to the plain default and does not stop the copy: `first` to
// false, `epoch` to 0, `changes` to none.
TEST_F(CopyToPlace, ThePlacesAnswerIsReadStrictly) {
  copied_once();
  work.write("a.txt", "alpha two");
  // `first` only as true, `epoch` only as a count, `changes` only whole.
  place->state["first"] = "true";
  place->state["epoch"] = -1;
  // Lacks `bytes`, so it counts as no changes at all; a.txt is sent although this list names it as
  // changed there.
  place->state["changes"] = Json{{"changed", {"a.txt"}}, {"added", Json::array()}, {"deleted", Json::array()},
                                 {"modes", Json::array()}};
  EXPECT_EQ(origin_text_of(copy()), R"(ok {"sent":1,"kept_back":[],"refused":[]})");
  EXPECT_EQ(place->calls.back().params["first"], false);
  EXPECT_EQ(place->calls.back().params["epoch"], 0);
  // A fraction is not a count either, and becomes 0 like the negative number before.
  place->state["epoch"] = 1.5;
  work.write("a.txt", "alpha three");
  ASSERT_TRUE(copy());
  EXPECT_EQ(place->calls.back().params["epoch"], 0);
}

TEST_F(CopyToPlace, WithoutAStoredManifestEveryFileIsAdded) {
  work.write("a.txt", "alpha");
  work.write("b.txt", "beta");
  // The place already has a copy while this store has no manifest for it. Against an empty
  // manifest both files are new, and the place reports no changes, so neither is held back.
  place->state["first"] = false;
  EXPECT_EQ(origin_text_of(copy()), R"(ok {"sent":2,"kept_back":[],"refused":[]})");
}

TEST_F(CopyToPlace, AFileEditedWhileItWasPackedStopsTheCopyBeforeAnyPart) {
  copied_once();
  work.write("a.txt", "alpha two");
  const auto before = stored();
  // The hook runs after the pack is written and before the files are checked, so this edit falls
  // just where the pack and the folder can part ways.
  auto answer = copy(false, CopyOriginHooks{.packed = [&] { work.write("a.txt", "alpha three"); }});
  EXPECT_EQ(origin_text_of(answer), "the project changed while its transfer was packed; retry its plan");
  EXPECT_EQ(methods(), std::vector<std::string>{"copy_state"});
  EXPECT_EQ(uploads(), 0u);
  // The manifest must not move, or a retry would take a.txt as already sent.
  EXPECT_EQ(stored(), before);
}

// A pack of several parts goes as it is written: the parts before its last
// may be out when the files are found changed, but the last, which has the
// place apply the whole, never goes.
TEST_F(CopyToPlace, AFileEditedWhileALargePackWasWrittenLeavesItsLastPartUnsent) {
  copied_once();
  work.write("a.txt", "alpha two");
  // Enough data that several full parts come before the last one and may already be out when the
  // edit is found.
  work.write("big.bin", std::string(3 * kCopyPartBytes + 100, 'b'));
  const auto before = stored();
  auto answer = copy(false, CopyOriginHooks{.packed = [&] { work.write("a.txt", "alpha three"); }});
  EXPECT_EQ(origin_text_of(answer), "the project changed while its transfer was packed; retry its plan");
  // How many parts went out depends on timing, so their number is not checked; only that none of
  // them was the last.
  for (const auto& call : place->calls) {
    if (call.method == "copy_put") {
      EXPECT_NE(call.params["last"], true) << call.params["offset"];
    }
  }
  // Parts that arrived without the last one change nothing in the place's folder.
  EXPECT_FALSE(std::filesystem::exists(place->folder / "big.bin"));
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(uploads(), 0u);
}

// The pack is made in memory as it is sent: a place that lost the stream
// it held sends the sender back to the start, and the pack, made again from
// there, lands whole.
TEST_F(CopyToPlace, APlaceThatSendsTheStreamBackToItsStartGetsThePackMadeAgain) {
  place->waits_for_turns = true;
  // Six full parts and more, so parts follow the one at 4 MiB where the stream gets lost.
  std::string big(6 * kCopyPartBytes + 77, '\0');
  // The bytes repeat every 251, which does not divide 1 MiB, so no two full parts are alike and a
  // part made again at the wrong offset would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  work.write("big.bin", big);
  work.write("a.txt", "alpha");
  bool lost = false;
  place->script = [&](const std::string& method, const ScriptedCall& call)
      -> std::optional<std::expected<Json, UiError>> {
    // Steps in once, at the first part from 4 MiB on. Parts before it, and every part of the
    // second pass, are handled by the place as usual.
    if (method != "copy_put" || lost || call.params["offset"].get<std::uint64_t>() < 4 * kCopyPartBytes) {
      return std::nullopt;
    }
    lost = true;
    // Drops what the place had gathered for this stream, so that naming offset 0 is true and the
    // second pass starts from nothing.
    std::filesystem::remove(place->uploads / ("copy-" + call.params["stream"].get<std::string>() + ".tar"));
    return Json{{"done", false}, {"next", 0}};
  };
  ASSERT_EQ(origin_text_of(copy()), R"(ok {"sent":2,"kept_back":[],"refused":[]})");
  EXPECT_TRUE(lost);
  EXPECT_EQ(qiv::testing::read_file(place->folder / "big.bin"), big);
  std::vector<std::uint64_t> offsets;
  for (const auto& call : place->calls) {
    if (call.method == "copy_put") offsets.push_back(call.params["offset"].get<std::uint64_t>());
  }
  // Looks for an offset of 0 after the part at 4 MiB. The first pass has sent its 0 before that,
  // so one found here belongs to the second pass.
  EXPECT_NE(std::find(std::next(std::find(offsets.begin(), offsets.end(), 4 * kCopyPartBytes)), offsets.end(), 0u),
            offsets.end())
      << "the stream went again from its start";
}

// A place that applied the stream before answers its first part done: the
// pack, larger than what is held of it in memory, is still made to its end
// for the manifest recorded.
TEST_F(CopyToPlace, APlaceDoneAtTheFirstPartOfALargePackHasItsManifestRecorded) {
  work.write("big.bin", std::string(3 * kCopyPartsInFlight * kCopyPartBytes, 'z'));
  place->script = [&](const std::string& method, const ScriptedCall&) -> std::optional<std::expected<Json, UiError>> {
    if (method != "copy_put") return std::nullopt;
    return Json{{"done", true},
                {"applied", {{"written", {"big.bin"}}, {"deleted", Json::array()}, {"refused", Json::array()}}}};
  };
  ASSERT_EQ(origin_text_of(copy()), R"(ok {"sent":1,"kept_back":[],"refused":[]})");
  // The entry equals the file on disk although most of the pack never travelled, since the
  // manifest is finished only when the pack is made to its end.
  EXPECT_EQ(stored(), manifest_of_paths(work.path(), std::vector<std::string>{"big.bin"}).value());
}

// The stream is named before the pack's bytes are known, from what fixes
// them: the same files name the same stream, so the place can tell a pack
// it holds in part; a file changed since names another.
TEST_F(CopyToPlace, TheSameFilesNameTheSameStreamAndAChangedFileAnother) {
  work.write("a.txt", "alpha");
  work.write("b.txt", "beta");
  place->script = [](const std::string& method, const ScriptedCall&) -> std::optional<std::expected<Json, UiError>> {
    // Every copy fails at its first part, so the stored manifest never moves and each run plans
    // the same first copy; that makes the ids comparable.
    if (method == "copy_put") return std::unexpected(ui_refusal("lab: not now"));
    return std::nullopt;
  };
  const auto stream_of_a_copy = [&] {
    place->calls.clear();
    EXPECT_EQ(origin_text_of(copy()), "lab: not now");
    for (const auto& call : place->calls) {
      if (call.method == "copy_put") return call.params["stream"].get<std::string>();
    }
    // Reached when no part was sent; the empty text then fails the length checks below.
    return std::string();
  };
  const std::string first = stream_of_a_copy();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(stream_of_a_copy(), first);
  // Changes the length along with the bytes, so the files can be told apart by size and not only
  // by time.
  work.write("b.txt", "beta, longer");
  const std::string changed = stream_of_a_copy();
  EXPECT_EQ(changed.size(), 64u);
  EXPECT_NE(changed, first);
}

TEST_F(CopyToPlace, ARefusalAtThePlaceIsAnsweredAndAFailedStreamKeepsTheManifest) {
  work.write("a.txt", "alpha");
  place->refuse = {{"a.txt", "it is a folder here"}};
  // A refused path does not fail the copy: the answer is still a success, with 0 sent and the
  // place's reason beside the path.
  EXPECT_EQ(origin_text_of(copy()), R"(ok {"sent":0,"kept_back":[],"refused":[["a.txt","it is a folder here"]]})");

  place->refuse.clear();
  place->state["first"] = false;
  work.write("b.txt", "beta");
  // Taken after the refused copy, so the comparison below is about the failed stream alone.
  const auto before = stored();
  place->script = [](const std::string& method, const ScriptedCall&) -> std::optional<std::expected<Json, UiError>> {
    if (method != "copy_put") return std::nullopt;
    return std::unexpected(ui_refusal("lab: the project copy changed during this transfer; retry its plan"));
    return std::nullopt;
  };
  EXPECT_EQ(origin_text_of(copy()), "lab: the project copy changed during this transfer; retry its plan");
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(uploads(), 0u);
}

TEST_F(CopyToPlace, AGitProjectTakesItsGitFolderOnlyTheFirstTime) {
  ASSERT_EQ(std::system(("git -C '" + work.path().string() + "' init -q").c_str()), 0);
  work.write(".gitignore", "*.log\n");
  work.write("a.txt", "alpha");
  work.write("x.log", "ignored");
  ASSERT_TRUE(copy());
  EXPECT_TRUE(std::filesystem::is_directory(place->folder / ".git"));
  EXPECT_FALSE(std::filesystem::exists(place->folder / "x.log"));
  EXPECT_EQ(qiv::testing::read_file(place->folder / ".gitignore"), "*.log\n");
  // `.git` travels but is not recorded, so later plans neither compare its files nor send its
  // changes.
  EXPECT_FALSE(stored().entries.contains(".git/HEAD"));

  // Taken away at the place, so that a second sending would show by the folder being there again.
  std::filesystem::remove_all(place->folder / ".git");
  place->state["first"] = false;
  work.write("a.txt", "alpha two");
  ASSERT_TRUE(copy());
  EXPECT_FALSE(std::filesystem::exists(place->folder / ".git"));
  EXPECT_EQ(qiv::testing::read_file(place->folder / "a.txt"), "alpha two");
}

// The `.git` that goes with a first copy is looked at again as its files
// are: one rewritten while it was packed stops the copy before its last part.
TEST_F(CopyToPlace, AGitFileRewrittenWhileItWasPackedStopsTheFirstCopy) {
  ASSERT_EQ(std::system(("git -C '" + work.path().string() + "' init -q").c_str()), 0);
  work.write("a.txt", "alpha");
  // Plain project files are left alone here, so only the second look at `.git` can stop this copy.
  auto answer = copy(false, CopyOriginHooks{.packed = [&] { work.write(".git/description", "rewritten, longer"); }});
  EXPECT_EQ(origin_text_of(answer), "the project changed while its transfer was packed; retry its plan");
  EXPECT_FALSE(std::filesystem::exists(place->folder / ".git"));
  EXPECT_EQ(methods(), std::vector<std::string>{"copy_state"});
}

TEST_F(CopyToPlace, APlaceWithoutAnAddressRunsAnOlderVersion) {
  // Without an address there can be no copy key, so the copy is refused before even copy_state is
  // asked.
  place->address.reset();
  EXPECT_EQ(origin_text_of(copy()), "lab runs an older version that cannot hold chats");
  EXPECT_TRUE(place->calls.empty());
}

TEST(CopyFilesMatch, EachListedPathAsTheManifestSays) {
  qiv::testing::TempDir dir;
  dir.write("a.txt", "alpha");
  const Manifest manifest = manifest_of_paths(dir.path(), std::vector<std::string>{"a.txt"}).value();
  const std::vector<std::string> none;
  EXPECT_TRUE(copy_files_match(dir.path(), manifest, none).value());
  // "gone" is missing from the manifest and from the disk, which counts as a match.
  EXPECT_TRUE(copy_files_match(dir.path(), manifest, std::vector<std::string>{"a.txt", "gone"}).value());
  // The other way round: a file on disk that the manifest does not know is a mismatch.
  EXPECT_FALSE(copy_files_match(dir.path(), Manifest{}, std::vector<std::string>{"a.txt"}).value());
  dir.write("gone", "here now");
  EXPECT_FALSE(copy_files_match(dir.path(), manifest, std::vector<std::string>{"gone"}).value());
  ::chmod((dir.path() / "a.txt").c_str(), 0444);
  // The content is still "alpha"; the changed mode alone makes it a mismatch.
  EXPECT_FALSE(copy_files_match(dir.path(), manifest, std::vector<std::string>{"a.txt"}).value());
}

class CopyQuery : public CopyOriginFixture {};

TEST_F(CopyQuery, CountsThePlacesPathsOnceAndListsThoseChangedOnBothSides) {
  work.write("a.txt", "alpha");
  work.write("b.txt", "beta");
  Manifest manifest = manifest_of_paths(work.path(), std::vector<std::string>{"a.txt", "b.txt"}).value();
  // Puts the manifest straight under the copy key, standing for an earlier copy without running
  // one.
  ASSERT_TRUE(store_put_copy_manifest(manifest, *store, project.id + ":https://lab.example"));
  work.write("a.txt", "alpha here");
  std::filesystem::remove(work.path() / "b.txt");
  work.write("c.txt", "new here");
  place->state["changes"] = Changes{{"a.txt"}, {"c.txt", "d.txt"}, {"b.txt"}, {"a.txt"}, 12}.serialize();
  place->state["epoch"] = 5;
  auto state = copy_query_state(*host, held(), {});
  ASSERT_TRUE(state) << state.error();
  // The place names a.txt twice, as changed and for its mode, and then c.txt, d.txt and b.txt:
  // five entries, four distinct paths.
  EXPECT_EQ((*state)["count"], 4);
  // Here a.txt was edited, b.txt deleted and c.txt added, and each is on the place's list too.
  // d.txt changed only there and stays out.
  EXPECT_EQ((*state)["both"], (Json{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ((*state)["too_big"], false);
  EXPECT_EQ((*state)["epoch"], 5);
  EXPECT_EQ((*state)["changes"]["bytes"], 12);
  std::vector<std::string> keys;
  for (const auto& [key, value] : state->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "changes", "both", "too_big", "epoch"}));
  EXPECT_EQ(methods_of(*place), std::vector<std::string>{"copy_state"});
}

// The limits are those of the question before a large copy: 20'000 files or kCopyAskBytes, each
// allowed exactly and passed by one more. Changed and added files are summed by list, not by
// distinct path: the first two cases repeat the same names, yet 10'000 and 10'001 make 20'001.
// Deletions do not count, as the 30'000 in the last case show.
TEST_F(CopyQuery, TooBigOnlyAboveTheLimitsAndAnOddStateCountsAsEmpty) {
  const auto names = [](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("f" + std::to_string(i));
    return out;
  };
  const struct {
    Json changes;
    bool too_big;
  } cases[] = {
      {Changes{names(10'000), names(10'000), {}, {}, kCopyAskBytes}.serialize(), false},
      {Changes{names(10'000), names(10'001), {}, {}, 0}.serialize(), true},
      {Changes{{}, {}, {}, {}, kCopyAskBytes + 1}.serialize(), true},
      {Changes{{}, {}, names(30'000), {}, 0}.serialize(), false},
  };
  for (const auto& c : cases) {
    place->state["changes"] = c.changes;
    auto state = copy_query_state(*host, held(), {});
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["too_big"], c.too_big);
  }
  // Only one of the lists is there, so the whole of `changes` counts as empty, the path "a"
  // included.
  place->state = Json{{"changes", {{"changed", {"a"}}}}};
  auto state = copy_query_state(*host, held(), {});
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["count"], 0);
  // The query passes on the missing epoch as null, where a copy would send 0.
  EXPECT_EQ((*state)["epoch"], nullptr);
  EXPECT_EQ((*state)["changes"], Changes{}.serialize());
}

TEST_F(CopyQuery, AChatWhosePlaceFailsOrWhoseProjectIsGone) {
  place->script = [](const std::string&, const ScriptedCall&) -> std::optional<std::expected<Json, UiError>> {
    return std::unexpected(lab_not_answering());
  };
  EXPECT_EQ(origin_text_of(copy_query_state(*host, held(), {})), "lab is not answering");
  auto gone = held();
  gone.project = "nowhere";
  // The script still answers every call with a time-out, so this text shows that the project is
  // looked up before the place is asked.
  EXPECT_EQ(origin_text_of(copy_query_state(*host, gone, {})), "this chat's project is gone");
}

}  // namespace
}  // namespace qiv::ui
