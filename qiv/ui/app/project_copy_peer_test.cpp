// Project copies between two runtimes of this program: a host here on the
// real engine with the program's Bring, linked through the runtime client to
// a second qiv-desktop served with saved tokens ("lab"). A project Terminal
// opened there copies a Git project first; a held chat's turn there counts
// what waits; a Bring cut off by the place's crash between its apply here
// and its settlement is finished, or planned afresh, by the next Bring, and
// the project's open file views hear what it settled.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qiv/core/digest.hpp"
#include "qiv/core/limited_stop.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/ui/app/host_options.hpp"
#include "qiv/ui/chat/held_open.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/places/copy/copy_origin.hpp"
#include "qiv/ui/places/copy/copy_refresh.hpp"
#include "qiv/ui/places/held/held_dispatch.hpp"
#include "qiv/ui/places/held/held_peer_test_support.hpp"
#include "qiv/ui/places/held/held_routes.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

std::string outcome(const CallResult& answer) {
  return answer ? "ok " + print_json(*answer) : answer.error().full_text();
}

class ProjectCopyPeer : public testing::TwoRuntimes {
 protected:
  ProjectCopyPeer() {
    // Lab's model answers in words and changes no file: what changes there
    // is what the test changes.
    const auto script = dir.path() / "words.json";
    std::ofstream(script) << R"([{"content": "Done."}, {"content": "Done again."}])";
    peer_env = {{"QIV_MOCK_SCRIPT", script.string()}};
    adjust = [this](interact::InteractionConfig&, HostOptions& options) {
      HeldChatServices held;
      held.bring = product_bring_services();
      // The place's process dies while the Bring applies its pack here,
      // when the test asks for it: after the download, before the settlement.
      held.bring.keep = [this, keep = held.bring.keep](store::Store& store, const Project& project,
                                                        const std::filesystem::path& folder,
                                                        const std::string& path) {
        if (crash_place.exchange(false)) peer.kill();
        return keep(store, project, folder, path);
      };
      add_held_chat_routes(options.routes, std::move(held));
      // The program's project copy behind a Terminal on lab.
      options.resources = std::make_shared<ResourceServices>();
      options.resources->project_copy = product_project_copier();
    };
  }

  void SetUp() override {
    TwoRuntimes::SetUp();
    if (HasFatalFailure()) return;
    // The current project, in a folder of the test's own.
    auto current = chat_project(*host);
    ASSERT_TRUE(current) << current.error().full_text();
    project = std::move(*current);
    project.workspace = work.path().string();
    ASSERT_TRUE(store::store_project_put(host->store(), project));
  }

  CallResult call(std::string_view method, Json params) { return host->call(method, std::move(params), {}, {}); }

  Json base() const { return Json{{"origin", host->runtime_id()}, {"origin_project", project.id}, {"name", project.name}}; }

  // The folder of lab's copy of the project.
  std::filesystem::path there() {
    auto state = peer.call("copy_state", base());
    EXPECT_TRUE(state) << state.error();
    if (!state) return {};
    return peer.home() / "store" / "workspaces" / (*state)["project"]["id"].get<std::string>();
  }

  // Lab killed; then served again on its home and port, and answering here.
  void restart_place() {
    peer.kill();
    ASSERT_TRUE(peer.start());
    const auto links = host->engine().links();
    ASSERT_TRUE(qiv::testing::eventually([&] { return links->status(kPlace) == interact::kLinkAnswering; }, 60s, 20ms))
        << "lab never answered again";
  }

  // `sha256sum` of every file under `folder` but `skip`, by relative path.
  static std::string digests(const std::filesystem::path& folder, const std::string& skip = "") {
    const std::string find = "cd '" + folder.string() + "' && find . -type f" +
                             (skip.empty() ? "" : " ! -path './" + skip + "'") +
                             " -print0 | LC_ALL=C sort -z | xargs -0 sha256sum";
    return qiv::testing::run_program("/bin/sh", {"-c", find}).out;
  }

  // The ids of this store's records of a kind, as the sqlite3 program reads them.
  std::string rows(std::string_view kind) {
    return testing::store_rows(host->store().root(),
                               "SELECT id FROM records WHERE kind = '" + std::string(kind) + "' ORDER BY id");
  }

  std::atomic<bool> crash_place{false};
  qiv::testing::TempDir work;
  Project project;
};

TEST_F(ProjectCopyPeer, ATerminalOnLabCopiesTheGitProjectFirstAndItsGitOnlyTheFirstTime) {
  ASSERT_EQ(qiv::testing::run_program("/usr/bin/git", {"-C", work.path().string(), "init", "-q"}).exit_code, 0);
  work.write(".gitignore", "*.log\n");
  work.write("a.txt", "alpha\n");
  work.write("src/b.txt", "beta\n");
  work.write("x.log", "ignored\n");
  ASSERT_EQ(qiv::testing::run_program("/usr/bin/git", {"-C", work.path().string(), "add", "a.txt"}).exit_code, 0);

  auto opened = call("project_terminal_open", Json{{"project", project.id}, {"place", "lab"}, {"cols", 100}, {"rows", 30}});
  ASSERT_TRUE(opened) << opened.error().full_text();
  EXPECT_EQ((*opened)["place"], "lab");
  EXPECT_EQ((*opened)["ref"]["location"]["runtime"], peer_runtime);
  const auto copy = there();
  // Every listed file and all of `.git`, byte for byte; the ignored file stays here.
  EXPECT_EQ(digests(copy), digests(work.path(), "x.log"));
  EXPECT_NE(digests(copy).find("./.git/HEAD"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(copy / "x.log"));

  // The Terminal runs there, in the copy.
  const auto operate = [&](std::string_view kind, Json input) {
    return call("resource", Json{{"ref", (*opened)["ref"]}, {"operation", {{"kind", kind}, {"input", std::move(input)}}}});
  };
  ASSERT_EQ(outcome(operate("terminal_write", Json{{"data", "pwd; sha256sum a.txt\r"}, {"sequence", 1}})), "ok null");
  const std::string alpha = sha256_hex("alpha\n");
  std::string shown;
  EXPECT_TRUE(qiv::testing::eventually(
      [&] {
        auto read = operate("terminal_read", Json{{"generation", (*opened)["generation"]}, {"after", 0}});
        if (read) shown = (*read)["data"].get<std::string>();
        return shown.find(copy.string()) != std::string::npos && shown.find(alpha) != std::string::npos;
      },
      30s, 50ms))
      << shown;

  // A second Terminal copies what changed here, and no `.git` again: a
  // file taken out of lab's `.git` stays out.
  std::filesystem::remove(copy / ".git" / "description");
  work.write("a.txt", "alpha two\n");
  auto again = call("project_terminal_open", Json{{"project", project.id}, {"place", "lab"}});
  ASSERT_TRUE(again) << again.error().full_text();
  EXPECT_EQ(qiv::testing::read_file(copy / "a.txt"), "alpha two\n");
  EXPECT_FALSE(std::filesystem::exists(copy / ".git" / "description"));
  EXPECT_TRUE(std::filesystem::exists(work.path() / ".git" / "description"));
}

TEST_F(ProjectCopyPeer, ATurnThereCountsThreeChangedAndOneDeletedPathOnceAndNothingWhenLabIsDown) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) work.write(name, std::string(name) + " here\n");
  auto opened = call("project_terminal_open", Json{{"project", project.id}, {"place", "lab"}});
  ASSERT_TRUE(opened) << opened.error().full_text();
  const HeldChat held = hold_chat();
  ASSERT_FALSE(held.session.empty());
  ASSERT_TRUE(connected_within(30s));
  const auto copy = there();
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    std::ofstream(copy / name, std::ios::trunc) << name << " there\n";
  }
  std::filesystem::remove(copy / "d.txt");

  const auto from = seq();
  LimitedStop limited({}, 30s);
  auto sent = host->engine().links()->forward_call(kPlace, "chat_send", Json{{"session", held.session}, {"text", "Go"}},
                                                   limited.token());
  ASSERT_TRUE(sent) << sent.error().message;
  const auto counted = next_event(from, "place_changes");
  ASSERT_TRUE(counted) << "no count came after the turn";
  EXPECT_EQ((*counted)["session"], held.session);
  EXPECT_EQ((*counted)["place"], "lab");
  EXPECT_EQ((*counted)["count"], 4);
  const auto count_here = [&] {
    return host->held_chats().with([&](HeldChatTable& table) {
      const auto it = table.find(held.session);
      return it == table.end() ? std::uint64_t{99} : it->second.changes;
    });
  };
  EXPECT_EQ(count_here(), 4u);
  // One turn, one count: a second count cannot be waited on, so it is given
  // a second to come.
  std::this_thread::sleep_for(1s);
  std::size_t counts = 0;
  for (const Json& event : events_since(from)) counts += event.value("kind", "") == "place_changes" ? 1 : 0;
  EXPECT_EQ(counts, 1u);

  // With lab down the refresh tells nothing and the count stays.
  peer.kill();
  const auto quiet = seq();
  held_chat_changes_refresh(*host, held, {});
  EXPECT_FALSE(next_event(quiet, "place_changes", {}, 2s));
  EXPECT_EQ(count_here(), 4u);
}

TEST_F(ProjectCopyPeer, ABringCutOffByLabsCrashBeforeItsSettlementIsSettledByTheNextOrPlannedAfresh) {
  work.write("a.txt", "alpha\n");
  work.write("b.txt", "beta\n");
  auto opened = call("project_terminal_open", Json{{"project", project.id}, {"place", "lab"}});
  ASSERT_TRUE(opened) << opened.error().full_text();
  const HeldChat held = hold_chat();
  ASSERT_FALSE(held.session.empty());
  const auto copy = there();
  std::ofstream(copy / "a.txt", std::ios::trunc) << "alpha there\n";
  const auto bring = [&](Json choices = Json::object()) {
    return outcome(call("place_bring", Json{{"session", held.session}, {"choices", std::move(choices)}}));
  };

  // Lab dies while a.txt is applied here: the Bring fails, its pending
  // record and receipt stay.
  crash_place = true;
  const std::string cut = bring();
  EXPECT_TRUE(cut.find("lab") != std::string::npos) << cut;
  EXPECT_EQ(qiv::testing::read_file(work.path() / "a.txt"), "alpha there\n");
  EXPECT_NE(rows("copy_bring_pending"), "");
  EXPECT_NE(rows("copy_receipt").find(":bring:"), std::string::npos) << rows("copy_receipt");

  // Lab back: the next Bring settles that transfer and takes nothing new;
  // a file view open on the project hears which path it settled.
  ASSERT_NO_FATAL_FAILURE(restart_place());
  std::ofstream(copy / "b.txt", std::ios::trunc) << "beta there\n";
  const ResourceRef view{{host->runtime_id(), project.id, "viewer"}, ResourceKind::file, "", {}};
  resource_services(*host).registry.insert({ResourceKind::file, project.id, "*"}, view);
  const auto settled_from = seq();
  EXPECT_EQ(bring(), R"(ok {"written":["a.txt"],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");
  const auto told = next_event(settled_from, "files_changed", {}, 5s);
  ASSERT_TRUE(told) << "the open file view was not told";
  EXPECT_EQ((*told)["project"], project.id);
  EXPECT_EQ((*told)["paths"], Json::array({"a.txt"}));
  EXPECT_EQ((*told)["session"], "viewer");
  EXPECT_EQ(rows("copy_bring_pending"), "");
  EXPECT_EQ(rows("copy_receipt").find(":bring:"), std::string::npos) << rows("copy_receipt");
  auto state = call("place_changes", Json{{"session", held.session}});
  ASSERT_TRUE(state) << state.error().full_text();
  EXPECT_EQ((*state)["changes"]["changed"], Json::array({"b.txt"}));
  EXPECT_EQ((*state)["both"], Json::array());

  // Cut off again; then a copy from here moves lab's epoch, so the
  // interrupted settlement is stale and the Bring plans afresh: b.txt,
  // applied here but never settled, now counts as changed on both sides.
  crash_place = true;
  EXPECT_NE(bring().find("lab"), std::string::npos);
  EXPECT_EQ(qiv::testing::read_file(work.path() / "b.txt"), "beta there\n");
  ASSERT_NO_FATAL_FAILURE(restart_place());
  work.write("c.txt", "gamma\n");
  auto copied = call("project_terminal_open", Json{{"project", project.id}, {"place", "lab"}});
  ASSERT_TRUE(copied) << copied.error().full_text();
  EXPECT_EQ(qiv::testing::read_file(copy / "c.txt"), "gamma\n");
  EXPECT_EQ(bring(), R"(ok {"written":[],"deleted":[],"refused":[],"kept_mine":[],"waiting":["b.txt"]})");
  EXPECT_EQ(rows("copy_bring_pending"), "");
  // Choices that do not read are refused, not taken as none: b.txt still waits.
  EXPECT_EQ(bring(Json::array({"b.txt", "theirs"})), "invalid type: sequence, expected a map");
  EXPECT_EQ(bring(Json{{"b.txt", 1}}), "invalid type: integer `1`, expected a string");
  state = call("place_changes", Json{{"session", held.session}});
  ASSERT_TRUE(state) << state.error().full_text();
  EXPECT_EQ((*state)["both"], Json::array({"b.txt"}));
  // Theirs, here already: nothing written, and settled all the same.
  EXPECT_EQ(bring(Json{{"b.txt", "theirs"}}),
            R"(ok {"written":[],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");
  state = call("place_changes", Json{{"session", held.session}});
  ASSERT_TRUE(state) << state.error().full_text();
  EXPECT_EQ((*state)["count"], 0);
}

}  // namespace
}  // namespace qiv::ui
