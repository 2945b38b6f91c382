// The whole program in process on the scripted model, for a test or a bench
// of what a turn's large tool input costs the store: the desktop built on a
// temporary home, whose chat's replies write `text` to notes.txt once a
// turn, each write approved as the window approves it.
//
//   WritingProgram program(text, 2);   // a script for two turns
//   if (auto opened = program.open(); !opened) ...opened.error()...
//   const auto before = program.store_bytes();
//   if (auto ran = program.turn(); !ran) ...
//   program.store_bytes() - before    // what the turn's records took
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/builder.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/app/host_options.hpp"

namespace qiv::app::testing {

// `bytes` of text in lines that tell one place from another.
inline std::string notes_text(std::uint64_t bytes) {
  std::string text;
  text.reserve(bytes + 32);
  for (std::uint64_t line = 0; text.size() < bytes; ++line) text += "line " + std::to_string(line) + " of the notes\n";
  text.resize(bytes);
  return text;
}

class WritingProgram {
 public:
  WritingProgram(const std::string& text, int turns) {
    Json script = Json::array();
    for (int i = 0; i < turns; ++i) {
      script.push_back(Json{{"content", "I will save the notes."},
                            {"tool_calls", Json::array({Json{{"name", "files.write"},
                                                             {"arguments", Json{{"path", "notes.txt"}, {"text", text}}}}})}});
      script.push_back(Json{{"content", "Saved notes.txt.\nIt holds the notes."}});
    }
    ::setenv("QIV_MOCK_SCRIPT", dir_.write("script.json", script.dump()).c_str(), 1);
    ::setenv("QIV_MOCK_DELAY_MS", "0", 1);
    // What goes wrong fails instead of waiting for ever.
    watchdog_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any cv;
      if (!cv.wait_for(lock, stop, std::chrono::seconds(120), [] { return false; })) give_up_.request_stop();
    });
  }
  WritingProgram(const WritingProgram&) = delete;
  WritingProgram& operator=(const WritingProgram&) = delete;
  ~WritingProgram() {
    if (host_) host_->close();
    ::unsetenv("QIV_MOCK_SCRIPT");
    ::unsetenv("QIV_MOCK_DELAY_MS");
    watchdog_.request_stop();
  }

  [[nodiscard]] std::expected<void, std::string> open() {
    auto app = devirir_build(dir_ / "home", ui::LaunchOptions{.model = "mock:demo", .project = std::nullopt,
                                                              .extra = std::nullopt, .resume = false});
    if (!app) return std::unexpected(app.error().text());
    auto opened = ui::Host::open(ui::desktop_host_options(*app), {});
    if (!opened) return std::unexpected(opened.error().full_text());
    host_ = opened->host;
    events_.emplace(host_->event_hub().subscribe());
    if (!host_->call("hello", Json::object(), {}, {})) return std::unexpected("hello was refused");
    auto projects = store::store_project_list(store());
    if (!projects || projects->size() != 1u) return std::unexpected("the program has not one project");
    project_ = projects->front().id;
    auto folder = app->host_config().interaction.runtime->runtime().engine()->project_workspace(project_);
    if (!folder) return std::unexpected(folder.error().message());
    folder_ = *folder;
    if (!host_->call("execution_mode", Json{{"mode", "manual"}, {"revision", 0}}, {}, {}))
      return std::unexpected("execution_mode was refused");
    return {};
  }

  // One turn: the message sent, the write it asks for allowed, its end.
  [[nodiscard]] std::expected<void, std::string> turn() {
    if (!host_->call("send", Json{{"text", "Save the notes as notes.txt."}}, {}, {}))
      return std::unexpected("send was refused");
    const Json approval = QIV_TRY(until("approval"));
    if (!approval.contains("id")) return std::unexpected("an approval without an id: " + approval.dump());
    ui::CallStamp window;
    window.person = true;
    if (!host_->call("approve", Json{{"id", approval["id"]}, {"decision", "allow_once"}}, window, {}))
      return std::unexpected("approve was refused");
    const Json finished = QIV_TRY(until("turn_finished"));
    if (finished.value("ok", false) != true) return std::unexpected("the turn failed: " + finished.dump());
    return {};
  }

  // The bytes the database takes on disk once its log was written back to
  // it: the file and its log, as the disk holds them.
  [[nodiscard]] std::expected<std::uint64_t, std::string> store_bytes() {
    auto checkpointed =
        store().with_connection([](store::Connection& conn) { return conn.exec("PRAGMA wal_checkpoint(PASSIVE)"); });
    if (!checkpointed) return std::unexpected(checkpointed.error().full_text());
    std::uint64_t total = 0;
    for (const char* name : {"meta.db", "meta.db-wal"}) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(store().root() / name, ec);
      if (!ec) total += size;
    }
    return total;
  }

  store::Store& store() { return host_->store(); }
  ui::Host& host() { return *host_; }
  const std::string& project() const { return project_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  // The next event of that kind.
  [[nodiscard]] std::expected<Json, std::string> until(std::string_view kind) {
    for (;;) {
      auto got = events_->recv(give_up_.get_token());
      auto* event = std::get_if<ui::HostEvent>(&got);
      if (!event) return std::unexpected("no `" + std::string(kind) + "` event came");
      if ((**event)["kind"] == kind) return **event;
      if ((**event)["kind"] == "turn_finished")
        return std::unexpected("the turn finished before `" + std::string(kind) + "`: " + (**event).dump());
    }
  }

  qiv::testing::TempDir dir_;
  std::stop_source give_up_;
  std::jthread watchdog_;
  std::shared_ptr<ui::Host> host_;
  std::optional<BroadcastReceiver<ui::HostEvent>> events_;
  std::string project_;
  std::filesystem::path folder_;
};

}  // namespace qiv::app::testing
