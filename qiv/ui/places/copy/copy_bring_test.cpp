/*
 * Runs whole Brings against a scripted place and checks the answer text, the files on both sides,
 * the stored records and the order of remote calls. The fixture first copies six identical files
 * to the place, so every test starts from a common state, and each test then alters one or both
 * sides. A script may answer a remote call itself or return nullopt to let the place answer, which
 * is how failures, stale settlements and false plans are brought about. Several tests call Bring
 * repeatedly, and there each call depends on the records and files the one before it left.
 */
#include "qiv/ui/places/copy/copy_bring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/places/copy/copy_origin.hpp"
#include "qiv/ui/places/copy/copy_origin_test_support.hpp"
#include "qiv/ui/places/copy/copy_records.hpp"
#include "qiv/ui/places/copy/copy_scan.hpp"

namespace qiv::ui {
namespace {

using testing::ScriptedCall;
using testing::methods_of;
using Script = std::optional<std::expected<Json, UiError>>;

// The stream is a temporary that closes at the end of its statement, so the bytes are on disk
// before the next line scans or packs the file. Parent folders are made first because opening a
// file does not create them.
void write_to(const std::filesystem::path& folder, const std::string& path, const std::string& text) {
  std::filesystem::create_directories((folder / path).parent_path());
  std::ofstream(folder / path, std::ios::binary | std::ios::trunc) << text;
}

// Success and refusal become one string, so a single comparison covers both. The "ok " prefix
// keeps an answer from passing for an error, and a mismatch prints the refusal's words.
std::string text_of(const std::expected<Json, UiError>& answer) {
  return answer ? "ok " + print_json(*answer) : answer.error().full_text();
}

// Holds what the services report as well as the place and project of the base fixture. The two
// lists gather over all the Brings of one test and are not emptied between calls.
class CopyBring : public testing::CopyOriginFixture {
 protected:
  void SetUp() override {
    CopyOriginFixture::SetUp();
    // All six files start as "one" on both sides. A later edit on one side is then a plain change,
    // and an edit on both sides is one that needs a choice.
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"}) work.write(name, "one");
    ASSERT_TRUE(copy_project_to_runtime(*host, lab(), project, false, {}));
    // From here the place presents itself as already holding a copy, at epoch 1. Clearing the
    // calls keeps those of the first copy out of the lists the tests compare.
    place->state["first"] = false;
    place->state["epoch"] = 1;
    place->calls.clear();
    // Succeeding lets the apply go on. The recorded order shows which files were about to be
    // replaced or deleted, and an empty list shows that the apply was refused before it reached
    // any of them.
    services.keep = [this](store::Store&, const Project&, const std::filesystem::path&, const std::string& path) {
      kept.push_back(path);
      return std::expected<void, std::string>{};
    };
    // Called from the settlement step, so paths turn up here once the place has acknowledged them
    // and the manifest is stored, not when they are merely applied.
    services.files_changed = [this](Host&, const std::string&, const std::vector<std::string>& paths) {
      told.insert(told.end(), paths.begin(), paths.end());
    };
  }

  // The default stop token has no source behind it, so these Brings cannot be stopped from
  // outside.
  std::expected<Json, UiError> bring(std::map<std::string, std::string> choices = {}, bool big = false) {
    return copy_bring(*host, held(), choices, big, services, {});
  }
  // The place changed these (written there), deleted those.
  void changed_there(const std::vector<std::string>& changed, const std::vector<std::string>& deleted = {}) {
    for (const auto& path : changed) write_to(place->folder, path, "theirs " + path);
    for (const auto& path : deleted) std::filesystem::remove(place->folder / path);
    // The list of changes is set by hand and does not follow the folder or a settlement; a test
    // that brings twice may have to set it again. The byte count of 0 keeps the size question from
    // coming up.
    place->state["changes"] = Changes{changed, {}, deleted, {}, 0}.serialize();
  }
  // Has to equal what copy_key gives for this project and place. With another key the lookups
  // would find nothing, and the checks that a record is gone would pass for the wrong reason.
  std::string key() { return project.id + ":https://lab.example"; }
  // A store error reads as no record, the same as a lookup that finds none.
  bool has_record(std::string_view kind, const std::string& id) {
    auto got = store::store_record_get(*store, kind, id);
    return got && got->has_value();
  }
  std::string here(const std::string& path) { return qiv::testing::read_file(work.path() / path); }
  std::string there(const std::string& path) { return qiv::testing::read_file(place->folder / path); }

  CopyBringServices services;
  std::vector<std::string> kept;
  std::vector<std::string> told;
};

// Covers each way a path can go. a.txt and e.txt changed at the place alone and are taken without
// a choice; b.txt is taken by "theirs"; c.txt goes back by "mine"; d.txt has no choice and waits.
// f.txt has a choice that is neither word, so it is held back yet listed nowhere in the answer.
TEST_F(CopyBring, ThePersonsChoicesDecideEachPathChangedOnBothSides) {
  changed_there({"a.txt", "b.txt", "c.txt", "d.txt", "f.txt"}, {"e.txt"});
  for (const char* name : {"b.txt", "c.txt", "d.txt", "f.txt"}) work.write(name, std::string("mine ") + name);
  auto answer = bring({{"b.txt", "theirs"}, {"c.txt", "mine"}, {"f.txt", "later"}});
  ASSERT_EQ(text_of(answer),
            R"(ok {"written":["a.txt","b.txt"],"deleted":["e.txt"],"refused":[],)"
            R"("kept_mine":["c.txt"],"waiting":["d.txt"]})");
  EXPECT_EQ(here("a.txt"), "theirs a.txt");
  EXPECT_EQ(here("b.txt"), "theirs b.txt");
  EXPECT_FALSE(std::filesystem::exists(work.path() / "e.txt"));
  EXPECT_EQ(here("c.txt"), "mine c.txt");
  EXPECT_EQ(there("c.txt"), "mine c.txt");
  EXPECT_EQ(here("d.txt"), "mine d.txt");
  EXPECT_EQ(there("d.txt"), "theirs d.txt");
  EXPECT_EQ(here("f.txt"), "mine f.txt");
  EXPECT_EQ(there("f.txt"), "theirs f.txt");
  // c.txt is absent from both lists: sending a kept file replaces nothing here, so no version is
  // kept and the file views are not told. The order is written paths first, then deleted ones.
  EXPECT_EQ(kept, (std::vector<std::string>{"a.txt", "b.txt", "e.txt"}));
  EXPECT_EQ(told, (std::vector<std::string>{"a.txt", "b.txt", "e.txt"}));
  // One path waits, d.txt. f.txt is not counted although it still differs on both sides, because
  // the count is of paths without a choice.
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::uint64_t>>{{"s1", 1}}));

  // The stored manifest is the common state now: what came, what went back.
  const Manifest stored = store_get_copy_manifest(*store, key()).value();
  // a.txt and b.txt enter the manifest when the transfer settles, c.txt after the kept files are
  // sent. Comparing with a fresh scan shows that the stored entries describe the files as they now
  // are here.
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_EQ(stored.entries.at(name), scan_copy_entry(work.path(), name).value().value()) << name;
  }
  EXPECT_FALSE(stored.entries.contains("e.txt"));
  EXPECT_FALSE(has_record(kCopyBringPendingKind, key()));
  // The second copy_state belongs to the sending half: it reads the epoch anew after the
  // settlement, and copy_put then carries c.txt. The pack is small enough that one copy_part
  // fetches it.
  EXPECT_EQ(methods_of(*place), (std::vector<std::string>{"copy_state", "copy_pack", "copy_part", "copy_settle",
                                                          "copy_state", "copy_put"}));
}

// The limit is 524288000 bytes, and one byte more is enough to ask. The question comes back before
// anything is packed or counted, and passing `big` goes straight past it.
TEST_F(CopyBring, TooBigAsksFirstUnlessAllowed) {
  // Set directly rather than through changed_there, which would give a byte count of 0. The real
  // file is tiny; the announced number alone decides whether to ask.
  place->state["changes"] = Changes{{"a.txt"}, {}, {}, {}, kCopyAskBytes + 1}.serialize();
  write_to(place->folder, "a.txt", "theirs");
  EXPECT_EQ(text_of(bring()), R"(ok {"ask":{"bytes":524288001,"files":1}})");
  EXPECT_EQ(methods_of(*place), std::vector<std::string>{"copy_state"});
  EXPECT_TRUE(counts.empty());
  EXPECT_EQ(text_of(bring({}, true)),
            R"(ok {"written":["a.txt"],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");
}

// With a.txt held back, both the files and the deletions to take are empty, so the whole transfer
// is skipped, pending record included. The count of waiting paths is still reported.
TEST_F(CopyBring, NothingToTakeCallsNoPackAndCountsWhatWaits) {
  changed_there({"a.txt"});
  work.write("a.txt", "mine");
  EXPECT_EQ(text_of(bring()), R"(ok {"written":[],"deleted":[],"refused":[],"kept_mine":[],"waiting":["a.txt"]})");
  EXPECT_EQ(methods_of(*place), std::vector<std::string>{"copy_state"});
  EXPECT_EQ(counts.back().second, 1u);
}

TEST_F(CopyBring, APlanWithoutAnEpochStoresNothing) {
  changed_there({"a.txt"});
  // A negative number, a fraction and a missing member all read as no epoch. The check comes
  // before the pending record is written, so each round starts with nothing to finish and reaches
  // copy_pack again.
  for (const Json& epoch : {Json(-1), Json(1.5), Json()}) {
    place->script = [&](const std::string& method, const ScriptedCall&) -> Script {
      // nullopt hands the call to the place's ordinary answer; the script replaces just the method
      // under test.
      if (method != "copy_pack") return std::nullopt;
      Json plan{{"stream", std::string(64, 'a')}, {"size", 10}, {"manifest", Manifest{}.serialize()},
                {"deleted", Json::array()}};
      if (!epoch.is_null()) plan["epoch"] = epoch;
      return plan;
    };
    EXPECT_EQ(text_of(bring()), "the remote transfer plan has no replica epoch");
    EXPECT_FALSE(has_record(kCopyBringPendingKind, key()));
  }
}

// The pack of one small file is announced far below the 1,048,576 bytes each part delivers, so the
// first part already exceeds what remains. It is refused before its bytes are written to the pack
// file.
TEST_F(CopyBring, ADownloadNeverPassesTheAnnouncedSize) {
  changed_there({"a.txt"});
  place->script = [](const std::string& method, const ScriptedCall&) -> Script {
    if (method != "copy_part") return std::nullopt;
    return Json{{"data", base64_encode(std::string(1'048'576, 'z'))}, {"done", false}};
  };
  // Only the first 20 characters are compared, as the message goes on with the pack's exact size.
  EXPECT_EQ(text_of(bring()).substr(0, 20), "lab sent more than t");
  EXPECT_EQ(methods_of(*place).size(), 3u);  // state, pack, one part
  EXPECT_EQ(here("a.txt"), "one");
  // The pending record stays for the next Bring, which drops it and plans again.
  EXPECT_TRUE(has_record(kCopyBringPendingKind, key()));
  // The folder may be absent or empty; either way the partial pack file was removed when the
  // download failed.
  EXPECT_FALSE(std::filesystem::exists(store->root() / "uploads") &&
               !std::filesystem::is_empty(store->root() / "uploads"));
  place->script = nullptr;
  // The pending record has no receipt beside it, which tells the next Bring that nothing was
  // applied. It deletes the record and plans from the start within the same call.
  EXPECT_EQ(text_of(bring()), R"(ok {"written":["a.txt"],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");
}

// A pack of several parts, the last one short, is read part by part into
// one buffer: every byte lands once and in its place. A part that is not
// Base64 stops the download.
TEST_F(CopyBring, APackOfSeveralPartsArrivesWholeAndABadPartStopsIt) {
  changed_there({"a.txt"});
  std::string big(2'500'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  write_to(place->folder, "a.txt", big);
  place->script = [](const std::string& method, const ScriptedCall& call) -> Script {
    // The part at offset 0 is the place's own, so the failure comes after good bytes have already
    // been written to the pack file.
    if (method != "copy_part" || call.params.value("offset", std::uint64_t{0}) == 0) return std::nullopt;
    // The letters and padding have the right shape, but the bits "B" carries beyond the single
    // byte are not zero, and the reader refuses such an ending.
    return Json{{"data", "AB=="}, {"done", false}};
  };
  EXPECT_EQ(text_of(bring()), "lab sent a part that is not Base64");
  // The apply runs only on a complete download, so the good first part leaves no trace in the
  // project.
  EXPECT_EQ(here("a.txt"), "one");
  place->script = nullptr;
  EXPECT_EQ(text_of(bring()), R"(ok {"written":["a.txt"],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");
  EXPECT_EQ(here("a.txt"), big);
}

// A few parts are asked at once; one shorter than asked has those asked
// after it asked again from where it ended, and every byte lands once.
TEST_F(CopyBring, PartsAreAskedAFewAtOnceAndAShortOneIsFollowedFromWhereItEnded) {
  changed_there({"a.txt"});
  std::string big(4'500'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 151) ^ (i >> 11));
  write_to(place->folder, "a.txt", big);
  constexpr std::uint64_t kShort = 700'000;
  place->script = [this](const std::string& method, const ScriptedCall& call) -> Script {
    if (method != "copy_part") return std::nullopt;
    // A moment for each part, so that the parts asked together are seen together.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (call.params.value("offset", std::uint64_t{0}) != 0) return std::nullopt;
    // Cut from the pack the place really wrote, so the short part is a true beginning of it and
    // the bytes from 700,000 on join without a gap.
    const std::string pack =
        qiv::testing::read_file(place->uploads / ("copy-" + call.params.value("stream", std::string()) + ".tar"));
    return Json{{"data", base64_encode(std::string_view(pack).substr(0, kShort))}, {"done", false}};
  };
  // The copy made in SetUp may have raised this figure, so it starts again for the download alone.
  place->most_out = 0;
  EXPECT_EQ(text_of(bring()), R"(ok {"written":["a.txt"],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");
  EXPECT_EQ(here("a.txt"), big);
  EXPECT_GE(place->most_out.load(), 2u) << "no two parts were ever asked at once";
  EXPECT_LE(place->most_out.load(), kCopyPartsInFlight);
  std::vector<std::uint64_t> asked;
  for (const auto& call : place->calls) {
    if (call.method == "copy_part") asked.push_back(call.params.value("offset", std::uint64_t{0}));
  }
  // Looked for anywhere in the list, since requests out at the same time need not arrive in a
  // fixed order.
  EXPECT_NE(std::find(asked.begin(), asked.end(), kShort), asked.end()) << "the part after the short one was not asked";
}

// Three Brings over one transfer. The first applies and stores its receipt but cannot settle; the
// second finds the receipt and fails to settle again; the third settles. The files are applied
// once, which is why `kept` stays at two paths.
TEST_F(CopyBring, ABringCutOffBeforeItsSettlementIsFinishedByTheNext) {
  changed_there({"a.txt", "b.txt"});
  place->script = [](const std::string& method, const ScriptedCall&) -> Script {
    if (method == "copy_settle") return std::unexpected(ui_refusal("lab is not answering"));
    return std::nullopt;
  };
  // The first failure is passed on as it is, while the next Bring wraps the same error in words
  // about the pending transfer, because it fails while finishing an earlier one.
  EXPECT_EQ(text_of(bring()), "lab is not answering");
  EXPECT_EQ(here("a.txt"), "theirs a.txt");
  EXPECT_TRUE(has_record(kCopyBringPendingKind, key()));
  EXPECT_EQ(kept.size(), 2u);

  // The settlement still fails: the transfer stays pending.
  EXPECT_EQ(text_of(bring()),
            "the interrupted transfer remains pending until its remote settlement is acknowledged: "
            "lab is not answering");
  EXPECT_TRUE(has_record(kCopyBringPendingKind, key()));

  // Settled now: the receipt's lists, nothing new taken, nothing counted.
  place->script = nullptr;
  // c.txt is new since the plan was made. Finishing the old transfer returns before the place's
  // state is asked for, so c.txt is not noticed and no waiting count is reported.
  changed_there({"a.txt", "b.txt", "c.txt"});
  place->calls.clear();
  EXPECT_EQ(text_of(bring()),
            R"(ok {"written":["a.txt","b.txt"],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");
  EXPECT_EQ(methods_of(*place), std::vector<std::string>{"copy_settle"});
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_TRUE(counts.empty());
  EXPECT_FALSE(has_record(kCopyBringPendingKind, key()));
  EXPECT_EQ(store_get_copy_manifest(*store, key()).value().entries.at("a.txt"),
            scan_copy_entry(work.path(), "a.txt").value().value());
  // The next Bring takes the rest.
  place->state["changes"] = Changes{{"c.txt"}, {}, {}, {}, 0}.serialize();
  EXPECT_EQ(text_of(bring()), R"(ok {"written":["c.txt"],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");
}

// Two ways a pending transfer loses its hold. A file edited here ends the call with a refusal; a
// stale answer from the place lets the same call go on with a fresh Bring.
TEST_F(CopyBring, AnInterruptedTransferThatNoLongerHoldsIsDropped) {
  changed_there({"a.txt"});
  place->script = [](const std::string& method, const ScriptedCall&) -> Script {
    if (method == "copy_settle") return std::unexpected(ui_refusal("lab is not answering"));
    return std::nullopt;
  };
  ASSERT_FALSE(bring());
  place->script = nullptr;
  // Edited here after the apply: the person must choose again.
  work.write("a.txt", "edited after");
  EXPECT_EQ(text_of(bring()), "files changed here after the transfer was applied; retry Bring to choose");
  EXPECT_FALSE(has_record(kCopyBringPendingKind, key()));
  // The receipt is filed under the copy key and the stream of its pack; the place has packed once
  // so far, so its first pack is the one meant. Both records must go, or a later Bring could find
  // a receipt that no longer describes the files.
  EXPECT_FALSE(has_record(kCopyReceiptKind, key() + ":bring:" + place->packs.begin()->first));

  // Stale at the place: dropped, and the same call brings afresh. What the
  // dropped transfer applied stays, so the path changed on both sides now.
  work.write("a.txt", "one");
  place->script = [](const std::string& method, const ScriptedCall&) -> Script {
    if (method == "copy_settle") return std::unexpected(ui_refusal("lab is not answering"));
    return std::nullopt;
  };
  ASSERT_FALSE(bring());
  place->script = nullptr;
  // The pending plan was made at epoch 1, so the place now answers its settlement as stale.
  place->state["epoch"] = 7;  // another copy moved it on
  place->calls.clear();
  EXPECT_EQ(text_of(bring()), R"(ok {"written":[],"deleted":[],"refused":[],"kept_mine":[],"waiting":["a.txt"]})");
  EXPECT_EQ(methods_of(*place), (std::vector<std::string>{"copy_settle", "copy_state"}));
  EXPECT_FALSE(has_record(kCopyBringPendingKind, key()));

  // Theirs, already here: nothing is written, and the path is settled all
  // the same, so it no longer counts as changed on either side.
  place->calls.clear();
  // The apply finds a.txt already equal and writes nothing, so the receipt's lists are empty. The
  // path reaches the settlement through the plan's manifest instead.
  EXPECT_EQ(text_of(bring({{"a.txt", "theirs"}})),
            R"(ok {"written":[],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");
  ASSERT_EQ(methods_of(*place).back(), "copy_settle");
  EXPECT_EQ(place->calls.back().params["paths"], Json::array({"a.txt"}));
  EXPECT_EQ(store_get_copy_manifest(*store, key()).value().entries.at("a.txt"),
            scan_copy_entry(work.path(), "a.txt").value().value());
}

// Covers the two records one at a time. A pending record alone means the apply never ran and is
// dropped; a receipt alone means it did, and the Bring goes from the plan to the settlement.
TEST_F(CopyBring, APendingRecordWithoutAReceiptIsDroppedAndAReceiptFoundIsNotDownloadedAgain) {
  changed_there({"a.txt"});
  ASSERT_TRUE(store::store_record_put(*store, kCopyBringPendingKind, key(), key(), Json{{"stream", "x"}}));
  place->script = [](const std::string& method, const ScriptedCall&) -> Script {
    if (method == "copy_settle") return std::unexpected(ui_refusal("lab is not answering"));
    return std::nullopt;
  };
  ASSERT_FALSE(bring());
  EXPECT_EQ(methods_of(*place), (std::vector<std::string>{"copy_state", "copy_pack", "copy_part", "copy_settle"}));
  // The pending record lost, the receipt kept: the same plan is settled
  // without a download (a.txt, applied already, changed on both sides now).
  ASSERT_TRUE(store::store_record_delete(*store, kCopyBringPendingKind, key()));
  place->script = nullptr;
  place->calls.clear();
  // a.txt now holds the place's text while the stored manifest still has the old entry, so it
  // counts as changed on both sides and needs "theirs". The answer lists it as written because it
  // repeats the receipt; this call writes no file.
  EXPECT_EQ(text_of(bring({{"a.txt", "theirs"}})),
            R"(ok {"written":["a.txt"],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");
  EXPECT_EQ(methods_of(*place), (std::vector<std::string>{"copy_state", "copy_pack", "copy_settle"}));
}

// Inside a fresh transfer a stale answer ends the call, whereas finishing an interrupted one goes
// on to a new Bring. An answer that is neither ok nor stale settles nothing and keeps the records,
// so the next Bring can ask again.
TEST_F(CopyBring, SettlementAnswersOtherThanOk) {
  changed_there({"a.txt"});
  place->script = [](const std::string& method, const ScriptedCall&) -> Script {
    if (method == "copy_settle") return Json{{"ok", false}, {"stale", true}};
    return std::nullopt;
  };
  EXPECT_EQ(text_of(bring()), "the remote replica changed before settlement; retry Bring");
  EXPECT_FALSE(has_record(kCopyBringPendingKind, key()));
  place->script = [](const std::string& method, const ScriptedCall&) -> Script {
    // The string "yes" does not count as a true flag, so the answer is taken as invalid rather
    // than as a success.
    if (method == "copy_settle") return Json{{"ok", "yes"}};
    return std::nullopt;
  };
  EXPECT_EQ(text_of(bring({{"a.txt", "theirs"}})), "invalid settlement response");
  EXPECT_TRUE(has_record(kCopyBringPendingKind, key()));
}

// The path is missing here, so it is packed as a deletion and listed in the pack's marker. Merging
// a manifest without it then removes its stored entry, leaving both sides agreed that the file is
// gone.
TEST_F(CopyBring, AKeptPathGoneHereTravelsAsADeletion) {
  changed_there({"a.txt"});
  std::filesystem::remove(work.path() / "a.txt");
  EXPECT_EQ(text_of(bring({{"a.txt", "mine"}})),
            R"(ok {"written":[],"deleted":[],"refused":[],"kept_mine":["a.txt"],"waiting":[]})");
  EXPECT_FALSE(std::filesystem::exists(place->folder / "a.txt"));
  EXPECT_EQ(place->last_marker_deleted, std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(store_get_copy_manifest(*store, key()).value().entries.contains("a.txt"));
}

// The two halves of a Bring stand apart: a.txt is taken and settled before b.txt is packed, so a
// failure in sending does not undo it.
TEST_F(CopyBring, AKeptFileEditedWhileItIsPackedFailsWhileWhatCameStaysSettled) {
  changed_there({"a.txt", "b.txt"});
  work.write("b.txt", "mine");
  // The hook runs between building the pack and comparing its sources, the one moment at which
  // this edit is caught by that comparison.
  const CopyOriginHooks hooks{.packed = [&] { work.write("b.txt", "mine, edited"); }};
  EXPECT_EQ(text_of(copy_bring(*host, held(), {{"b.txt", "mine"}}, false, services, {}, hooks)),
            "the project changed while its transfer was packed; retry Bring");
  EXPECT_EQ(here("a.txt"), "theirs a.txt");
  EXPECT_EQ(there("b.txt"), "theirs b.txt");
  EXPECT_FALSE(has_record(kCopyBringPendingKind, key()));
  EXPECT_EQ(store_get_copy_manifest(*store, key()).value().entries.at("a.txt"),
            scan_copy_entry(work.path(), "a.txt").value().value());
  // The comparison comes before the second copy_state, so neither that call nor copy_put is made
  // and the place keeps its own b.txt.
  EXPECT_EQ(methods_of(*place), (std::vector<std::string>{"copy_state", "copy_pack", "copy_part", "copy_settle"}));
}

// A place that answers copy_pack and copy_part with a pack of its own:
// the plan is honest, the pack is not.
TEST_F(CopyBring, APackHoldingWhatWasNotAskedForIsNotTaken) {
  changed_there({"a.txt", "c.txt"});
  work.write("c.txt", "mine c.txt");
  for (const auto& c : testing::hostile_packs()) {
    // Each case has its own stream, so no case can meet a pack or receipt of another. The pending
    // record a failed case leaves has no receipt, and the next Bring drops it without a remote
    // call.
    const std::string stream = sha256_hex(c.name);
    testing::python_pack(place->uploads / ("copy-" + stream + ".tar"), c.marker, c.entries);
    // Describes a.txt as it really is at the place, so the checks on the plan pass and the refusal
    // has to come from reading the pack.
    const Json manifest = manifest_of_paths(place->folder, std::vector<std::string>{"a.txt"})->serialize();
    place->script = [&](const std::string& method, const ScriptedCall& call) -> Script {
      if (method != "copy_pack") return std::nullopt;
      EXPECT_EQ(call.params["files"], Json::array({"a.txt"})) << c.name;
      return Json{{"stream", stream},
                  {"size", std::filesystem::file_size(place->uploads / ("copy-" + stream + ".tar"))},
                  {"epoch", 1},
                  {"manifest", manifest},
                  {"deleted", Json::array()}};
    };
    place->calls.clear();
    EXPECT_EQ(text_of(bring({{"c.txt", "mine"}})), c.error) << c.name;
    EXPECT_EQ(here("a.txt"), "one") << c.name;
    EXPECT_EQ(here("b.txt"), "one") << c.name;
    EXPECT_EQ(here("c.txt"), "mine c.txt") << c.name;
    EXPECT_FALSE(std::filesystem::exists(work / "evil.txt")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(work / ".GIT")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(work / "sub")) << c.name;
    // The refusal comes before the first version is kept, hence before any file is replaced.
    EXPECT_TRUE(kept.empty()) << c.name;
    EXPECT_FALSE(has_record(kCopyReceiptKind, key() + ":bring:" + stream)) << c.name;
    // The list ends at the download. Neither the settlement nor the sending of c.txt is reached,
    // although c.txt was chosen as "mine".
    EXPECT_EQ(methods_of(*place), (std::vector<std::string>{"copy_state", "copy_pack", "copy_part"})) << c.name;
  }
  // An honest place then brings what was asked.
  place->script = nullptr;
  EXPECT_EQ(text_of(bring({{"c.txt", "mine"}})),
            R"(ok {"written":["a.txt"],"deleted":[],"refused":[],"kept_mine":["c.txt"],"waiting":[]})");
}

// A place whose pack holds other bytes than the manifest of its plan: the
// pack is refused whole before anything of it is written here, in words
// that name the file, rather than applied and then blamed on this computer.
TEST_F(CopyBring, APackThatIsNotWhatItsManifestGivesIsNotTaken) {
  changed_there({"a.txt", "b.txt"});
  const auto differs = [](const std::string& path) {
    return "the copy's `" + path + "` differs from the manifest it came with; nothing of it was taken";
  };
  // Each entry is a path, a kind and a content: "f" is a file with its text, "l" a link with its
  // target. These two match what changed_there wrote at the place.
  const std::array<std::string, 3> a = {"a.txt", "f", "theirs a.txt"};
  const std::array<std::string, 3> b = {"b.txt", "f", "theirs b.txt"};
  const std::vector<std::string> both = {"a.txt", "b.txt"};
  // One case: what the plan claims, what the pack holds, and the refusal expected from the
  // difference.
  struct Lie {
    std::string name;
    std::vector<std::string> manifest;  // the paths its plan's manifest gives, as they are there
    std::vector<std::array<std::string, 3>> entries;
    std::string error;
  };
  // In the first case both texts have twelve bytes, so size cannot tell them apart and the content
  // must be compared. In the fourth, b.txt was asked for and passes as a path; what refuses it is
  // that the plan's manifest has no entry for it.
  const std::vector<Lie> lies = {
      {"other bytes of the same size", both, {a, {"b.txt", "f", "THEIRS b.txt"}}, differs("b.txt")},
      {"other bytes of another size", both, {{"a.txt", "f", "theirs a.txt, and more"}, b}, differs("a.txt")},
      {"a link for a file", both, {{"a.txt", "l", "b.txt"}, b}, differs("a.txt")},
      {"a file its manifest does not give", {"a.txt"}, {a, b}, differs("b.txt")},
      {"a file of its manifest left out", both, {a},
       "the copy lacks `b.txt`, which the manifest it came with gives; nothing of it was taken"},
  };
  for (const auto& lie : lies) {
    const std::string stream = sha256_hex(lie.name);
    const auto pack = place->uploads / ("copy-" + stream + ".tar");
    testing::python_pack(pack, R"({"deleted":[],"version":1})", lie.entries);
    const Json manifest = manifest_of_paths(place->folder, lie.manifest)->serialize();
    place->script = [&](const std::string& method, const ScriptedCall&) -> Script {
      if (method != "copy_pack") return std::nullopt;
      return Json{{"stream", stream},
                  {"size", std::filesystem::file_size(pack)},
                  {"epoch", 1},
                  {"manifest", manifest},
                  {"deleted", Json::array()}};
    };
    place->calls.clear();
    EXPECT_EQ(text_of(bring()), lie.error) << lie.name;
    EXPECT_EQ(here("a.txt"), "one") << lie.name;
    EXPECT_EQ(here("b.txt"), "one") << lie.name;
    EXPECT_TRUE(kept.empty()) << lie.name;
    EXPECT_TRUE(told.empty()) << lie.name;
    EXPECT_FALSE(has_record(kCopyReceiptKind, key() + ":bring:" + stream)) << lie.name;
    EXPECT_EQ(methods_of(*place), (std::vector<std::string>{"copy_state", "copy_pack", "copy_part"})) << lie.name;
  }
  // An honest place then brings both.
  place->script = nullptr;
  EXPECT_EQ(text_of(bring()),
            R"(ok {"written":["a.txt","b.txt"],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");
  EXPECT_EQ(here("b.txt"), "theirs b.txt");
}

// The plan itself is at fault here, so it is refused before the pending record is stored and
// before any download. One stray path refuses the whole plan, even beside a.txt, which was asked
// for.
TEST_F(CopyBring, APlanNamingWhatWasNotAskedForIsNotTaken) {
  changed_there({"a.txt"});
  const std::pair<Json, const char*> cases[] = {
      {Json{{"manifest", Manifest{{{"a.txt", Entry{}}, {"evil.txt", Entry{}}}}.serialize()},
            {"deleted", Json::array()}},
       "lab's plan names `evil.txt` among its files, which Bring did not ask for; nothing was taken"},
      {Json{{"manifest", Manifest{}.serialize()}, {"deleted", Json::array({"b.txt"})}},
       "lab's plan names `b.txt` among its deletions, which Bring did not ask for; nothing was taken"},
  };
  for (const auto& [lie, error] : cases) {
    place->script = [&](const std::string& method, const ScriptedCall&) -> Script {
      if (method != "copy_pack") return std::nullopt;
      Json plan{{"stream", std::string(64, 'b')}, {"size", 10}, {"epoch", 1}};
      // Lays the case's manifest and deletions over a plan that is otherwise complete, epoch
      // included, so the stray path is what stops it.
      for (const auto& [name, value] : lie.items()) plan[name] = value;
      return plan;
    };
    EXPECT_EQ(text_of(bring()), error);
    EXPECT_FALSE(has_record(kCopyBringPendingKind, key()));
    EXPECT_EQ(here("b.txt"), "one");
  }
}

TEST(CopyChoices, AreAnObjectOfStringsOrNoneAndAnythingElseIsRefused) {
  using Choices = std::map<std::string, std::string>;
  // Null and an empty object both mean no choices. One member of the wrong type refuses the whole
  // object, so the valid choice for "a" is not used on its own.
  const std::pair<Json, std::expected<Choices, std::string>> cases[] = {
      {Json{{"a", "mine"}, {"b", "theirs"}}, Choices{{"a", "mine"}, {"b", "theirs"}}},
      {Json::object(), Choices{}},
      {Json(), Choices{}},
      {Json{{"a", "mine"}, {"b", 1}}, std::unexpected("invalid type: integer `1`, expected a string")},
      {Json::array({"a"}), std::unexpected("invalid type: sequence, expected a map")},
      {Json("theirs"), std::unexpected("invalid type: string \"theirs\", expected a map")},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(copy_choices(value), expected) << value.dump();
}

}  // namespace
}  // namespace qiv::ui
