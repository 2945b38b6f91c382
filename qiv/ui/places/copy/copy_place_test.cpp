// The place's copy methods in process, on a host over a real store whose
// first chat stands on a real orchestrator.
#include "qiv/ui/places/copy/copy_place.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/ui/chat/held_origin.hpp"
#include "qiv/ui/places/copy/copy_pack.hpp"
#include "qiv/ui/places/copy/copy_paths.hpp"
#include "qiv/ui/places/copy/copy_receive.hpp"
#include "qiv/ui/places/copy/copy_records.hpp"
#include "qiv/ui/places/copy/copy_scan.hpp"
#include "qiv/ui/places/copy/copy_wire.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using testing::json;

// Tests run the copy methods straight through copy_answer, with no server between. The `origin`
// folder plays the other computer, and the place's side lies under the host's store. send() takes
// its manifest from the files as they are and hands over to send_as(), which packs, cuts and sends
// through call(); ok() and failure() go through call() too, so a change to `services` in a test
// reaches whatever it calls next.
class CopyPlace : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    open_host(true);
    // Every keep succeeds here, so no file is refused for want of a kept version; what remains to
    // check is which paths were kept, and in what order.
    services.keep = [this](store::Store&, const Project&, const std::filesystem::path&,
                           const std::string& path) -> std::expected<void, std::string> {
      kept.push_back(path);
      return {};
    };
  }

  // The call of origin rt-a's project p-1 ("Notes") unless `params` says
  // otherwise.
  CallResult call(std::string_view method, Json params = Json::object(), std::stop_token stop = {}) {
    // Keys in `params` overwrite these defaults, so a test can send an empty `origin` or another
    // project by naming just that key.
    Json full{{"origin", "rt-a"}, {"origin_project", "p-1"}, {"name", "Notes"}};
    for (auto& [key, value] : params.items()) full[key] = value;
    return copy_answer(*host, method, full, std::move(stop), services);
  }

  // A refused call fails the test but does not end it; the caller then goes on with a null Json.
  Json ok(std::string_view method, Json params = Json::object()) {
    auto answer = call(method, std::move(params));
    EXPECT_TRUE(answer) << answer.error().full_text();
    return answer ? *answer : Json();
  }

  // Both outcomes become one string, so a test compares once whether the call was refused or
  // answered. An answer starts with "ok ", which makes `ok {"ok":false,"stale":true}` a call that
  // succeeded and whose result says stale.
  std::string failure(std::string_view method, Json params = Json::object()) {
    auto answer = call(method, std::move(params));
    return answer ? "ok " + print_json(*answer) : answer.error().message;
  }

  // Usable before any copy method has run: tests call it first and put files into the folder it
  // returns, which the later calls then find as the place's own.
  std::filesystem::path place_folder() {
    auto project = held_origin_project(*store, "rt-a", "p-1", "Notes");
    EXPECT_TRUE(project);
    return runtime::project_workspace(*store, project->id).value();
  }

  // Rebuilds the name under which the place files a stream, so tests can check its length, damage
  // it or see that it is gone. It must follow the place's naming, or the checks for absence would
  // pass for the wrong reason.
  std::filesystem::path stream_file(std::string_view stream) {
    return store->root() / "uploads" / ("copy-" + std::string(stream) + ".tar");
  }

  // The pack of the origin's listed files, sent in parts of `part` bytes
  // from where the place asks; the last answer.
  Json send(const std::vector<std::string>& files, const std::vector<std::string>& deleted, std::uint64_t epoch,
            bool first = false, bool with_git = false, std::size_t part = kCopyPartBytes) {
    // The manifest is read from the origin just before the pack is built from the same files, so
    // the two agree.
    return send_as(manifest_of_paths(origin.path(), files).value(), files, deleted, epoch, first, with_git, part);
  }

  // The same with `manifest` sent for the pack, whatever the pack holds.
  Json send_as(const Manifest& manifest, const std::vector<std::string>& files,
               const std::vector<std::string>& deleted, std::uint64_t epoch, bool first = false,
               bool with_git = false, std::size_t part = kCopyPartBytes) {
    // The pack is built inside the origin's own folder. That is harmless because just the listed
    // files go in, and it is removed once read.
    const auto pack = origin.path() / "pack.tar";
    EXPECT_TRUE(build_copy_pack(origin.path(), files, deleted, with_git, pack));
    const std::string bytes = qiv::testing::read_file(pack);
    std::filesystem::remove(pack);
    // The stream id is the digest of the whole pack, so unchanged files packed again give the same
    // id. The test of a repeated transfer needs this to be recognised as the same stream.
    const std::string stream = sha256_hex(bytes);
    std::uint64_t offset = 0;
    // The bound turns a place that stops moving forward into a test failure instead of an endless
    // loop. A pack that needs more than 100 parts would fail here as well, so `part` must not be
    // too small for the files.
    for (int parts = 0; parts < 100; ++parts) {
      // The end is cut to the pack's size: with 2,500 bytes and parts of 1,000, the ends are
      // 1,000, 2,000 and 2,500, and the third part is the one marked `last`.
      const std::size_t end = std::min(bytes.size(), static_cast<std::size_t>(offset) + part);
      Json params{{"stream", stream},
                  {"data", base64_encode(std::string_view(bytes).substr(offset, end - offset))},
                  {"offset", offset},
                  {"last", end == bytes.size()},
                  {"first", first},
                  {"epoch", epoch}};
      // The manifest travels with the last part alone, the one that makes the place check and
      // apply the pack.
      if (end == bytes.size()) params["manifest"] = manifest.serialize();
      auto answer = call("copy_put", params);
      // A refusal comes back as an object with `error` in place of `done`, so a caller can test
      // either key of the one return value.
      if (!answer) return Json{{"error", answer.error().message}};
      if ((*answer)["done"] == true) return *answer;
      // The next offset is the one the place names, not the end of the part just sent, so the
      // sender follows the stream file's real length.
      offset = (*answer)["next"].get<std::uint64_t>();
    }
    ADD_FAILURE() << "the place never finished the stream";
    return Json();
  }

  CopyPlaceServices services;
  // Paths in the order the place asked to keep them, added up over the whole test; a test
  // interested in one transfer clears it first.
  std::vector<std::string> kept;
  qiv::testing::TempDir origin;
};

TEST_F(CopyPlace, StateOfANewOriginProjectMakesItsProjectAndFolder) {
  const Json state = ok("copy_state");
  EXPECT_EQ(state["project"]["name"], "Notes");
  EXPECT_EQ(print_json(state["changes"]), R"({"changed":[],"added":[],"deleted":[],"modes":[],"bytes":0})");
  EXPECT_EQ(state["first"], true);
  EXPECT_EQ(state["busy"], false);
  EXPECT_EQ(state["epoch"], 0);
  EXPECT_TRUE(std::filesystem::is_directory(place_folder()));
  // Asking again finds the project made by the first call instead of making a second one.
  EXPECT_EQ(ok("copy_state")["project"]["id"], state["project"]["id"]);
  // Keys in the order the origin reads them.
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"project", "first", "changes", "busy", "epoch"}));

  // The empty `origin` replaces the default that call() fills in. Without an origin there is no
  // key to file anything under, so each of these methods refuses alike.
  for (const char* method : {"copy_state", "copy_put", "copy_pack", "copy_settle"}) {
    EXPECT_EQ(failure(method, Json{{"origin", ""}}), "a chat placed here names where it comes from") << method;
  }
}

TEST_F(CopyPlace, PartsAreTakenOnlyWhereTheStreamFileEnds) {
  // A part past the end is answered at once rather than after a wait for
  // parts before it.
  services.turn_wait = 0ms;
  // Sixty-four hex digits satisfy the rule for stream ids. It need not be the digest of anything,
  // as no part here is sent as the last.
  const std::string stream(64, 'a');
  const auto put = [&](std::uint64_t offset, std::size_t bytes, Json more = Json::object()) {
    Json params{{"stream", stream}, {"data", base64_encode(std::string(bytes, 'x'))}, {"offset", offset},
                {"epoch", 0}};
    for (auto& [key, value] : more.items()) params[key] = value;
    return failure("copy_put", params);
  };
  EXPECT_EQ(put(0, 5'000), R"(ok {"done":false,"next":5000})");
  struct Case {
    const char* what;
    std::uint64_t offset;
    std::size_t bytes;
    Json more;
    std::string answer;
    std::uint64_t length_after;
  };
  // The cases share one stream file and depend on their order: 5,000 bytes are there at the start,
  // and the 8 MiB part brings it to 5,000 + 8,388,608 = 8,393,608. The refused cases after it use
  // that end as their offset, so they are refused for the fault they name and not for arriving out
  // of turn.
  const Case cases[] = {
      {"a part from 0 again writes nothing", 0, 5'000, Json::object(), R"(ok {"done":false,"next":5000})", 5'000},
      {"a part past the end writes nothing", 9'000, 10, Json::object(), R"(ok {"done":false,"next":5000})", 5'000},
      {"an empty part at the end", 5'000, 0, Json::object(), R"(ok {"done":false,"next":5000})", 5'000},
      {"8 MiB is taken", 5'000, 8'388'608, Json::object(), R"(ok {"done":false,"next":8393608})", 8'393'608},
      {"one byte more is not", 8'393'608, 8'388'609, Json::object(), "a part is too big", 8'393'608},
      {"no epoch", 8'393'608, 1, Json{{"epoch", nullptr}}, std::string(kCopyPlanStale), 8'393'608},
      {"another epoch", 8'393'608, 1, Json{{"epoch", 1}}, std::string(kCopyPlanStale), 8'393'608},
      {"data that is not Base64", 8'393'608, 1, Json{{"data", "%%"}}, "the part's `data` is not standard Base64",
       8'393'608},
      {"a stream id with a slash", 8'393'608, 1, Json{{"stream", "../../etc"}}, std::string(kCopyStreamIdRule),
       8'393'608},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(put(c.offset, c.bytes, c.more), c.answer) << c.what;
    // The length is read from the first stream's file even when the case sends another id, which
    // shows that a refused part left it alone.
    EXPECT_EQ(std::filesystem::file_size(stream_file(stream)), c.length_after) << c.what;
  }
}

TEST_F(CopyPlace, PartsThatArriveAheadOfTheirTurnWaitForThePartsBeforeThem) {
  std::string noise(40'000, '\0');
  // The `i / 13` term keeps the parts different from one another. `i * 7919` alone repeats every
  // 256 bytes, and a part is 8,192 bytes, a multiple of 256, so swapped parts could look the same.
  // Over one part `i / 13` grows by 630 or 631, which shifts the low byte by 118 or 119.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + i / 13) & 0xFF);
  origin.write("a.bin", noise);
  origin.write("dir/b.txt", "bee");
  const std::vector<std::string> files = {"a.bin", "dir/b.txt"};
  const auto pack = origin.path() / "pack.tar";
  ASSERT_TRUE(build_copy_pack(origin.path(), files, {}, false, pack));
  const std::string bytes = qiv::testing::read_file(pack);
  std::filesystem::remove(pack);
  const std::string stream = sha256_hex(bytes);
  constexpr std::size_t kPart = 8'192;
  std::vector<Json> parts;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kPart) {
    const std::size_t end = std::min(bytes.size(), offset + kPart);
    Json params{{"stream", stream},
                {"data", base64_encode(std::string_view(bytes).substr(offset, end - offset))},
                {"offset", offset},
                {"last", end == bytes.size()},
                {"first", true},
                {"epoch", 0}};
    if (end == bytes.size()) params["manifest"] = manifest_of_paths(origin.path(), files).value().serialize();
    parts.push_back(std::move(params));
  }
  // With fewer parts the test would say little about several of them waiting at once; 40,000 bytes
  // of noise in parts of 8,192 already need five.
  ASSERT_GE(parts.size(), 4u);
  // Every part at once, the last first: each waits for those before it.
  std::vector<CallResult> answers(parts.size());
  {
    // The inner block ends by destroying the jthreads, which joins them, so every answer is in
    // place before it is read below.
    std::vector<std::jthread> senders;
    // Counts down with an unsigned index: the test against 0 comes before the decrement, so the
    // body sees the last index first and 0 at the end.
    for (std::size_t i = parts.size(); i-- > 0;) {
      // `i` is captured by value because the loop changes it while the threads run.
      senders.emplace_back([&, i] { answers[i] = call("copy_put", parts[i]); });
    }
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    ASSERT_TRUE(answers[i]) << i << ": " << answers[i].error().full_text();
    // Each part is answered with its own end, whatever order they arrived in: part 2 covers bytes
    // 16,384 to 24,576 and is answered with 24,576.
    EXPECT_EQ((*answers[i])["next"], std::min(bytes.size(), (i + 1) * kPart)) << i;
  }
  ASSERT_TRUE(answers.back()) << answers.back().error().full_text();
  EXPECT_EQ((*answers.back())["done"], true);
  EXPECT_EQ(qiv::testing::read_file(place_folder() / "a.bin"), noise);
  EXPECT_EQ(qiv::testing::read_file(place_folder() / "dir/b.txt"), "bee");
  EXPECT_FALSE(std::filesystem::exists(stream_file(stream)));

  // A part whose parts before it never come is answered, once the wait
  // passed, with where the stream file ends; nothing of it was written.
  services.turn_wait = 50ms;
  // The copy applied above raised the epoch to 1. Still marked 0, the part would belong to an
  // outdated plan, and the wait would not be what is tested.
  parts[1]["epoch"] = 1;
  EXPECT_EQ(failure("copy_put", parts[1]), R"(ok {"done":false,"next":0})");
  EXPECT_FALSE(std::filesystem::exists(stream_file(stream)));
}

TEST_F(CopyPlace, AWholePackAppliesOnceAndItsRepeatedLastPartGetsTheSameReceipt) {
  origin.write("a.txt", std::string(3'000, 'a'));
  origin.write("dir/b.txt", "bee");
  place_folder();
  // Parts of 1,000 bytes make the pack, which holds a file of 3,000, travel in several calls.
  const Json done = send({"a.txt", "dir/b.txt"}, {}, 0, true, false, 1'000);
  ASSERT_EQ(done["done"], true) << print_json(done);
  EXPECT_EQ(print_json(done["applied"]), R"({"written":["a.txt","dir/b.txt"],"deleted":[],"refused":[]})");
  EXPECT_EQ(qiv::testing::read_file(place_folder() / "dir/b.txt"), "bee");
  // The place stores the manifest that came with the pack, filed under the origin key; the changes
  // in later states are measured against it.
  EXPECT_EQ(store_get_copy_manifest(*store, "rt-a:p-1").value(),
            manifest_of_paths(origin.path(), std::vector<std::string>{"a.txt", "dir/b.txt"}).value());
  const Json state = ok("copy_state");
  EXPECT_EQ(state["epoch"], 1);
  EXPECT_EQ(state["first"], false);
  EXPECT_EQ(print_json(state["changes"]), R"({"changed":[],"added":[],"deleted":[],"modes":[],"bytes":0})");
  // What is edited at the place shows in its state until a Bring takes it.
  {
    // Each temporary stream is closed at the end of its statement, so the bytes are on disk before
    // the state is read. The 7 bytes reported are "edited" (6) and "n" (1).
    std::ofstream(place_folder() / "dir/b.txt") << "edited";
    std::ofstream(place_folder() / "new.txt") << "n";
    EXPECT_EQ(print_json(ok("copy_state")["changes"]),
              R"({"changed":["dir/b.txt"],"added":["new.txt"],"deleted":[],"modes":[],"bytes":7})");
    // Putting the file back as it was sent and removing the new one returns the folder to the
    // stored manifest before the transfer is repeated.
    std::ofstream(place_folder() / "dir/b.txt") << "bee";
    std::filesystem::remove(place_folder() / "new.txt");
  }

  // The answer was lost: the origin sends the last part again at the epoch
  // it planned at, and gets the same outcome without a second apply.
  kept.clear();
  const Json again = send({"a.txt", "dir/b.txt"}, {}, 0, true, false, 1'000);
  EXPECT_EQ(print_json(again), print_json(done));
  EXPECT_EQ(ok("copy_state")["epoch"], 1);

  // The next plan at the new epoch replaces and deletes, keeping versions.
  origin.write("a.txt", "changed");
  const Json next = send({"a.txt"}, {"dir/b.txt"}, 1);
  EXPECT_EQ(print_json(next["applied"]), R"({"written":["a.txt"],"deleted":["dir/b.txt"],"refused":[]})");
  // `kept` was cleared before the repeated transfer, so this list also shows that the repeat kept
  // nothing: it holds just the file replaced and the file deleted by this plan.
  EXPECT_EQ(kept, (std::vector<std::string>{"a.txt", "dir/b.txt"}));
  EXPECT_EQ(store_get_copy_manifest(*store, "rt-a:p-1").value().entries.count("dir/b.txt"), 0U);
  EXPECT_TRUE(std::filesystem::is_empty(store->root() / "uploads"));
}

TEST_F(CopyPlace, AFirstCopyCarriesGitButACallerSayingFirstLaterDoesNot) {
  origin.write("a.txt", "alpha");
  origin.write(".git/config", "[core]\n");
  ASSERT_EQ(send({"a.txt"}, {}, 0, true, true)["done"], true);
  EXPECT_TRUE(std::filesystem::exists(place_folder() / ".git/config"));

  origin.write(".git/hooks/post-checkout", "#!/bin/sh\ntouch /tmp/owned\n");
  origin.write("a.txt", "beta");
  // The caller says `first` again, but the place already has a copy at epoch 1 and goes by its own
  // record. Otherwise an origin could bring hooks into a repository that is already in use.
  const Json later = send({"a.txt"}, {}, 1, true, true);
  // A refused `.git` path does not sink the transfer: it is listed under `refused` while a.txt is
  // still written. A pack that differs from its manifest is instead refused whole.
  ASSERT_EQ(later["done"], true) << print_json(later);
  EXPECT_FALSE(std::filesystem::exists(place_folder() / ".git/hooks/post-checkout"));
  EXPECT_EQ(qiv::testing::read_file(place_folder() / "a.txt"), "beta");
  bool refused = false;
  // Each refusal is a pair of path and reason. The list is searched, not compared as a whole,
  // since the pack carries other `.git` files too.
  for (const auto& pair : later["applied"]["refused"]) {
    refused = refused || (pair[0] == ".git/hooks/post-checkout" && pair[1] == kGitOnlyFirst);
  }
  EXPECT_TRUE(refused) << print_json(later);
}

std::string differs_from_manifest(const std::string& path) {
  return "the copy's `" + path + "` differs from the manifest it came with; nothing of it was taken";
}

// Every file under the folder with its bytes, the stage's included.
std::map<std::string, std::string> files_in(const std::filesystem::path& folder) {
  // A map of the whole folder lets one comparison catch a changed, missing or left-over file,
  // including anything staged and not cleaned up. Folders that hold no file do not show in it.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), folder).generic_string()] = qiv::testing::read_file(entry.path());
    }
  }
  return files;
}

// An origin whose pack holds other bytes, another mode or other files than
// the manifest it sends with it: had the place taken it, its stored
// manifest would name digests its files do not have. The pack is refused
// whole before anything of it is written, deleted, kept or recorded.
TEST_F(CopyPlace, APackThatIsNotWhatItsManifestGivesIsTakenNotAtAll) {
  const auto folder = place_folder();
  // One file the pack would replace and one it would delete, so a transfer applied even in part
  // changes what is compared.
  const std::map<std::string, std::string> before = {{"a.txt", "old a"}, {"gone.txt", "stays"}};
  for (const auto& [path, bytes] : before) std::ofstream(folder / path) << bytes;
  // The old file is removed first because the case of another mode leaves a.txt read-only; a fresh
  // file can be written and has the usual mode again.
  const auto write = [this](const std::string& path, const std::string& bytes) {
    std::filesystem::remove(origin / path);
    origin.write(path, bytes);
  };
  struct Lie {
    std::string name;
    std::vector<std::string> manifest;  // the paths its manifest gives, read before `change`
    std::function<void()> change;       // what changes at the origin before it packs
    std::vector<std::string> packed;
    std::string error;
  };
  // "new a" and "NEW A" are both five bytes long, so in the cases of equal size the length gives
  // nothing away and the digest has to.
  const std::vector<Lie> lies = {
      {"other bytes of another size", {"a.txt"}, [&] { write("a.txt", "new a, and more"); }, {"a.txt"},
       differs_from_manifest("a.txt")},
      {"other bytes of the same size", {"a.txt"}, [&] { write("a.txt", "NEW A"); }, {"a.txt"},
       differs_from_manifest("a.txt")},
      {"a file the manifest does not list", {"a.txt"}, [] {}, {"a.txt", "b.txt"}, differs_from_manifest("b.txt")},
      {"one lying file beside an honest one", {"a.txt", "b.txt"}, [&] { write("b.txt", "NEW B"); },
       {"a.txt", "b.txt"}, differs_from_manifest("b.txt")},
      {"another mode", {"a.txt"},
       [&] { std::filesystem::permissions(origin / "a.txt", std::filesystem::perms(0444)); }, {"a.txt"},
       differs_from_manifest("a.txt")},
      {"a file of the manifest left out", {"a.txt", "b.txt"}, [] {}, {"a.txt"},
       "the copy lacks `b.txt`, which the manifest it came with gives; nothing of it was taken"},
  };
  for (const auto& lie : lies) {
    SCOPED_TRACE(lie.name);
    write("a.txt", "new a");
    write("b.txt", "new b");
    // Read before `change` runs: the manifest then describes files that the pack, built
    // afterwards, no longer holds. In the other order the two would agree.
    const Manifest manifest = manifest_of_paths(origin.path(), lie.manifest).value();
    lie.change();
    // Every case can plan at epoch 0 and as a first copy because the refusal before it recorded
    // nothing and left the epoch where it was.
    const Json answer = send_as(manifest, lie.packed, {"gone.txt"}, 0, true);
    EXPECT_EQ(answer.value("error", ""), lie.error) << print_json(answer);
    EXPECT_EQ(files_in(folder), before);
    EXPECT_TRUE(kept.empty());
    EXPECT_FALSE(store::store_record_get(*store, kCopyManifestKind, "rt-a:p-1").value());
    EXPECT_EQ(ok("copy_state")["epoch"], 0);
    EXPECT_TRUE(std::filesystem::is_empty(store->root() / "uploads"));
  }

  // The same files sent as they are are taken.
  write("a.txt", "new a");
  const Json honest = send({"a.txt", "b.txt"}, {"gone.txt"}, 0, true);
  ASSERT_EQ(honest.value("done", false), true) << print_json(honest);
  EXPECT_EQ(print_json(honest.at("applied")), R"({"written":["a.txt","b.txt"],"deleted":["gone.txt"],"refused":[]})");
  EXPECT_EQ(files_in(folder), (std::map<std::string, std::string>{{"a.txt", "new a"}, {"b.txt", "new b"}}));
}

// A first copy of 20,000 files whose last file is not what the manifest
// gives: none of the 19,999 before it is put in place.
TEST_F(CopyPlace, APackThatLiesInOneFileOfTwentyThousandWritesNoneOfThem) {
  std::vector<std::string> files;
  for (int i = 0; i < 20'000; ++i) {
    // Adding 10,000 gives every number five digits. The files run from d0/f10000.txt to
    // d19/f29999.txt, a thousand to a folder.
    files.push_back("d" + std::to_string(i / 1'000) + "/f" + std::to_string(10'000 + i) + ".txt");
    origin.write(files.back(), "file " + std::to_string(10'000 + i));
  }
  // Folder names sort as text, so d10 to d19 come before d2 and the last file is d9/f19999.txt,
  // not one of d19.
  std::ranges::sort(files);
  const Manifest manifest = manifest_of_paths(origin.path(), files).value();
  // "file 19999" becomes "File 19999", still ten bytes, after the manifest was read; the lie shows
  // in the digest alone, and in the last entry.
  std::string last = qiv::testing::read_file(origin / files.back());
  last[0] = 'F';  // the same size
  origin.write(files.back(), last);
  const Json answer = send_as(manifest, files, {}, 0, true);
  // The answer is cut to 300 characters in the failure message, as a wrongly accepted copy would
  // list 20,000 paths.
  EXPECT_EQ(answer.value("error", ""), differs_from_manifest(files.back())) << answer.dump().substr(0, 300);
  EXPECT_TRUE(std::filesystem::is_empty(place_folder()));
  EXPECT_FALSE(store::store_record_get(*store, kCopyManifestKind, "rt-a:p-1").value());
  EXPECT_TRUE(std::filesystem::is_empty(store->root() / "uploads"));
}

TEST_F(CopyPlace, LocalWorkInTheProjectHoldsTheCopyWhileWorkHeldElsewhereDoesNot) {
  // The origin project is copied into the fixture's project, whose chat
  // and orchestrator are the host's.
  ASSERT_TRUE(store::store_record_put(*store, kHeldOriginKind, "rt-w:p-w", "rt-w",
                                      Json{{"project", project.id}, {"origin", "rt-w"}, {"origin_project", "p-w"}}));
  // An empty part at offset 0 is enough to learn whether the place would take the copy, without
  // putting any bytes into the stream.
  const Json where{{"origin", "rt-w"}, {"origin_project", "p-w"}, {"stream", std::string(64, 'b')},
                   {"data", ""}, {"offset", 0}, {"epoch", 0}};
  ASSERT_TRUE(store::store_record_put(*store, "held_chat", "held-1", project.id,
                                      Json{{"session", "held-1"}, {"place", "desk"}, {"project", project.id}}));
  // This turn belongs to a chat held on another computer, so the part below is accepted.
  host->held_chats().set_turn("held-1", "elsewhere");
  EXPECT_EQ(failure("copy_put", where), R"(ok {"done":false,"next":0})");
  // The accepted part created the stream file. It is removed so that the last check of the test
  // can show that the refused parts create none.
  std::filesystem::remove(stream_file(std::string(64, 'b')));

  // The turn's other fields are null; that a turn is set is what makes the project busy.
  host->chats().current()->set_running_turn(RunningTurn{"here", nullptr, nullptr});
  EXPECT_EQ(failure("copy_put", where), kCopyWorkRunning);
  // copy_state still answers while work runs and reports it as `busy`, where copy_put refuses.
  EXPECT_EQ(ok("copy_state", where)["busy"], true);
  // The turn is cleared before the task is added, so the next refusal can come from the running
  // task alone.
  host->chats().current()->set_running_turn(std::nullopt);
  EXPECT_EQ(ok("copy_state", where)["busy"], false);

  ASSERT_NE(orch, nullptr);
  orchestrate::testing::add_task(*orch, orchestrate::testing::task_of("t-1", "lead", orchestrate::TaskState::running));
  EXPECT_EQ(failure("copy_put", where), kCopyWorkRunning);
  EXPECT_FALSE(std::filesystem::exists(stream_file(std::string(64, 'b'))));
}

// A byte other than the one the file holds at `at`.
char pack_byte_other_than(const std::filesystem::path& file, std::size_t at) {
  // XOR with a value other than zero changes any byte, so the damage is real whatever the pack
  // holds at that position.
  return static_cast<char>(qiv::testing::read_file(file).at(at) ^ 0x5A);
}

TEST_F(CopyPlace, APackIsReusedWhileItsBytesHoldAndReadInParts) {
  const auto folder = place_folder();
  // 1,500,000 bytes exceed one part of 1 MiB, so reading the pack back takes more than one call.
  std::string big(1'500'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(origin.write("big.bin", big), folder / "big.bin");
  std::filesystem::copy_file(origin.write("s.txt", "small"), folder / "s.txt");
  // A path that does not exist and an entry that is no string are passed over, not refused: the
  // manifest checked below lists the two real files.
  const Json request{{"files", {"big.bin", "s.txt", "missing.txt", 7}}, {"deleted", Json::array({"old.txt"})}};
  const Json packed = ok("copy_pack", request);
  const std::string stream = packed["stream"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : packed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"stream", "size", "epoch", "manifest", "deleted"}));
  EXPECT_EQ(packed["size"], std::filesystem::file_size(stream_file(stream)));
  EXPECT_EQ(packed["manifest"], manifest_of_paths(folder, std::vector<std::string>{"big.bin", "s.txt"})->serialize());
  EXPECT_EQ(print_json(packed["deleted"]), R"(["old.txt"])");

  // The parts put the pack together again, at most 1 MiB each.
  std::string pack;
  for (int i = 0; i < 10; ++i) {
    // The offset is what has been gathered so far, so a part that is short or repeated would show
    // in the comparison with the file.
    const Json part = ok("copy_part", Json{{"stream", stream}, {"offset", pack.size()}});
    const auto bytes = base64_decode(part["data"].get<std::string>()).value();
    EXPECT_LE(bytes.size(), kCopyPartBytes);
    pack.append(bytes.begin(), bytes.end());
    if (part["done"] == true) break;
  }
  EXPECT_EQ(pack, qiv::testing::read_file(stream_file(stream)));
  // Reading at or past the end is an empty, finished answer and no error, so an origin that asks
  // once too often still ends cleanly.
  for (std::uint64_t past : {pack.size(), pack.size() + 10}) {
    EXPECT_EQ(failure("copy_part", Json{{"stream", stream}, {"offset", past}}), R"(ok {"data":"","done":true})");
  }

  // Same request, same epoch: the file is kept while its bytes hold. A
  // file's time, which no manifest holds but its header does, shows that
  // it was not made again.
  const auto big_time = std::filesystem::last_write_time(folder / "big.bin");
  std::filesystem::last_write_time(folder / "big.bin", big_time + std::chrono::seconds(100));
  EXPECT_EQ(ok("copy_pack", request), packed);
  EXPECT_EQ(qiv::testing::read_file(stream_file(stream)), pack);
  // The time is put back because the damaged packs below are built anew and must match `pack` byte
  // for byte, file times included.
  std::filesystem::last_write_time(folder / "big.bin", big_time);
  // Changed in place at its size, shortened or grown, it is made again.
  struct Damage {
    std::string name;
    std::function<void(const std::filesystem::path&)> to;
  };
  const std::vector<Damage> damages = {
      {"a byte changed in place",
       [](const std::filesystem::path& file) {
         // Opened for update, which neither cuts nor lengthens the file: its size stays right and
         // only reading it through reveals the change.
         std::FILE* out = std::fopen(file.c_str(), "r+b");
         ASSERT_NE(out, nullptr);
         std::fseek(out, 600, SEEK_SET);
         std::fputc(pack_byte_other_than(file, 600), out);
         std::fclose(out);
       }},
      {"shortened", [](const std::filesystem::path& file) { std::filesystem::resize_file(file, 100); }},
      {"grown", [](const std::filesystem::path& file) { std::ofstream(file, std::ios::app) << "more"; }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    damage.to(stream_file(stream));
    // Makes sure the damage took hold; without it, an untouched file would pass the checks that
    // follow.
    ASSERT_NE(qiv::testing::read_file(stream_file(stream)), pack);
    EXPECT_EQ(ok("copy_pack", request), packed);
    EXPECT_EQ(qiv::testing::read_file(stream_file(stream)), pack);
  }

  std::filesystem::remove(stream_file(stream));
  EXPECT_NE(failure("copy_part", Json{{"stream", stream}, {"offset", 0}}).find("No such file"), std::string::npos);
  EXPECT_EQ(failure("copy_part", Json{{"stream", "short"}}), kCopyStreamIdRule);

  // A pack that cannot be built leaves no half-written file behind.
  std::filesystem::create_directories(folder / ".git");
  std::ofstream(folder / ".git/config") << "[core]\n";
  // The entry that cannot be packed comes second, after one that can.
  EXPECT_EQ(failure("copy_pack", Json{{"files", Json::array({"s.txt", ".git/config"})}}),
            "`.git/config`: `.git` goes only with the first send");
  for (const auto& entry : std::filesystem::directory_iterator(store->root() / "uploads")) {
    EXPECT_FALSE(entry.path().string().ends_with(".partial")) << entry.path();
  }
}

TEST_F(CopyPlace, SettleRecordsOnceAndIsStaleForAPackOfAnotherEpochOrNone) {
  const auto folder = place_folder();
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(origin.write("a.txt", "alpha"), folder / "a.txt");
  // Neither file exists in the folder and the digests are made up: settling works on the stored
  // manifest, not on the files.
  Manifest agreed;
  agreed.entries["gone.txt"] = Entry{1, 0644, "aa", std::nullopt};
  agreed.entries["kept.txt"] = Entry{2, 0644, "bb", std::nullopt};
  ASSERT_TRUE(store_put_copy_manifest(agreed, *store, "rt-a:p-1"));

  // No pack was built under this id, which is answered as stale and not as an error.
  EXPECT_EQ(failure("copy_settle", Json{{"paths", Json::array({"a.txt"})}, {"stream", std::string(64, 'c')}}),
            R"(ok {"ok":false,"stale":true})");
  const Json packed = ok("copy_pack", Json{{"files", Json::array({"a.txt"})}, {"deleted", Json::array({"gone.txt"})}});
  const std::string stream = packed["stream"];
  // One path for each outcome: a.txt is in the pack and takes the pack's entry, gone.txt was sent
  // as deleted and leaves the manifest, and never.txt is in neither and changes nothing. kept.txt
  // is not named and stays as agreed.
  const Json settle{{"paths", {"a.txt", "gone.txt", "never.txt"}}, {"stream", stream}};
  EXPECT_EQ(failure("copy_settle", settle), R"(ok {"ok":true})");
  const Manifest stored = store_get_copy_manifest(*store, "rt-a:p-1").value();
  Manifest expected;
  expected.entries["a.txt"] = Manifest::from_value(packed["manifest"])->entries.at("a.txt");
  expected.entries["kept.txt"] = agreed.entries.at("kept.txt");
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(ok("copy_state")["epoch"], 1);
  EXPECT_FALSE(std::filesystem::exists(stream_file(stream)));
  EXPECT_FALSE(store::store_record_get(*store, kCopyPackKind, "rt-a:p-1:" + stream).value());
  // The answer was lost: the repeat is answered as the first was.
  EXPECT_EQ(failure("copy_settle", settle), R"(ok {"ok":true})");
  EXPECT_EQ(ok("copy_state")["epoch"], 1);

  // A transfer applied after the pack was built makes the pack stale.
  const Json second = ok("copy_pack", Json{{"files", Json::array({"a.txt"})}});
  origin.write("n.txt", "new");
  // The pack above was built at epoch 1, and this transfer raises it to 2. The stale settle that
  // follows leaves it at 2.
  ASSERT_EQ(send({"n.txt"}, {}, 1)["done"], true);
  EXPECT_EQ(failure("copy_settle", Json{{"paths", Json::array({"a.txt"})}, {"stream", second["stream"]}}),
            R"(ok {"ok":false,"stale":true})");
  EXPECT_EQ(ok("copy_state")["epoch"], 2);
}

TEST_F(CopyPlace, AnyOtherCopyNameIsUnknownOnlyOnceTheLockIsTaken) {
  // The same lock that the place takes for this origin key, so holding it here makes the call
  // below queue.
  const auto lock = copy_locks(*host).lock(CopyLockKind::destination, "rt-a:p-1");
  {
    auto held = lock->acquire({});
    ASSERT_TRUE(held);
    std::stop_source stop;
    std::thread waiter([&] {
      auto answer = call("copy_stat", Json::object(), stop.get_token());
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, kCallStopped);
    });
    // The stop is requested once the call is known to be queued, so it ends a wait in progress.
    // Being answered as stopped, and not as an unknown method, shows that the name was not judged
    // before the lock.
    qiv::testing::until([&] { return lock->waiting() == 1; }, "the call waiting for the lock");
    stop.request_stop();
    waiter.join();
  }
  // The block above has released the lock, so this call gets through to the check of its name.
  EXPECT_EQ(failure("copy_stat"), "unknown method `copy_stat`");
}

TEST_F(CopyPlace, CallsOfOneOriginProjectRunOneAfterAnotherWhileOthersProceed) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::vector<std::string> entered;
  // The hook runs with the origin key's lock held, so blocking in it keeps that lock taken for as
  // long as the test wants.
  services.locked = [&](std::string_view method, const std::string& key) {
    std::unique_lock lock(mutex);
    entered.push_back(key + " " + std::string(method));
    changed.notify_all();
    // Just the first entry blocks; the later call for the same key finds more than one entry and
    // passes. Waiting gives up `mutex`, which lets the other project's call record itself
    // meanwhile.
    if (key == "rt-a:p-1" && entered.size() == 1) changed.wait(lock, [&] { return release; });
  };
  std::thread first([&] { EXPECT_TRUE(call("copy_state")); });
  qiv::testing::until([&] { std::lock_guard lock(mutex); return entered.size() == 1; }, "the first call");
  // Another origin project is answered while the first call holds its lock.
  EXPECT_TRUE(call("copy_state", Json{{"origin_project", "p-2"}}));
  std::thread second([&] { EXPECT_TRUE(call("copy_pack")); });
  const auto lock = copy_locks(*host).lock(CopyLockKind::destination, "rt-a:p-1");
  // Once the second call is seen in the lock's queue, its absence from `entered` means that it is
  // held back and not merely late to start.
  qiv::testing::until([&] { return lock->waiting() == 1; }, "the second call waiting");
  {
    std::lock_guard guard(mutex);
    EXPECT_EQ(entered, (std::vector<std::string>{"rt-a:p-1 copy_state", "rt-a:p-2 copy_state"}));
    release = true;
  }
  changed.notify_all();
  first.join();
  second.join();
  // Both threads are joined, so the list can be read without the mutex.
  EXPECT_EQ(entered.back(), "rt-a:p-1 copy_pack");
}

}  // namespace
}  // namespace qiv::ui
