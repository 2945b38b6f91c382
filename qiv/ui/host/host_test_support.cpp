/*
 * Builds the state a host test starts from: a project with a real workspace folder, a session with
 * a fixed id, and an engine over a runtime whose model is a mock. The constructor makes the
 * project and session first, then calls rebuild_engine, which sets the store that both records are
 * written to. Tests can call rebuild_engine again for a different runtime, or next_engine for
 * another engine on the same one.
 */
#include "qiv/ui/host/test_support.hpp"

#include <filesystem>

#include "qiv/model/mock.hpp"
#include "qiv/sdk/runtime.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"

namespace qiv::ui::testing {

SessionRecord fake_session_record(const Project& project) {
  return SessionRecord::make("0b6c0f4e-6a55-4f0e-9a39-5f1f0b1d2c3e", project.id, CarryPolicy{}, {});
}
model::SharedClient fake_session_model() { return std::make_shared<model::MockClient>(model::MockSetup{}); }

HostFixture::HostFixture() {
  project = Project::make("Personal", "notes");
  project.workspace = (dir.path() / "notes").string();
  std::filesystem::create_directories(*project.workspace);
  session = fake_session_record(project);
  rebuild_engine({});
  // rebuild_engine returns early when no runtime was built, and then there is no store to write
  // to.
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
  // The first session's id is fixed here, so a later change of session does not reach engines made
  // by this closure. The store is read above because the runtime moves in here.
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
