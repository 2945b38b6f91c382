#include "qiv/ui/resources/terminal_open.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/ui/resources/frame.hpp"
#include "qiv/ui/resources/services.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using testing::json;

// The links registry of a test: its places, and each forwarded call
// answered from a script by method.
class ScriptedLinks final : public PlaceLinks {
 public:
  struct Forwarded {
    std::string method;
    Json params;
  };
  std::vector<PlaceLink> places;
  std::map<std::string, std::expected<Json, UiError>> answers;
  std::vector<Forwarded> forwarded;

  std::vector<PlaceLink> snapshot() override { return places; }
  std::expected<Json, UiError> forward(const PlaceLink&, std::string_view method, Json params,
                                       std::stop_token) override {
    forwarded.push_back({std::string(method), params});
    const auto it = answers.find(std::string(method));
    if (it == answers.end()) return std::unexpected(ui_refusal("no answer to " + std::string(method)));
    return it->second;
  }
  std::expected<Json, UiError> forward_held(const interact::HeldChat&, std::string_view method, Json,
                                            std::stop_token) override {
    return std::unexpected(ui_refusal("no held chat asks " + std::string(method)));
  }
};

class RecordingWait final : public HeldChatWait {
 public:
  std::vector<std::chrono::milliseconds> waits;
  void wait_for_place(const PlaceLink&, std::chrono::milliseconds limit, std::stop_token) override {
    waits.push_back(limit);
  }
};

class ScriptedCopier final : public ProjectCopier {
 public:
  std::expected<Json, UiError> answer = Json{{"sent", 3}};
  std::vector<bool> bigs;
  std::expected<Json, UiError> copy_project(const CallContext&, const Project&, const PlaceLink&, bool big,
                                            std::stop_token) override {
    bigs.push_back(big);
    return answer;
  }
};

class TerminalOpenTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    open_host(false);
    auto& services = resource_services(*host);
    services.terminal_open = [this](const ArmContext& arm, const ResourceContext& cx) -> CallResult {
      opened.push_back({rec::write_value(cx.ref), cx.input, cx.folder});
      if (fail_open) return std::unexpected(std::string("no shell here"));
      if (stop_while_opening) {
        stopper.request_stop();
        return Json{{"generation", "g1"}};
      }
      const std::string& route = cx.ref.authority.route()->route;
      arm.services.routes.lock()->at(route).terminal = "term-1";
      Json ref = rec::write_value(cx.ref);
      ref["id"] = "term-1";
      return Json{{"session", "s1"}, {"generation", "g1"}, {"ref", ref}};
    };
    links->places = {{"lab", true, true, "rt-lab"}, {"sleepy", false, true, "rt-s"}, {"old", true, false, "rt-o"},
                     {"anon", true, true, std::nullopt}};
  }

  void with_places() {
    host->places().links = links;
    host->places().held_chats = wait;
    resource_services(*host).project_copy = copier;
  }

  CallResult open(Json params, CallStamp stamp = {}) {
    return host->call("project_terminal_open", std::move(params), stamp, stopper.get_token());
  }

  Json params(Json extra = Json::object()) {
    Json p{{"project", project.id}};
    p.update(extra);
    return p;
  }

  std::map<std::string, ProjectRoute, std::less<>> routes() { return *resource_services(*host).routes.lock(); }

  struct Opened {
    Json ref;
    Json input;
    std::filesystem::path folder;
  };
  std::vector<Opened> opened;
  bool fail_open = false;
  bool stop_while_opening = false;
  std::stop_source stopper;
  std::shared_ptr<ScriptedLinks> links = std::make_shared<ScriptedLinks>();
  std::shared_ptr<RecordingWait> wait = std::make_shared<RecordingWait>();
  std::shared_ptr<ScriptedCopier> copier = std::make_shared<ScriptedCopier>();
};

TEST_F(TerminalOpenTest, ATerminalHereRunsUnderANewRoute) {
  CallStamp stamp;
  stamp.client_owner = "device-7";
  auto answer = open(params(Json{{"cols", 100}}), stamp);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["place"], "This computer");
  EXPECT_EQ((*answer)["project"], (Json{{"id", project.id}, {"name", project.name}}));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].input, json(R"({"cols":100,"rows":null})"));
  const auto table = routes();
  ASSERT_EQ(table.size(), 1u);
  const auto& [id, route] = *table.begin();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(opened[0].ref, (Json{{"location", {{"runtime", host->runtime_id()}, {"project", project.id}, {"session", ""}}},
                                 {"kind", "terminal"},
                                 {"id", ""},
                                 {"authority", {{"scope", "project"}, {"route", id}}}}));
  EXPECT_EQ(route.source_project, project.id);
  EXPECT_EQ(route.project, project.id);
  EXPECT_EQ(route.runtime, host->runtime_id());
  EXPECT_EQ(route.terminal, "term-1");
  EXPECT_EQ(route.generation, "g1");
  EXPECT_EQ(route.client_owner, "device-7");
  EXPECT_FALSE(route.place);
  EXPECT_EQ(route.next_sequence, 1u);

  // Another call, another route; the place shown is the caller's name for here.
  for (const auto& [here, shown] : {std::pair{Json("My desk"), Json("My desk")}, {Json(""), Json("")},
                                    {Json(5), Json("This computer")}}) {
    auto again = open(params(Json{{"here", here}}));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["place"], shown);
  }
  EXPECT_EQ(routes().size(), 4u);
}

TEST_F(TerminalOpenTest, AFailedOrAbandonedOpeningLeavesNoRoute) {
  fail_open = true;
  EXPECT_EQ(outcome(open(params())), "no shell here");
  EXPECT_TRUE(routes().empty());
  fail_open = false;
  stop_while_opening = true;
  EXPECT_EQ(outcome(open(params())), "the call was stopped");
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_TRUE(routes().empty());
}

TEST_F(TerminalOpenTest, TheProjectIsCheckedBeforeThePlace) {
  Project bare = Project::make("bare", "");
  ASSERT_TRUE(store::store_project_put(*store, bare));
  EXPECT_EQ(outcome(open(Json{{"project", "x"}, {"place", "nowhere"}})), "there is no project `x` here");
  // Without a links registry no place is set up.
  EXPECT_EQ(outcome(open(params(Json{{"place", "lab"}}))), "lab is not set up here");
  EXPECT_EQ(outcome(open(Json{{"project", bare.id}, {"place", "nowhere"}})), "nowhere is not set up here");
  EXPECT_TRUE(opened.empty());
}

TEST_F(TerminalOpenTest, AProjectWithoutAChosenFolderOpensInItsScratchFolder) {
  Project bare = Project::make("bare", "");
  ASSERT_TRUE(store::store_project_put(*store, bare));
  auto answer = open(Json{{"project", bare.id}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["project"], (Json{{"id", bare.id}, {"name", "bare"}}));
  ASSERT_EQ(opened.size(), 1u);
  auto scratch = runtime::project_workspace(*store, bare.id);
  ASSERT_TRUE(scratch) << scratch.error().message();
  EXPECT_EQ(opened[0].folder, *scratch);
  EXPECT_TRUE(std::filesystem::is_directory(opened[0].folder));
}

TEST_F(TerminalOpenTest, APlaceIsRefusedInOrderAndCopyAnswersPassUnchanged) {
  with_places();
  const struct {
    std::string place;
    std::optional<std::expected<Json, UiError>> copy;
    std::string outcome;
    UiErrorKind kind = UiErrorKind::Refused;  // of a failed opening
  } cases[] = {
      {"Lab", std::nullopt, "Lab is not set up here"},
      {"sleepy", std::nullopt, "sleepy is not answering", UiErrorKind::NotAnswering},
      {"old", std::nullopt, "update QIV on old"},
      {"anon", std::nullopt, "update QIV on anon"},
      {"lab", std::unexpected(ui_refusal("the copy failed")), "the copy failed"},
      {"lab", Json{{"ask", {{"bytes", 900'000'000}}}}, R"(ok {"ask":{"bytes":900000000}})"},
      {"lab", Json{{"busy", true}, {"note", "x"}}, R"(ok {"busy":true,"note":"x"})"},
      {"lab", Json{{"refused", {"a.bin"}}}, "some project files could not be copied"},
      {"lab", Json{{"refused", Json::array()}}, "no answer to copy_state"},
  };
  for (const auto& c : cases) {
    const std::size_t copies = copier->bigs.size();
    if (c.copy) copier->answer = *c.copy;
    const CallResult answer = open(params(Json{{"place", c.place}}));
    EXPECT_EQ(outcome(answer), c.outcome) << c.place;
    if (!answer) {
      EXPECT_THAT(answer, qiv::testing::FailsWith(c.kind)) << c.place;
    }
    EXPECT_EQ(copier->bigs.size(), copies + (c.copy ? 1 : 0)) << c.place;
  }
  EXPECT_TRUE(routes().empty());
  EXPECT_TRUE(opened.empty());
}

TEST_F(TerminalOpenTest, APlaceWithoutACopierHereIsRefusedAndCopiesNothing) {
  with_places();
  resource_services(*host).project_copy = nullptr;
  const CallResult answer = open(params(Json{{"place", "lab"}}));
  EXPECT_EQ(outcome(answer), "project copies are not set up here");
  EXPECT_THAT(answer, qiv::testing::FailsWith(UiErrorKind::Refused));
  EXPECT_TRUE(copier->bigs.empty());
  EXPECT_TRUE(routes().empty());
}

TEST_F(TerminalOpenTest, ThePlaceMustNameItsCopyAndAnswerAReference) {
  with_places();
  links->answers["copy_state"] = Json{{"project", {{"id", ""}}}};
  EXPECT_EQ(outcome(open(params(Json{{"place", "lab"}}))), "lab did not identify the project copy");
  links->answers["copy_state"] = Json{{"project", {{"id", "copy-1"}}}};
  links->answers["project_resource_open"] = Json{{"generation", "pg"}};
  EXPECT_EQ(outcome(open(params(Json{{"place", "lab"}}))), "invalid type: null, expected struct ResourceRef");
  links->answers["project_resource_open"] = std::unexpected(ui_refusal("lab did not answer in time"));
  EXPECT_EQ(outcome(open(params(Json{{"place", "lab"}}))), "lab did not answer in time");
  EXPECT_TRUE(routes().empty());
}

TEST_F(TerminalOpenTest, ATerminalOnAPlaceIsOpenedThereAndRoutedHere) {
  with_places();
  links->answers["copy_state"] = Json{{"project", {{"id", "copy-1"}}}};
  // The place echoes the reference it was sent, with its Terminal's id.
  struct EchoLinks final : PlaceLinks {
    std::shared_ptr<ScriptedLinks> inner;
    std::function<void(Json&)> change;
    std::vector<PlaceLink> snapshot() override { return inner->snapshot(); }
    std::expected<Json, UiError> forward(const PlaceLink& place, std::string_view method, Json params,
                                         std::stop_token stop) override {
      auto answer = inner->forward(place, method, params, stop);
      if (method != "project_resource_open") return answer;
      Json ref = params["ref"];
      ref["id"] = "far-term";
      if (change) change(ref);
      return Json{{"session", "s9"}, {"generation", "pg"}, {"ref", ref}};
    }
    std::expected<Json, UiError> forward_held(const interact::HeldChat& held, std::string_view method, Json params,
                                              std::stop_token stop) override {
      return inner->forward_held(held, method, std::move(params), std::move(stop));
    }
  };
  auto echo = std::make_shared<EchoLinks>();
  echo->inner = links;
  links->answers["project_resource_open"] = Json::object();
  host->places().links = echo;

  const struct {
    std::function<void(Json&)> change;
    std::string outcome;
  } refusals[] = {
      {[](Json& r) { r["location"]["runtime"] = "rt-other"; }, "lab returned another runtime"},
      {[](Json& r) { r["location"]["project"] = "copy-2"; }, "lab returned another project"},
      {[](Json& r) { r["kind"] = "file"; }, "lab returned another resource"},
      {[](Json& r) { r["authority"]["route"] = "0000"; }, "lab returned another route"},
      {[](Json& r) { r.erase("kind"); }, "missing field `kind`"},
  };
  for (const auto& c : refusals) {
    echo->change = c.change;
    EXPECT_EQ(outcome(open(params(Json{{"place", "lab"}}))), c.outcome);
  }
  EXPECT_TRUE(routes().empty());

  echo->change = nullptr;
  links->forwarded.clear();
  CallStamp stamp;
  stamp.client_owner = "device-7";
  auto answer = open(params(Json{{"place", "lab"}, {"big", true}, {"rows", 30}}), stamp);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["place"], "lab");
  EXPECT_EQ((*answer)["project"], (Json{{"id", project.id}, {"name", project.name}}));
  EXPECT_EQ((*answer)["ref"]["id"], "far-term");
  EXPECT_EQ(copier->bigs.back(), true);
  EXPECT_EQ(wait->waits.back(), std::chrono::milliseconds(5'000));

  ASSERT_EQ(links->forwarded.size(), 2u);
  EXPECT_EQ(links->forwarded[0].method, "copy_state");
  EXPECT_EQ(links->forwarded[0].params,
            (Json{{"origin", host->runtime_id()}, {"origin_project", project.id}, {"name", project.name}}));
  EXPECT_EQ(links->forwarded[1].method, "project_resource_open");
  std::vector<std::string> keys;
  for (const auto& [key, value] : links->forwarded[1].params.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"origin", "origin_project", "name", "ref", "operation"}));
  EXPECT_EQ(links->forwarded[1].params["operation"],
            json(R"({"kind":"terminal_open","input":{"cols":null,"rows":30}})"));
  const Json sent = links->forwarded[1].params["ref"];
  EXPECT_EQ(sent["location"], json(R"({"runtime":"rt-lab","project":"copy-1","session":""})"));

  const auto table = routes();
  ASSERT_EQ(table.size(), 1u);
  const auto& [id, route] = *table.begin();
  EXPECT_EQ(sent["authority"]["route"], id);
  EXPECT_EQ(route.source_project, project.id);
  EXPECT_EQ(route.project, "copy-1");
  EXPECT_EQ(route.runtime, "rt-lab");
  EXPECT_EQ(route.terminal, "far-term");
  EXPECT_EQ(route.generation, "pg");
  EXPECT_EQ(route.place, "lab");
  EXPECT_EQ(route.client_owner, "device-7");
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace qiv::ui
