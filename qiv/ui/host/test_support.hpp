// A test double of the interaction engine over a real store in a temporary
// folder: it builds sessions from plain records and remembers what the host
// asked of it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/model/mock.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/host/engine.hpp"

namespace qiv::ui::testing {

class FakeCommand final : public ChatCommand {
 public:
  FakeCommand(std::string name, std::string summary) : name_(std::move(name)), summary_(std::move(summary)) {}
  std::string name() const override { return name_; }
  std::string summary() const override { return summary_; }
  std::string usage() const override { return "/" + name_; }
  std::vector<std::string> aliases() const override { return {name_ + "-alias"}; }
  std::string group() const override { return "Session"; }

 private:
  std::string name_;
  std::string summary_;
};

class FakeComputerUse final : public ComputerUse {
 public:
  bool check_applies = false;
  std::optional<std::string> check_error;
  std::optional<HazardStatus> hazard;
  mutable int checks = 0;

  bool draft_check_applies() const override { return check_applies; }
  std::expected<void, std::string> check_draft() override {
    ++checks;
    if (check_error) return std::unexpected(*check_error);
    return {};
  }
  std::optional<HazardStatus> current_hazard() const override { return hazard; }
  Json view() const override { return Json{{"owner", nullptr}, {"who", "nobody"}, {"session", nullptr}}; }
};

struct SessionParts {
  Project project = [] {
    Project p = Project::make("Personal", "notes");
    p.workspace = "/home/p/notes";
    return p;
  }();
  SessionRecord record = SessionRecord::make("0b6c0f4e-6a55-4f0e-9a39-5f1f0b1d2c3e", project.id, CarryPolicy{}, {});
  model::SharedClient first = std::make_shared<model::MockClient>(model::MockSetup{});
  model::SharedClient second = first;
  std::vector<std::string> grants;
  std::optional<std::string> tagline;
  std::shared_ptr<ComputerUse> computer_use;
  std::function<void()> on_destroy;  // run when the session goes
};

class FakeSession final : public ChatSession {
 public:
  FakeSession(std::shared_ptr<store::Store> store, SessionParts parts) : store_(std::move(store)), parts_(std::move(parts)) {
    parts_.record.project = parts_.project.id;
  }
  ~FakeSession() override {
    if (parts_.on_destroy) parts_.on_destroy();
  }
  std::shared_ptr<store::Store> store() const override { return store_; }
  const SessionRecord& record() const override { return parts_.record; }
  const Project& project() const override { return parts_.project; }
  std::string display_name() const override { return "QIV"; }
  std::optional<std::string> tagline() const override { return parts_.tagline; }
  model::SharedClient first_model() const override { return parts_.first; }
  model::SharedClient second_model() const override { return parts_.second; }
  std::vector<std::string> grants() const override { return parts_.grants; }
  bool detail() const override { return false; }
  std::shared_ptr<orchestrate::Orchestrator> orchestrator() const override { return nullptr; }
  std::shared_ptr<ComputerUse> computer_use() const override { return parts_.computer_use; }
  void set_key_hints(std::vector<KeyHint> hints) override { key_hints = std::move(hints); }

  std::vector<KeyHint> key_hints;

 private:
  std::shared_ptr<store::Store> store_;
  SessionParts parts_;
};

class FakeEngine final : public InteractionEngine {
 public:
  explicit FakeEngine(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  std::optional<std::string> failure;
  SessionParts parts;
  std::vector<std::shared_ptr<const ChatCommand>> registered;
  std::vector<std::string> zones;                 // every zone handed in
  std::vector<ChatOpening> openings;
  FakeSession* first_session = nullptr;

  std::string display_name() const override { return "QIV"; }
  std::expected<std::unique_ptr<ChatSession>, std::string> first_chat_session() override {
    if (failure) return std::unexpected(*failure);
    auto session = std::make_unique<FakeSession>(store_, parts);
    first_session = session.get();
    return session;
  }
  std::expected<std::unique_ptr<ChatSession>, std::string> open_chat(const ChatOpening& opening) override {
    openings.push_back(opening);
    if (failure) return std::unexpected(*failure);
    SessionParts other = parts;
    other.record = SessionRecord::make(opening.session.value_or("new-session"), parts.project.id, CarryPolicy{},
                                       opening.model_choice);
    return std::make_unique<FakeSession>(store_, std::move(other));
  }
  std::vector<std::shared_ptr<const ChatCommand>> commands() const override { return registered; }
  void set_time_zone(const std::string& zone) override { zones.push_back(zone); }

 private:
  std::shared_ptr<store::Store> store_;
};

// A store in a temporary folder, with its engine double.
struct HostFixture {
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store = [this] {
    auto s = store::store_open(dir.path() / "home");
    EXPECT_TRUE(s) << (s ? "" : s.error().full_text());
    return *s;
  }();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(store);
};

}  // namespace qiv::ui::testing
