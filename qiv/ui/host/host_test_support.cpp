#include "qiv/ui/host/test_support.hpp"

#include <filesystem>

#include "qiv/model/mock.hpp"
#include "qiv/sdk/runtime.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/host/interaction_adapter.hpp"
#include "qiv/ui/host/real_engine_support.hpp"

namespace qiv::ui::testing {

Project fake_session_project() {
  Project p = Project::make("Personal", "notes");
  p.workspace = "/home/p/notes";
  return p;
}
SessionRecord fake_session_record(const Project& project) {
  return SessionRecord::make("0b6c0f4e-6a55-4f0e-9a39-5f1f0b1d2c3e", project.id, CarryPolicy{}, {});
}
model::SharedClient fake_session_model() { return std::make_shared<model::MockClient>(model::MockSetup{}); }

PartsSession::PartsSession(std::shared_ptr<store::Store> store, SessionParts parts)
    : store_(std::move(store)), parts_(std::move(parts)) {}
std::shared_ptr<store::Store> PartsSession::store() const { return store_; }
const SessionRecord& PartsSession::record() const { return parts_.record; }
const Project& PartsSession::project() const { return parts_.project; }
std::string PartsSession::display_name() const { return "QIV"; }
std::optional<std::string> PartsSession::tagline() const { return parts_.tagline; }
model::SharedClient PartsSession::first_model() const { return parts_.first; }
model::SharedClient PartsSession::second_model() const { return parts_.second; }
std::vector<std::string> PartsSession::grants() const { return parts_.grants; }
bool PartsSession::detail() const { return false; }
std::shared_ptr<orchestrate::Orchestrator> PartsSession::orchestrator() const { return nullptr; }
std::shared_ptr<ComputerUse> PartsSession::computer_use() const { return parts_.computer_use; }
void PartsSession::set_key_hints(std::vector<KeyHint> hints) { key_hints = std::move(hints); }

HostFixture::HostFixture() {
  project = Project::make("Personal", "notes");
  project.workspace = (dir.path() / "notes").string();
  std::filesystem::create_directories(*project.workspace);
  session = fake_session_record(project);
  rebuild_engine({});
  if (!store) return;
  EXPECT_TRUE(store::store_project_put(*store, project));
  auto written = session.write_json();
  EXPECT_TRUE(written);
  if (written) {
    EXPECT_TRUE(store::store_session_put(*store, session.id, project.id, *written));
  }
}

void HostFixture::rebuild_engine(const std::function<void(sdk::QivBuilder&)>& adjust, std::optional<std::string> first) {
  static const model::MapEnvironment env{{"QIV_MOCK_DELAY_MS", "0"}};
  sdk::QivBuilder builder(env);
  builder.workspace(dir.path() / "home").provider(std::make_shared<model::MockClient>(model::MockSetup{}));
  if (adjust) adjust(builder);
  auto runtime = built_runtime(builder);
  if (!runtime) return;
  store = runtime->store();
  make_engine_ = [runtime = std::move(*runtime), first = first.value_or(session.id)](
                     const std::function<void(interact::InteractionConfig&)>& adjust) {
    interact::OpenOptions options;
    options.session = first;
    return engine_on(runtime, std::move(options), adjust);
  };
  engine = make_engine_({});
}

std::shared_ptr<InteractionEngine> HostFixture::next_engine(
    const std::function<void(interact::InteractionConfig&)>& adjust) {
  if (make_engine_) engine = make_engine_(adjust);
  return engine;
}

}  // namespace qiv::ui::testing
