// The desktop application started over a home folder with something
// damaged in it: a store in which one stored schedule, one automation run
// and one task of its project no longer read, or saved secrets that no
// longer open. It opens, and its list of what waits names what is damaged,
// once, until the person clears it. Calls and a turn a crash left running
// are settled by then, and a running call whose row is torn does not keep it
// from opening.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/builder.hpp"
#include "qiv/core/process_identity.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/core/records/turn_failure.hpp"
#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/connect/secrets/secrets_test_support.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/runtime/session/interrupted.hpp"
#include "qiv/store/blobs.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/sqlite.hpp"
#include "qiv/store/turn_test_support.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/app/host_options.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/host_notices.hpp"

namespace qiv::app {
namespace {

class DamagedRecords : public ::testing::Test {
 protected:
  DamagedRecords() {
    ::setenv("QIV_MOCK_SCRIPT", dir_.write("script.json", R"([{"content": "hello"}])").c_str(), 1);
    ::setenv("QIV_MOCK_DELAY_MS", "0", 1);
  }
  ~DamagedRecords() override {
    ::unsetenv("QIV_MOCK_SCRIPT");
    ::unsetenv("QIV_MOCK_DELAY_MS");
  }

  // The application built on the home folder and its host opened, or the
  // opening's failure.
  std::expected<std::pair<std::optional<ui::DevirirApp>, std::shared_ptr<ui::Host>>, std::string> start() {
    auto app = devirir_build(home_, ui::LaunchOptions{.model = "mock:demo", .project = std::nullopt,
                                                      .extra = std::nullopt, .resume = false});
    if (!app) return std::unexpected(app.error().text());
    auto opened = ui::Host::open(ui::desktop_host_options(*app), {});
    if (!opened) return std::unexpected(opened.error().full_text());
    return std::pair{std::optional<ui::DevirirApp>(std::move(*app)), opened->host};
  }

  // The program opened once over the new home folder, as at a person's
  // first start, and closed: its chat project's id ("" when it failed).
  std::string open_once() {
    auto first = start();
    if (!first) {
      ADD_FAILURE() << first.error();
      return {};
    }
    auto project = ui::chat_project(*first->second);
    first->second->close();
    if (!project) {
      ADD_FAILURE() << project.error().full_text();
      return {};
    }
    return project->id;
  }

  qiv::testing::TempDir dir_;
  std::filesystem::path home_ = dir_ / "home";
};

// The waiting list's items of this computer whose ids begin "unreadable/",
// by id, each with its line.
std::map<std::string, std::string> damaged_items(ui::Host& host) {
  std::map<std::string, std::string> out;
  auto answer = host.call("attention_all", Json::object(), {}, {});
  EXPECT_TRUE(answer) << answer.error();
  if (!answer) return out;
  for (const Json& item : (*answer)["items"]) {
    const std::string id = item["id"].get<std::string>();
    if (id.starts_with("unreadable/")) out[id] = item["line"].get<std::string>();
  }
  return out;
}

TEST_F(DamagedRecords, TheProgramOpensAndItsWaitingListNamesEachDamagedRecord) {
  std::shared_ptr<store::Store> store;
  std::string project;
  {
    auto first = start();
    ASSERT_TRUE(first) << first.error();
    auto chat_project = ui::chat_project(*first->second);
    ASSERT_TRUE(chat_project) << chat_project.error().full_text();
    project = chat_project->id;
    store = first->second->store_handle();
    first->second->close();
  }
  const struct {
    std::string_view kind;
    std::string id;
    Json value;
  } damaged[] = {
      {orchestrate::kScheduleKind, "s-bad", Json{{"id", "s-bad"}, {"project", project}}},
      {orchestrate::kRunKind, "r-bad", Json{{"id", "r-bad"}, {"project", project}, {"phase", "running"}}},
      {orchestrate::kTaskRecordKind, "t-bad", Json{{"id", "t-bad"}, {"project", project}, {"state", "queued"}}},
  };
  for (const auto& row : damaged) ASSERT_TRUE(store::store_record_put(*store, row.kind, row.id, project, row.value));

  auto again = start();
  ASSERT_TRUE(again) << again.error();
  ui::Host& host = *again->second;
  auto items = damaged_items(host);
  ASSERT_EQ(items.size(), std::size(damaged)) << ::testing::PrintToString(items);
  for (const auto& row : damaged) {
    const std::string id = "unreadable/" + std::string(row.kind) + "/" + row.id;
    ASSERT_TRUE(items.contains(id)) << id;
    EXPECT_THAT(items[id], ::testing::HasSubstr("`" + row.id + "`"));
  }

  auto cleared = host.call("attention_clear", Json{{"id", "unreadable/automation_run/r-bad"}}, {}, {});
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(damaged_items(host).contains("unreadable/automation_run/r-bad")) << "told once, then cleared";
  host.close();
}

// A stored object whose file was damaged since it was written: the program
// opens, and its list of what waits names the object and why, once the
// opening's check of the objects has told it.
TEST_F(DamagedRecords, ADamagedStoredObjectIsNamedInTheWaitingList) {
  std::string kept;
  std::string damaged;
  {
    auto first = start();
    ASSERT_TRUE(first) << first.error();
    auto whole = store::store_write_blob(*first->second->store_handle(), "a picture kept whole");
    auto broken = store::store_write_blob(*first->second->store_handle(), "a picture a disk fault changed");
    ASSERT_TRUE(whole && broken);
    kept = *whole;
    damaged = *broken;
    first->second->close();
  }
  std::ofstream(home_ / "objects" / damaged, std::ios::binary | std::ios::trunc) << "a picture a disk fault chang";

  auto again = start();
  ASSERT_TRUE(again) << again.error();
  ui::Host& host = *again->second;
  const std::string id = "unreadable/object/" + damaged;
  std::map<std::string, std::string> items;
  EXPECT_TRUE(qiv::testing::eventually([&] {
    items = damaged_items(host);
    return items.contains(id);
  }, std::chrono::seconds(30), std::chrono::milliseconds(20))) << ::testing::PrintToString(items);
  EXPECT_EQ(items.size(), 1U) << ::testing::PrintToString(items);
  EXPECT_EQ(items[id], "The stored file `" + damaged +
                           "` does not read (blob does not match its content address), so it was left as it is and "
                           "not taken up.");
  EXPECT_FALSE(items.contains("unreadable/object/" + kept));
  host.close();
}

// Half a secrets.key on a computer where no keyring answers: the program
// opens as before, and tells at once that the saved secrets do not open.
// The line the waiting list gives the saved secrets that did not open, once
// the opening's check has told it ("" when it never does).
std::string secrets_notice_line(ui::Host& host) {
  std::string line;
  EXPECT_TRUE(qiv::testing::eventually([&] {
    auto answer = host.call("attention_all", Json::object(), {}, {});
    if (!answer) return false;
    for (const Json& item : (*answer)["items"]) {
      if (item["id"] == ui::kSecretsNoticeId) line = item["line"].get<std::string>();
    }
    return !line.empty();
  }, std::chrono::seconds(30), std::chrono::milliseconds(20)));
  return line;
}

TEST_F(DamagedRecords, SavedSecretsThatDoNotOpenAreToldAtTheOpening) {
  if (::getenv("QIV_TEST_KEYRING") != nullptr) GTEST_SKIP() << "a keyring is running";
  connect::testing::NoBus no_bus(dir_.path());
  if (::getenv("QIV_SECRETS_KEY") != nullptr) GTEST_SKIP() << "the secrets' key comes from the environment";
  std::filesystem::create_directories(home_);
  const auto key_file = home_ / "secrets.key";
  {
    std::ofstream half(key_file, std::ios::binary);
    half << "c2VjcmV0\n";
  }
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  ui::Host& host = *started->second;
  EXPECT_THAT(secrets_notice_line(host),
              ::testing::StartsWith("secret store: " + key_file.string() + " is not a key (32 bytes, base64). "));
  host.close();
}

// A sealed file cut off (a disk that filled as it was written) under its
// whole key: the program opens and says so, as for a damaged key.
TEST_F(DamagedRecords, ASealedFileCutInHalfIsToldAtTheOpening) {
  if (::getenv("QIV_TEST_KEYRING") != nullptr) GTEST_SKIP() << "a keyring is running";
  connect::testing::NoBus no_bus(dir_.path());
  if (::getenv("QIV_SECRETS_KEY") != nullptr) GTEST_SKIP() << "the secrets' key comes from the environment";
  const auto sealed = home_ / "secrets.enc";
  {
    auto secrets = connect::SecretStore::open(home_, model::MapEnvironment{});
    ASSERT_TRUE(secrets) << secrets.error().full_text();
    ASSERT_TRUE((*secrets)->put("openai", "sk-kept"));
  }
  const auto size = std::filesystem::file_size(sealed);
  ASSERT_GT(size, 2U);
  std::filesystem::resize_file(sealed, size / 2);
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  ui::Host& host = *started->second;
  EXPECT_THAT(secrets_notice_line(host), ::testing::StartsWith("secret store: " + sealed.string() + " "));
  host.close();
}

// What a crash leaves: calls recorded as running by processes that are gone
// (the program's previous process, whose id this one reused, with another
// start; a process that has ended; none named) and a conversation's turn of
// the previous process. Building the program settles them all, before any
// host runs work on the store.
TEST_F(DamagedRecords, WorkACrashLeftRunningIsSettledWhenTheProgramIsBuilt) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto self_start = current_process_start();
  ASSERT_TRUE(self_start);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const auto ended = static_cast<std::uint32_t>(child);
  const std::string project = open_once();
  ASSERT_FALSE(project.empty());
  const struct {
    std::string id;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> pid_start;
  } cut_off[] = {
      {"reused-id", self, *self_start + 1},
      {"ended-process", ended, std::nullopt},
      {"no-process", std::nullopt, std::nullopt},
  };
  {
    auto store = store::store_open(home_);
    ASSERT_TRUE(store) << store.error().message;
    for (const auto& row : cut_off) {
      Invocation call = Invocation::make("files.write", RiskTier::mutate, Json::object());
      call.id = row.id;
      call.status = InvocationStatus::running;
      call.pid = row.pid;
      call.pid_start = row.pid_start;
      ASSERT_TRUE(store::store_invocation_put(**store, project, call)) << row.id;
    }
    SessionRecord record = SessionRecord::make("cut-off-chat", project, CarryPolicy{}, std::nullopt);
    ASSERT_TRUE(store::store_session_insert(**store, record.id, project, *record.write_json()));
    Turn turn = Turn::make(0, "write the report");
    turn.pid = self;
    turn.pid_start = *self_start + 1;
    ASSERT_TRUE(store::testing::put_turn(**store, record.id, 0, *turn.write_json()));
  }

  auto app = devirir_build(home_, ui::LaunchOptions{.model = "mock:demo", .project = std::nullopt,
                                                    .extra = std::nullopt, .resume = false});
  ASSERT_TRUE(app) << app.error().text();
  auto store = store::store_open(home_);
  ASSERT_TRUE(store) << store.error().message;
  for (const auto& row : cut_off) {
    auto settled = store::store_invocation_get(**store, project, row.id);
    ASSERT_TRUE(settled && *settled) << row.id;
    EXPECT_EQ((*settled)->status, InvocationStatus::failed) << row.id;
    EXPECT_EQ((*settled)->error, runtime::session::kInterruptedCallError) << row.id;
  }
  auto chat = store::store_session_get(**store, "cut-off-chat");
  ASSERT_TRUE(chat && *chat);
  auto chat_record = SessionRecord::from_json(**chat);
  ASSERT_TRUE(chat_record);
  EXPECT_EQ(chat_record->turn_count, 1u) << "the cut-off turn is counted";
  auto settled_turn = store::store_session_turn_get(**store, "cut-off-chat", 0);
  ASSERT_TRUE(settled_turn && *settled_turn);
  EXPECT_EQ((**settled_turn).value("error", ""), kInterruptedTurnError);
  auto running = store::store_running_invocations(**store);
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->empty());
}

// A running call whose stored row no longer reads stops the settling pass
// at its first read. The program still opens over that store, and the row is
// left as it was: one torn row does not keep the person out of everything
// else the store holds.
TEST_F(DamagedRecords, ATornRunningCallDoesNotKeepTheProgramFromOpening) {
  const std::string project = open_once();
  ASSERT_FALSE(project.empty());
  const std::string torn = R"({"id":"torn-call","action":)";
  auto torn_json = [&](store::Store& store) -> std::expected<std::optional<std::string>, store::StoreError> {
    return store.with_connection([&](store::Connection& conn) -> std::expected<std::optional<std::string>, store::StoreError> {
      auto st = QIV_TRY(conn.prepare("SELECT json FROM invocations WHERE project_id=?1 AND id='torn-call'"));
      st.bind(1, project);
      if (!QIV_TRY(st.step())) return std::nullopt;
      std::string json(st.text(0));
      st.reset();
      return json;
    });
  };
  {
    auto store = store::store_open(home_);
    ASSERT_TRUE(store) << store.error().message;
    auto written = (*store)->with_connection([&](store::Connection& conn) -> std::expected<void, store::StoreError> {
      auto st = QIV_TRY(conn.prepare(
          "INSERT INTO invocations(project_id, id, action, status, created_at, json)\n"
          "VALUES(?1, 'torn-call', 'files.write', 'running', '2026-01-01T00:00:00Z', ?2)"));
      st.bind(1, project).bind(2, torn);
      return st.run();
    });
    ASSERT_TRUE(written) << written.error().message;
    ASSERT_FALSE(store::store_running_invocations(**store)) << "the torn row fails the read the pass starts with";
  }

  auto opened = start();
  ASSERT_TRUE(opened) << opened.error();
  auto chat_project = ui::chat_project(*opened->second);
  ASSERT_TRUE(chat_project) << chat_project.error().full_text();
  EXPECT_EQ(chat_project->id, project);
  auto kept = torn_json(*opened->second->store_handle());
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, torn) << "the torn row is kept for the person to see";
  opened->second->close();
}

}  // namespace
}  // namespace qiv::app
