/*
 * Runs a PluginRegistry over real files in a temporary folder, with scripted servers in place of
 * plugin programs. Most tests write plugins.json or marketplace.json by hand, load a registry from
 * that folder, and then compare what it reports, what it writes back and what it logs. Order
 * matters: text written before the load shows how a file is read, while text written after it
 * shows what the next save does with a file that changed underneath. Loading a second time from
 * one fixture shows what really reached the disk.
 */
#include "qiv/runtime/plugins/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "qiv/runtime/plugins/plugin_test_support.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::runtime {
namespace {

using testing::ScriptedServers;

// One folder and one set of scripted servers, shared by every registry loaded from the fixture.
// Tests declare it before the registry they keep, so that registry is destroyed first, while the
// folder and the servers still exist.
struct RegistryFixture {
  qiv::testing::TempDir dir;
  ScriptedServers servers;

  // The stream is a temporary, closed at the end of the statement, so the text is on disk before a
  // following load() reads it.
  void write(const std::string& name, const std::string& text) const { std::ofstream(dir.path() / name) << text; }
  std::string read(const std::string& name) const { return qiv::testing::read_file(dir.path() / name); }
  std::shared_ptr<PluginRegistry> load() const { return PluginRegistry::load(dir.path(), servers.connector()); }
};

PluginSpec spec_of(std::string name, std::string command = "server") {
  PluginSpec spec;
  spec.name = std::move(name);
  spec.command = std::move(command);
  return spec;
}

TEST(PluginRegistryLoad, UnusableFilesAndElementsGiveNoPlugins) {
  struct Case {
    const char* text;  // nullptr: no file
    std::size_t plugins;
    const char* warning;  // nullptr: nothing logged
  };
  // Files with no plugin list pass in silence; broken text and incomplete elements are logged. The
  // last row shows that loading is laxer than add: `Up Case` breaks the naming rule and appears
  // twice, yet both entries are kept.
  const Case cases[] = {
      {nullptr, 0, nullptr},
      {"[]", 0, nullptr},
      {R"({"other": 1})", 0, nullptr},
      {"{", 0, "plugins.json: not valid JSON: "},
      {R"({"plugins": [{"name": "a", "command": ""}]})", 0, "plugins.json: an entry without a name or command was skipped"},
      {R"({"plugins": [{"name": "a"}]})", 0, "plugins.json: an entry without a name or command was skipped"},
      {R"({"plugins": ["a"]})", 0, "plugins.json: an entry without a name or command was skipped"},
      {R"({"plugins": [{"name": "Up Case", "command": "x"}, {"name": "Up Case", "command": "y"}]})", 2, nullptr},
  };
  for (const auto& c : cases) {
    RegistryFixture f;
    // The capture has to exist before load(), since the warnings are logged while loading.
    qiv::testing::LogCapture log("warn");
    if (c.text) f.write("plugins.json", c.text);
    auto registry = f.load();
    EXPECT_EQ(registry->list().size(), c.plugins) << (c.text ? c.text : "(none)");
    if (c.warning) {
      EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
    } else {
      // Looks for the file's name rather than an empty log, so a warning about something else does
      // not fail the row.
      EXPECT_EQ(log.text().find("plugins.json"), std::string::npos) << log.text();
    }
  }
}

TEST(PluginRegistryLoad, APluginThatFailsToStartIsListedWithItsErrorAndStartsOnRestart) {
  RegistryFixture f;
  // Two entries of one name can only come from the file, as add refuses a taken name. They show
  // which entry restart picks and how many remove takes.
  f.write("plugins.json", R"({"plugins": [{"name": "docs", "command": "broken"}, {"name": "docs", "command": "ok"}]})");
  // Scripted before load(), because loading already starts every plugin. The failure goes by
  // command, so the second entry, with `ok`, still starts.
  f.servers.fail_command("broken", "tool error: spawn MCP server `broken`: not found");
  auto registry = f.load();
  auto listed = registry->list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[0].running);
  EXPECT_EQ(listed[0].error, "tool error: spawn MCP server `broken`: not found");
  EXPECT_TRUE(listed[1].running);
  EXPECT_EQ(print_json(listed[1].to_json()),
            R"({"name":"docs","command":"ok","args":[],"env_keys":[],"running":true,"tools":["docs.one"],"error":null})");
  // Restarting restarts the first of the two; now it starts.
  f.servers.fail_command("broken", std::nullopt);
  // The restart has to replace the client and also clear the error kept from loading; the checks
  // below look at both.
  auto restarted = registry->restart("docs");
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_TRUE(restarted->running);
  EXPECT_EQ(restarted->error, std::nullopt);
  // A stopped server keeps its tools and says so.
  f.servers.last()->alive = false;
  // The latest server belongs to the restarted entry, so entry 0 reports the stop. No registry
  // call came in between: the status is worked out when list() is asked, not stored when the
  // server stops.
  EXPECT_EQ(registry->list()[0].error, "the server stopped");
  EXPECT_EQ(registry->list()[0].tools, std::vector<std::string>{"docs.one"});
  // Removing the name removes both.
  ASSERT_TRUE(registry->remove("docs"));
  EXPECT_TRUE(registry->list().empty());
  EXPECT_EQ(registry->remove("docs").error().message(), "no plugin named `docs`");
}

TEST(PluginRegistryAdd, RefusesBadNamesBeforeStartingAnything) {
  RegistryFixture f;
  auto registry = f.load();
  ASSERT_TRUE(registry->add(spec_of("docs"), {}));
  struct Case {
    std::string name;
    std::string command;
    std::string error;
  };
  const std::string forty(40, 'a');
  // `files` is refused because of the list passed to add, `docs` because of the registry's own
  // entry. Forty letters plus one make 41, one over the limit, and a command of blanks counts as
  // no command.
  const Case cases[] = {
      {"Docs", "server", "`Docs` is not a plugin name (lower-case letters, digits, - and _)"},
      {forty + "a", "server", "`" + forty + "a` is not a plugin name (lower-case letters, digits, - and _)"},
      {"", "server", "`` is not a plugin name (lower-case letters, digits, - and _)"},
      {"files", "server", "`files` is already the name of the app's own tools"},
      {"docs", "server", "there is already a plugin named `docs`"},
      {"blank", "   ", "a plugin needs a command"},
      {"broken", "broken", "`broken` did not start: it broke"},
  };
  f.servers.fail_command("broken", "it broke");
  // Counted after `docs` has started, so the difference at the end covers the rows alone.
  const std::size_t started = f.servers.started();
  for (const auto& c : cases) {
    auto added = registry->add(spec_of(c.name, c.command), {"files", "process"});
    ASSERT_FALSE(added) << c.name;
    EXPECT_EQ(added.error().message(), c.error);
  }
  EXPECT_EQ(f.servers.started(), started + 1);  // only the one that failed to start
  // Exactly 40 letters is the other side of the length limit and must be accepted.
  auto longest = registry->add(spec_of(forty), {});
  EXPECT_TRUE(longest) << longest.error().message();
}

TEST(PluginRegistryAdd, OfTwoAddsOfOneNameAtOnceOneWins) {
  RegistryFixture f;
  auto registry = f.load();
  std::atomic<bool> inner{false};
  std::optional<std::expected<PluginStatus, RuntimeError>> second;
  // The first add, after its server started, meets a second add of the
  // same name that runs to its end.
  registry->set_after_start_hook([&](std::string_view) {
    // The nested add runs this hook as well. The exchange gives false the first time and true the
    // second, so the inner call returns at once instead of adding again without end.
    if (inner.exchange(true)) return;
    second = registry->add(spec_of("docs", "other"), {});
  });
  // The second add runs on this same thread, inside the first. It can finish only because add
  // holds no entries' lock while the hook runs; holding it there would lock the thread against
  // itself.
  auto first = registry->add(spec_of("docs"), {});
  // Checks first that the hook ran at all, then that the nested add succeeded.
  ASSERT_TRUE(second && *second);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "there is already a plugin named `docs`");
  ASSERT_EQ(registry->list().size(), 1u);
  EXPECT_EQ(registry->list()[0].command, "other");
  // The handle only observes the client. That it can no longer be locked shows the refused add
  // kept no reference to the server it had started.
  EXPECT_FALSE(f.servers.first_handle().lock()) << "the losing server is released";
}

TEST(PluginRegistryFile, AddAndRemoveWriteTheWholeFileKeepingWhatTheyDoNotKnow) {
  RegistryFixture f;
  f.write("plugins.json",
          R"({"theme": "dark", "plugins": [{"name": "fs", "command": "server", "url": "u", "args": ["."]}, 7], "after": true})");
  auto registry = f.load();
  PluginSpec spec = spec_of("memory");
  // Given with Z first on purpose: the file and the reported keys are both expected in key order.
  spec.env = {{"Z", "1"}, {"MEMORY_FILE_PATH", "/m.json"}};
  ASSERT_TRUE(registry->add(spec, {}));
  // `theme` and `after` keep their places around the list. The unknown `url` survives but moves
  // behind the known fields, and the 7, which is no plugin, is written after the new entry rather
  // than before it.
  EXPECT_EQ(f.read("plugins.json"), R"({
  "theme": "dark",
  "plugins": [
    {
      "name": "fs",
      "command": "server",
      "args": [
        "."
      ],
      "url": "u"
    },
    {
      "name": "memory",
      "command": "server",
      "env": {
        "MEMORY_FILE_PATH": "/m.json",
        "Z": "1"
      }
    },
    7
  ],
  "after": true
}
)");
  EXPECT_EQ(registry->list()[1].env_keys, (std::vector<std::string>{"MEMORY_FILE_PATH", "Z"}));
  ASSERT_TRUE(registry->remove("fs"));
  // A removal rewrites the file by the same rules: the 7 stays last although the entry it once
  // followed is gone.
  EXPECT_EQ(f.read("plugins.json"), R"({
  "theme": "dark",
  "plugins": [
    {
      "name": "memory",
      "command": "server",
      "env": {
        "MEMORY_FILE_PATH": "/m.json",
        "Z": "1"
      }
    },
    7
  ],
  "after": true
}
)");
}

TEST(PluginRegistryFile, AFileThatNoLongerParsesIsSetAsideNotOverwritten) {
  RegistryFixture f;
  // Loaded while there is no file, so the registry is in order and meets the broken text only when
  // add comes to save.
  auto registry = f.load();
  f.write("plugins.json", "{ the person's half-typed edit");
  qiv::testing::LogCapture log("warn");
  ASSERT_TRUE(registry->add(spec_of("docs"), {}));
  EXPECT_EQ(qiv::testing::read_file(f.dir.path() / "plugins.json.bad-1"), "{ the person's half-typed edit");
  EXPECT_NE(log.text().find("plugins.json: could not be read and was set aside"), std::string::npos);
  EXPECT_NE(f.read("plugins.json").find("\"docs\""), std::string::npos);
}

TEST(PluginRegistryFile, TheFirstWriteMakesTheFolder) {
  RegistryFixture f;
  ScriptedServers servers;
  // The folder does not exist yet. Loading must cope with that, and the first save has to create
  // it.
  auto registry = PluginRegistry::load(f.dir.path() / "new", servers.connector());
  ASSERT_TRUE(registry->add(spec_of("docs"), {}));
  ASSERT_TRUE(registry->marketplace_choices_update("acme"));
  EXPECT_TRUE(std::filesystem::is_regular_file(f.dir.path() / "new/plugins.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(f.dir.path() / "new/marketplace.json"));
}

TEST(PluginPathResolve, OnlyFilesBelowTheFolderAreRewritten) {
  qiv::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "sub");
  std::ofstream(dir.path() / "server.js") << "";
  std::ofstream(dir.path() / "sub/run") << "";
  const std::string root = dir.path().string();
  struct Case {
    const char* value;
    bool argument;
    std::string resolved;
  };
  // On disk are the files server.js and sub/run; sub itself is a folder and missing.js does not
  // exist. The two server.js rows differ only in the flag: as an argument the dot is enough to try
  // it as a path, as a command it is not.
  const Case cases[] = {
      {"server.js", true, root + "/server.js"},
      {"server.js", false, "server.js"},  // a command without "/" is a program name
      {"sub/run", false, root + "/sub/run"},
      {".", true, "."},
      {"..", true, ".."},
      {"sub", true, "sub"},
      {"./sub", true, "./sub"},
      {"missing.js", true, "missing.js"},
      {"--stdio", true, "--stdio"},
      {"/abs/x.js", true, "/abs/x.js"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plugin_path_resolve(dir.path(), c.value, c.argument), c.resolved) << c.value;
  }
}

TEST(Marketplace, ChoicesAreKeptTrimmedAndWrittenWhole) {
  RegistryFixture f;
  auto registry = f.load();
  EXPECT_TRUE(registry->marketplace_choices().empty());
  auto added = registry->marketplace_choices_update("  acme.docs-1 ");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->id, "acme.docs-1");
  // The time of the choice comes from the clock, so the text is compared only up to the first
  // integer of added_at and from its last one on.
  const std::string written = f.read("marketplace.json");
  EXPECT_TRUE(written.starts_with("{\n  \"schema_version\": 1,\n  \"plugins\": [\n    {\n      \"id\": \"acme.docs-1\",\n"
                                  "      \"added_at\": [\n        "))
      << written;
  EXPECT_TRUE(written.ends_with("\n        0\n      ]\n    }\n  ]\n}\n")) << written;
  auto again = registry->marketplace_choices_update("acme.docs-1");
  ASSERT_TRUE(again);
  // Choosing an id again gives back the stored entry with its first added_at, not a new time.
  EXPECT_EQ(*again, *added);
  // The rule differs from that for plugin names: an underscore is refused here, while the dot in
  // `acme.docs-1` is accepted.
  for (const char* bad : {"Acme", "a_b", "a/b", ""}) {
    EXPECT_EQ(registry->marketplace_choices_update(bad).error().message(), "a marketplace id has invalid characters");
  }
  // Every letter is valid, so it is the length that is refused, with the same message.
  EXPECT_EQ(registry->marketplace_choices_update(std::string(121, 'a')).error().message(),
            "a marketplace id has invalid characters");
  // Removing compares the id as given. Unlike the update it does not trim, so the leading blank
  // makes this another id.
  EXPECT_EQ(registry->marketplace_choice_remove(" acme.docs-1").error().message(),
            "no marketplace plugin named ` acme.docs-1`");
  ASSERT_TRUE(registry->marketplace_choice_remove("acme.docs-1"));
  EXPECT_TRUE(registry->marketplace_choices().empty());
  // A reloaded registry reads what was written.
  ASSERT_TRUE(registry->marketplace_choices_update("kept"));
  EXPECT_EQ(f.load()->marketplace_choices(), registry->marketplace_choices());
}

TEST(Marketplace, AnEntryReadsItsNineIntegersAndIdsAreTrimmedBeforeTheCheck) {
  RegistryFixture f;
  // The first two integers are the year and the day of the year, the third is the hour; 2025 and 1
  // give 1 January 2025.
  f.write("marketplace.json", R"({"schema_version": 1, "plugins": [{"id": "x", "added_at": [2025, 1, 0, 0, 0, 0, 0, 0, 0]}]})");
  auto registry = f.load();
  const auto choices = registry->marketplace_choices();
  ASSERT_EQ(choices.size(), 1U);
  EXPECT_EQ(choices[0].id, "x");
  EXPECT_EQ(choices[0].added_at, Timestamp::from_civil(2025, 1, 1));
  // From the start of 1970 to that day are 20089 days, and 20089 times 86'400'000 ms gives this
  // number.
  EXPECT_EQ(choices[0].added_at.unix_millis(), 1'735'689'600'000);

  // Trimming leaves `Tools`, so it is the capital letter that is refused, not the blanks.
  EXPECT_EQ(registry->marketplace_choices_update(" Tools ").error().message(), "a marketplace id has invalid characters");
  const auto tools = registry->marketplace_choices_update(" tools ");
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(tools->id, "tools");
  const auto reloaded = f.load()->marketplace_choices();
  ASSERT_EQ(reloaded.size(), 2U);
  // The update rewrote the whole file, and the older entry kept its time and its place before the
  // new one.
  EXPECT_EQ(reloaded[0], choices[0]);
  EXPECT_EQ(reloaded[1].id, "tools");
}

TEST(Marketplace, AFileOfAnotherVersionIsNotUsed) {
  RegistryFixture f;
  f.write("marketplace.json", R"({"schema_version": 2, "plugins": []})");
  auto registry = f.load();
  EXPECT_TRUE(registry->marketplace_choices().empty());
  // The reason found at load is kept and blocks every change, so a file of another version is not
  // replaced by one of version 1.
  EXPECT_EQ(registry->marketplace_choices_update("x").error().message(),
            "cannot change marketplace choices: unsupported schema version 2");
  EXPECT_EQ(registry->marketplace_choice_remove("x").error().message(),
            "cannot change marketplace choices: unsupported schema version 2");
  struct Case {
    const char* text;
    const char* reason;
  };
  // In the first row both objects are written as arrays with the fields in order, which is read as
  // well. In the last, added_at ends after two of its nine integers, so the error names the third.
  const Case cases[] = {
      {R"([1, [["a", [2026, 1, 0, 0, 0, 0, 0, 0, 0]]]])", nullptr},
      {R"({"schema_version": 1, "schema_version": 1, "plugins": []})", "not valid JSON: duplicate field `schema_version`"},
      {R"({"plugins": []})", "not valid JSON: missing field `schema_version`"},
      {R"({"schema_version": 1, "plugins": [{"id": "a", "added_at": [2026, 1]}]})", "not valid JSON: expected hour"},
  };
  for (const auto& c : cases) {
    RegistryFixture g;
    g.write("marketplace.json", c.text);
    auto loaded = g.load();
    // No row holds `none`, so this changes nothing. For an unusable file the error carries the
    // reason; for the usable one the result is ignored and the choices are counted.
    auto change = loaded->marketplace_choice_remove("none");
    if (c.reason) {
      EXPECT_EQ(change.error().message(), std::string("cannot change marketplace choices: ") + c.reason) << c.text;
    } else {
      EXPECT_EQ(loaded->marketplace_choices().size(), 1u) << c.text;
    }
  }
}

}  // namespace
}  // namespace qiv::runtime
