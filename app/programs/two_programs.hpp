// The fixture of the trials in which two (or three) qiv-desktop programs of
// this build run side by side, each on a home, store and loopback port of its
// own, driven only through their own HTTP and command line, as the page, a
// phone or another computer drives them.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/core/digest.hpp"
#include "qiv/core/json.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/served_program.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::app {

using namespace std::chrono_literals;
using qiv::testing::ServedProgram;

inline constexpr std::string_view kCodeRefused =
    "That code did not work. Make a new one there: Settings \u203A Devices \u203A Add a device.";
// A linked computer is named by its address's host.
inline constexpr std::string_view kPlace = "127.0.0.1";

inline std::string error_of(const Json& envelope) {
  return envelope.is_object() && !envelope.value("ok", false) ? envelope.value("error", std::string("(no error)"))
                                                               : std::string();
}

// The first line of what a command printed.
inline std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The last line with something on it, trimmed.
inline std::string last_word_line(const std::string& text) {
  std::string last;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos) last = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return last;
}

// Where the page's project calls to `program` go: the runtime, project and
// session its hello names.
inline Json hello_location(const ServedProgram& program) {
  return qiv::testing::location_of_hello(program.rpc("hello", Json::object()));
}

// One operation on the project at `location`, as the page makes it: the
// call's envelope.
inline Json project_call(const ServedProgram& program, const Json& location, std::string_view kind, Json input) {
  return program.rpc("resource", qiv::testing::project_operation(location, kind, std::move(input)));
}

// Files a writer killed mid-write leaves: the temporaries written whole
// files go through, and a store being rebuilt.
inline std::vector<std::filesystem::path> half_written(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // The search index's library writes its version file through "v.tmp"
    // and writes that file anew at its next commit: a kill in a commit
    // leaves it, and it holds nothing of the person's.
    if (name == "v.tmp" && entry.path().parent_path().filename() == "index") continue;
    if (name.find(".tmp") != std::string::npos || name.ends_with(".new")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

class Programs : public ::testing::Test {
 protected:
  // "here" serves as the desk's window does; "there" is served with saved
  // tokens, as a computer others link to is.
  Programs()
      : here(dir / "here", ServedProgram::Options{}),
        there(dir / "there", ServedProgram::Options{.tokens = true, .script = script().string(), .env = {}}) {}

  // There the model answers every message with one line.
  std::filesystem::path script() const {
    return dir.write("there-script.json", R"([{"content": "Packed: passport, charger and jacket."}])");
  }

  void start_both() {
    ASSERT_TRUE(here.start());
    ASSERT_TRUE(there.start());
    // A token of its own, for reading there what the other made.
    const auto made = there.command({"token", "create", "desk"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    there.use_token(first_line(made.out));
  }

  // Stops both with Ctrl-C, each exiting cleanly, and expects no process
  // started on either home to be left.
  void stop_both_leaving_nothing() {
    EXPECT_EQ(here.stop(), 0) << here.errors();
    EXPECT_EQ(there.stop(), 0) << there.errors();
    for (const ServedProgram* program : {&here, &there}) {
      EXPECT_EQ(qiv::testing::processes_at_home(program->home()), std::vector<pid_t>()) << program->home();
    }
  }

  // A pairing code made there, as its Settings make one.
  std::string code_made_there() {
    const auto made = there.command({"token", "pair"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return first_line(made.out);
  }

  Json add_there(const std::string& code) {
    return here.rpc("computer_add", Json{{"target", there.url()}, {"code", code}});
  }

  // Links "there" from "here"; the test fails when it does not.
  void link() {
    const Json added = add_there(code_made_there());
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
  }

  // A new chat of "here" held "there": its session.
  std::string hold_a_chat() {
    // On a machine running the whole suite the first chat there can take
    // longer than a call to another computer may wait; that is asked again.
    Json made;
    qiv::testing::eventually(
        [&] {
          made = here.rpc("new_session", Json{{"place", std::string(kPlace)}, {"model", "mock:demo"}});
          return made.is_object() && error_of(made) != "127.0.0.1 is not answering";
        },
        60s, 100ms);
    EXPECT_TRUE(made.is_object() && made.value("ok", false)) << made.dump();
    if (!made.is_object()) return "";
    return made.value("result", Json::object()).value("location", Json::object()).value("session", "");
  }

  // The turns of `session` as `program` reads them; null when the read was
  // refused.
  static Json transcript(const ServedProgram& program, const std::string& session) {
    const Json read = program.rpc("chat_read", Json{{"session", session}});
    return read.value("ok", false) ? read["result"].value("transcript", Json()) : Json();
  }

  // The turns of `session` as `program` reads them, read again until `done`
  // holds of them (a minute at most): the last read, and whether it held.
  template <typename Done>
  static std::pair<Json, bool> transcript_when(const ServedProgram& program, const std::string& session, Done done) {
    Json turns;
    const bool held = qiv::testing::eventually(
        [&] {
          turns = transcript(program, session);
          return turns.is_array() && done(turns);
        },
        60s, 50ms);
    return {turns, held};
  }

  // Whether `program` runs a turn of `session` on `input` within a minute,
  // with what it last read.
  static ::testing::AssertionResult runs_turn(const ServedProgram& program, const std::string& session,
                                              const std::string& input) {
    Json read;
    if (qiv::testing::eventually(
            [&] {
              read = program.rpc("chat_read", Json{{"session", session}});
              return read.value("result", Json::object()).value("running", Json()) == input;
            },
            60s, 50ms)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no turn on \"" << input << "\" ran: " << read.dump() << program.errors();
  }

  qiv::testing::TempDir dir;
  ServedProgram here;
  ServedProgram there;
};

}  // namespace qiv::app
