/*
 * Checks the catalogue, the name sets, the call brief and the loaded tool lists against
 * expectations written out by hand. The catalogue tests compare printed JSON, so key order and
 * punctuation count as well as content. ToolListTest gives its tests an engine with two stub
 * adapters covering read, observe, mutate and a mutate action kept in Plan mode. The step test
 * walks one engine through a series of changes with an adapter whose list can be replaced, and
 * checks that each request follows the change while lists handed out earlier keep their text.
 */
#include "qiv/runtime/harness/meta_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "qiv/model/client.hpp"
#include "qiv/runtime/harness/harness_test_support.hpp"
#include "qiv/runtime/harness/turn_context.hpp"
#include "qiv/testing/expected.hpp"

namespace qiv::runtime::harness {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::descriptor;
using testing::StoreFixture;
using testing::StubAdapter;

// What models have been shown, written out by hand: one line per entry,
// name, description and parameters as compact JSON.
const std::vector<std::pair<std::string, std::string>> kGolden = {
    {"load_action",
     R"J({"name":"load_action","description":"Load an action from the capability index so you can call it. Returns its summary; its input schema is then available.","parameters":{"type":"object","required":["name"],"properties":{"name":{"type":"string","description":"action name from the index, e.g. fs.read"}}}})J"},
    {"get_evidence",
     R"J({"name":"get_evidence","description":"Read the full output of a tool you already ran, by the id in its [inv:...] reference. Use match to find lines in a large output.","parameters":{"type":"object","required":["invocation"],"properties":{"invocation":{"type":"string","description":"id from [inv:1a2b3c]"},"path":{"type":"string","description":"dotted key path into the output"},"match":{"type":"string","description":"keep only items or lines containing this text"},"offset":{"type":"integer","description":"skip this many items"},"limit":{"type":"integer","description":"max items (default 40)"}}}})J"},
    {"search_evidence",
     R"J({"name":"search_evidence","description":"Search the text of files and documents stored in this project. It does not search tool results (use get_evidence) and does not run tools.","parameters":{"type":"object","required":["query"],"properties":{"query":{"type":"string"},"limit":{"type":"integer","description":"max hits (default 10)"}}}})J"},
    {"record_state",
     R"J({"name":"record_state","description":"Update the working state that persists across turns: a finding (cite evidence), a hypothesis, a rejected hypothesis, an open question, the next action, or a note. Optional graph edits: experiment, link.","parameters":{"type":"object","required":["kind","text"],"properties":{"kind":{"type":"string","enum":["finding","hypothesis","reject","interesting","question","next_action","note","experiment","link"]},"text":{"type":"string"},"claim_type":{"type":"string","enum":["fact","inference","hypothesis","unknown"]},"cites":{"type":"array","items":{"type":"string"},"description":"e.g. inv:1a2b3c"},"tests":{"type":"string","description":"experiment: what it tests"},"from":{"type":"string","description":"link: source"},"to":{"type":"string","description":"link: target"},"rel":{"type":"string","enum":["supports","contradicts","derived-from","tested-by","unresolved"]}}}})J"},
    {"present",
     "{\"name\":\"present\",\"description\":\"Show the user something beside the conversation: a file of the project (any kind QIV reads opens in its own view), a stored artifact, evidence, the terminal, the browser, or a view the app adds. The user's browser opens any address, this machine's too (http://localhost:3000).\",\"parameters\":{\"type\":\"object\",\"required\":[\"view\"],\"properties\":{\"view\":{\"type\":\"string\",\"description\":\"file (with path), artifact (with its id), evidence (locator inv:\xE2\x80\xA6), terminal (locator: a command typed at its prompt for the user to run), browser (locator: the address), or an app's view\"},\"artifact\":{\"type\":\"string\"},\"path\":{\"type\":\"string\"},\"locator\":{\"type\":\"string\",\"description\":\"evidence: inv:\xE2\x80\xA6; browser: the address; terminal: the command\"},\"pane\":{\"type\":\"string\"},\"note\":{\"type\":\"string\"}}}}"},
    {"search_knowledge",
     "{\"name\":\"search_knowledge\",\"description\":\"Search external, public knowledge (docs, references) \xE2\x80\x94 separate from this project's evidence. Use it to recall how something generally works. Results are cited [kb:source]; this is background, NOT an observation about the target \xE2\x80\x94 confirm on the target before asserting it.\",\"parameters\":{\"type\":\"object\",\"required\":[\"query\"],\"properties\":{\"query\":{\"type\":\"string\"},\"limit\":{\"type\":\"integer\",\"description\":\"max snippets (default 4)\"}}}}"},
    {"find_capability",
     R"J({"name":"find_capability","description":"Reason about capabilities, not tool names. Given the kind of information you need (a capability slug from the index, or a free-text description), returns which loaded actions serve it, or reports it is not available so you can propose acquiring it.","parameters":{"type":"object","required":["need"],"properties":{"need":{"type":"string","description":"a capability slug or a short description of the information you need"}}}})J"},
    {"propose_capability",
     "{\"name\":\"propose_capability\",\"description\":\"When a capability is NOT AVAILABLE, discover whether a known provider could supply it. Returns candidate providers with provenance, dependencies, and the exact check/install commands \xE2\x80\x94 an auditable proposal. This only reads; it installs nothing.\",\"parameters\":{\"type\":\"object\",\"required\":[\"need\"],\"properties\":{\"need\":{\"type\":\"string\",\"description\":\"a capability slug or a description of what you need\"}}}}"},
    {"acquire_capability",
     R"J({"name":"acquire_capability","description":"Ask for a capability this agent does not have yet: one listed under CAN BE ADDED, or one find_capability or propose_capability named. It changes what the agent can do, so the person is asked first; without their yes nothing changes and you get the plan. Once added, its tools are ready to call.","parameters":{"type":"object","required":["need"],"properties":{"need":{"type":"string","description":"the capability to add, by its name or id"}}}})J"},
};

// Looked up by name, so a tool added to the catalogue without an entry in kGolden fails the
// comparison below.
std::string golden(std::string_view name) {
  for (const auto& [n, text] : kGolden)
    if (n == name) return text;
  return "";
}

// Goes through the eight switch combinations and checks two things for each: the printed form of
// every tool, and the names in their order. With bits = 5, knowledge and present are on, so
// present and search_knowledge follow the four fixed tools, six in all.
TEST(MetaToolCatalogue, EverySwitchCombinationIsByteExact) {
  for (int bits = 0; bits < 8; ++bits) {
    // Filled by position, so this relies on the members being declared as knowledge, capabilities,
    // present.
    const MetaToolSwitches on{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
    std::vector<std::string> want = {"load_action", "get_evidence", "search_evidence", "record_state"};
    // Expected in catalogue order, which differs from the order of the bits.
    if (on.offer_present) want.push_back("present");
    if (on.offer_knowledge) want.push_back("search_knowledge");
    if (on.offer_capabilities) {
      want.insert(want.end(), {"find_capability", "propose_capability", "acquire_capability"});
    }
    const auto& tools = meta_tool_catalogue(on).list();
    std::vector<std::string> names;
    for (const auto& t : tools) {
      names.push_back(t.name);
      // The whole definition is compared as text, so a moved key fails here even where the JSON
      // would be equal in meaning.
      EXPECT_EQ(rec::write_text(t), golden(t.name)) << t.name;
    }
    EXPECT_THAT(names, ElementsAreArray(want)) << "switches " << bits;
  }
}

// Sizes are in bytes, not characters: search_knowledge holds two em dashes of three bytes each, so
// its 277 bytes are 273 characters.
TEST(MetaToolCatalogue, DescriptionLengthsInBytes) {
  const auto& all = meta_tool_catalogue({true, true, true}).list();
  for (const auto& t : all) {
    // Three lengths are fixed by number. The others are compared with themselves, and their
    // wording is held by the byte-exact test above.
    const std::size_t want = t.name == "search_knowledge" ? 277 : t.name == "present" ? 276
                             : t.name == "acquire_capability" ? 294 : t.description.size();
    EXPECT_EQ(t.description.size(), want) << t.name;
  }
}

// The names are spelled out again instead of being read from the implementation's arrays, so a
// name lost or altered there shows up here.
TEST(MetaToolNames, ExactWholeNamesOnly) {
  for (const char* name : {"present", "load_action", "record_note", "list_actions", "get_evidence", "record_state",
                           "search_evidence", "find_capability", "search_knowledge", "propose_capability",
                           "acquire_capability"}) {
    EXPECT_TRUE(harness_is_meta_tool(name)) << name;
  }
  // Near misses: another case, a trailing space, nothing at all, an ordinary action, a meta-tool
  // name with a suffix, and a mere beginning of one.
  for (const char* name : {"Present", "present ", "", "files.read", "load_action.x", "record"}) {
    EXPECT_FALSE(harness_is_meta_tool(name)) << name;
  }
  for (const char* name : {"record_note", "get_evidence", "record_state", "search_evidence", "search_knowledge"}) {
    EXPECT_TRUE(harness_is_bookkeeping_tool(name)) << name;
  }
  // The first two are meta-tools without being bookkeeping ones, which shows that the sets differ;
  // the last belongs to neither.
  for (const char* name : {"present", "load_action", "files.read"}) EXPECT_FALSE(harness_is_bookkeeping_tool(name));
}

TEST(CallBrief, KeysOnlyWithTheFifthElided) {
  struct Case {
    const char* input;
    const char* want;
  };
  // The first two cases sit on either side of the limit of four keys. The next three have no keys,
  // for different reasons: an empty object, an array and a text. The last shows that a value stays
  // out of the brief.
  const Case cases[] = {
      {R"({"a":1,"b":2,"c":3,"d":4})", "x.y(a, b, c, d)"},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5})", "x.y(a, b, c, d, \u2026)"},
      {R"({})", "x.y()"},
      {R"([1,2])", "x.y()"},
      {R"("text")", "x.y()"},
      {R"({"path":"secret value"})", "x.y(path)"},
  };
  // The parse result is dereferenced unchecked, so each input in the table has to be valid JSON.
  for (const auto& c : cases) EXPECT_EQ(format_call_brief("x.y", *parse_json(c.input)), c.want) << c.input;
}

// Four keys, the most that print without the mark, so the expected text shows each one in full.
TEST(CallBrief, ControlCharactersInKeysCannotBreakTheLine) {
  Json input = Json::object();
  // Written raw, this key would put a line of its own under the brief that reads like an answer to
  // the approval.
  input["a\n\nApprove? yes"] = 1;
  input["tab\there"] = 2;
  // The bracket is not a hex digit, so the escape in this literal ends at 1b and the key holds ESC
  // followed by [2J, a terminal sequence that clears the screen.
  input["esc\x1b[2J"] = 3;
  // Two rules in one key: the backslash comes out doubled, and the line separator, which is not a
  // control character, still comes out as an escape.
  input["back\\slash\u2028"] = 4;
  const std::string brief = format_call_brief("files.write", input);
  EXPECT_EQ(brief, "files.write(a\\n\\nApprove? yes, tab\\there, esc\\u001b[2J, back\\\\slash\\u2028)");
  // Looks through the whole brief, since the comparison above does not stop the test when it
  // fails.
  EXPECT_EQ(brief.find('\n'), std::string::npos);
}

// The test framework makes a new fixture for each test, so adapters registered in SetUp do not
// carry over from one to the next.
class ToolListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A plain pair: files.read passes in both modes, files.write when changes are allowed.
    EXPECT_THAT(fx.engine->try_register_adapter(std::make_shared<StubAdapter>(
        "files", std::vector<ActionDescriptor>{descriptor("files.read", RiskTier::read, "read a file"),
                                               descriptor("files.write", RiskTier::mutate, "write a file")})), qiv::testing::HasValue());
    // The exception to the rule: it changes state, yet the mark set below keeps it visible in Plan
    // mode.
    auto planned = descriptor("notes.add", RiskTier::mutate, "add a note");
    planned.stays_in_plan = true;
    EXPECT_THAT(fx.engine->try_register_adapter(std::make_shared<StubAdapter>(
        "notes", std::vector<ActionDescriptor>{planned, descriptor("notes.look", RiskTier::observe, "look")})), qiv::testing::HasValue());
  }
  // Names from position `skip` on. The callers pass 4, the size of the catalogue with no switch
  // on, to see just the loaded actions.
  std::vector<std::string> names(const std::vector<model::ToolDef>& tools, std::size_t skip) {
    std::vector<std::string> out;
    for (std::size_t i = skip; i < tools.size(); ++i) out.push_back(tools[i].name);
    return out;
  }
  // The project's descriptors as a turn collects them.
  DescriptorList offered_now() { return offered_descriptors(fx.engine->adapters_for_project("p")); }
  StoreFixture fx;
};

TEST_F(ToolListTest, LoadedActionsFollowTheCatalogueAndPlanModeHidesChanges) {
  // Neither sorted nor grouped by adapter, so a list that lost the loaded order would show. No
  // adapter offers gone.action, which must drop out silently.
  const std::vector<std::string> loaded = {"files.write", "gone.action", "files.read", "notes.add", "notes.look"};
  // Copied out, because the returned RequestTools is a temporary that ends with this statement.
  const std::vector<model::ToolDef> full = *meta_tool_schemas(*fx.engine, "p", true, loaded, {}).tools;
  EXPECT_THAT(names(full, 4), ElementsAre("files.write", "files.read", "notes.add", "notes.look"));
  // Positions count from the catalogue's four tools: 4 is files.write, 5 files.read, 6 notes.add
  // and 7 notes.look. The prefix in brackets differs with the descriptor's risk.
  EXPECT_EQ(full[5].description, "[read-only] read a file");
  EXPECT_EQ(full[4].description, "[changes-state] write a file");
  EXPECT_EQ(full[7].description, "[observe] look");
  const std::vector<model::ToolDef> plan = *meta_tool_schemas(*fx.engine, "p", false, loaded, {}).tools;
  // files.write is gone, while notes.add stays although it is a mutate action too.
  EXPECT_THAT(names(plan, 4), ElementsAre("files.read", "notes.add", "notes.look"));
  // The handle has to outlive the reference taken on the next line.
  const DescriptorList offered_list = offered_now();
  const auto& offered = *offered_list;
  EXPECT_FALSE(harness_tool_visible(offered, false, "files.write"));
  EXPECT_TRUE(harness_tool_visible(offered, true, "files.write"));
  EXPECT_TRUE(harness_tool_visible(offered, false, "notes.add"));
  // False even with changes allowed: a meta-tool is not among the adapters' descriptors, so it has
  // to be recognised by harness_is_meta_tool instead.
  EXPECT_FALSE(harness_tool_visible(offered, true, "present"));
  EXPECT_FALSE(harness_tool_visible(offered, true, "nothing.here"));
}

// An adapter whose list a test changes between steps. A kept one hands out
// the same list object until it changes, as the adapters that keep theirs
// built do; the other makes a new one at each call.
class ListAdapter final : public ToolAdapter {
 public:
  ListAdapter(std::string ns, std::vector<ActionDescriptor> actions, bool kept)
      : ns_(std::move(ns)), kept_(kept), list_(share_descriptors(std::move(actions))) {}
  std::string namespace_name() const override { return ns_; }
  // Takes no lock itself, as descriptor_list locks the same mutex and that mutex cannot be locked
  // twice by one thread.
  std::vector<ActionDescriptor> descriptors() const override { return *descriptor_list(); }
  DescriptorList descriptor_list() const override {
    std::scoped_lock lock(mutex_);
    // The second form copies the contents into a new list, equal in value but a different object
    // for whoever compares handles.
    return kept_ ? list_ : share_descriptors(*list_);
  }
  // The tests here read tool lists and do not run actions, so an empty output is enough.
  ToolResult call(std::string_view, const Json&, const CallContext&) const override { return ToolOutput{}; }
  // Swaps the handle and leaves the old list untouched, so anyone still holding it reads what was
  // there before.
  void set(std::vector<ActionDescriptor> actions) {
    std::scoped_lock lock(mutex_);
    list_ = share_descriptors(std::move(actions));
  }

 private:
  std::string ns_;
  bool kept_;
  // Guards list_ alone, the one member that changes after construction; mutable because
  // descriptor_list is const.
  mutable std::mutex mutex_;
  DescriptorList list_;
};

// One vector written step after step, as a turn writes its request's tools:
// whatever changed since the step before (the switches, the loaded names,
// the mode, an adapter's list) shows in the tools and in their counts, for
// adapters that keep their lists and for those that make them anew.
TEST(ToolListSteps, EachStepsToolsAndCountsFollowWhatChanged) {
  const std::vector<ActionDescriptor> one{descriptor("later.one", RiskTier::read, "one")};
  // Same name and risk as the entry in `one`, with another summary and schema, so a stale
  // definition would show in the text although the names agree.
  auto longer = descriptor("later.one", RiskTier::read, "one, now with a much longer summary than before");
  longer.input_schema = Json::object({{"type", "object"}, {"required", Json::array({"day"})}});
  // One request: its inputs, the state of the "later" adapter when it is made, and the loaded
  // names expected in the result.
  struct Step {
    const char* what;
    MetaToolSwitches on;
    bool changes_allowed;
    std::vector<std::string> loaded;
    std::vector<ActionDescriptor> later;  // the "later" adapter's list at this step
    std::vector<std::string> offered;     // the loaded definitions after the catalogue
  };
  // Order matters, as each row changes something against the row before. Several rows return to an
  // earlier state, which would reveal a list kept under too coarse a key: "plan mode" and "changes
  // allowed again" differ in the mode alone and must give one and two loaded tools.
  const std::vector<Step> steps{
      {"the first step", {}, true, {"files.read"}, one, {"files.read"}},
      {"an action loaded", {}, true, {"files.read", "later.one"}, one, {"files.read", "later.one"}},
      {"the same again", {}, true, {"files.read", "later.one"}, one, {"files.read", "later.one"}},
      {"present switched on", {.offer_present = true}, true, {"files.read", "later.one"}, one,
       {"files.read", "later.one"}},
      {"every switch on", {true, true, true}, true, {"files.read", "later.one"}, one, {"files.read", "later.one"}},
      {"back to none", {}, true, {"files.read", "later.one"}, one, {"files.read", "later.one"}},
      {"plan mode", {}, false, {"files.write", "files.read"}, one, {"files.read"}},
      {"changes allowed again", {}, true, {"files.write", "files.read"}, one, {"files.write", "files.read"}},
      {"an adapter's list changed", {}, true, {"later.one"}, {longer}, {"later.one"}},
      {"its action gone", {}, true, {"files.write", "later.one"}, {}, {"files.write"}},
      {"back as it was", {}, true, {"files.write", "later.one"}, one, {"files.write", "later.one"}},
      {"nothing loaded", {.offer_knowledge = true}, true, {}, {longer}, {}},
  };
  for (const bool kept_lists : {true, false}) {
    SCOPED_TRACE(kept_lists ? "lists kept until they change" : "lists made at each call");
    // A new engine for each pass, so the adapters of the first pass are not registered beside
    // those of the second.
    StoreFixture fx;
    const std::vector<ActionDescriptor> files{descriptor("files.read", RiskTier::read, "read a file"),
                                              descriptor("files.write", RiskTier::mutate, "write a file")};
    EXPECT_THAT(fx.engine->try_register_adapter(std::make_shared<ListAdapter>("files", files, kept_lists)),
                qiv::testing::HasValue());
    // Held in a variable, unlike the files adapter, because the loop replaces its list.
    auto later = std::make_shared<ListAdapter>("later", one, kept_lists);
    EXPECT_THAT(fx.engine->try_register_adapter(later), qiv::testing::HasValue());
    // One line of JSON per tool, used as a snapshot that later changes to a list cannot touch.
    const auto printed = [](const std::vector<model::ToolDef>& tools) {
      std::string out;
      for (const model::ToolDef& tool : tools) out += rec::write_text(tool) + "\n";
      return out;
    };
    // Pairs the shared list with its text at the time it was handed out; the last loop prints the
    // lists again and compares.
    std::vector<std::pair<RequestTools, std::string>> handed;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      // Runs on every step, even where the contents are equal, so "the same again" also meets a
      // newly made list object from this adapter.
      later->set(step.later);
      const RequestTools request = meta_tool_schemas(*fx.engine, "p", step.changes_allowed, step.loaded, step.on);
      const std::vector<model::ToolDef>& kept = *request.tools;
      const std::vector<std::uint32_t>& tokens = *request.tokens;
      const auto& catalogue = meta_tool_catalogue(step.on).list();
      // Fatal on purpose: the loops below index both lists up to these sizes.
      ASSERT_EQ(kept.size(), catalogue.size() + step.offered.size());
      for (std::size_t i = 0; i < catalogue.size(); ++i) {
        // The loaded actions must come after an unchanged catalogue, whichever switches the step
        // uses.
        EXPECT_EQ(rec::write_text(kept[i]), rec::write_text(catalogue[i])) << i;
      }
      std::vector<std::string> names;
      for (std::size_t i = catalogue.size(); i < kept.size(); ++i) names.push_back(kept[i].name);
      EXPECT_EQ(names, step.offered);
      for (const model::ToolDef& def : kept) {
        if (def.name != "later.one") continue;
        // front() is reached when the tool is present. In "its action gone" the adapter's list is
        // empty, but then no definition bears this name.
        EXPECT_EQ(def.description, "[read-only] " + step.later.front().summary);
        EXPECT_TRUE(json_equal(def.parameters, step.later.front().input_schema));
      }
      // Must hold before the counts are read by the tools' positions.
      ASSERT_EQ(tokens.size(), kept.size());
      // Counted afresh from the finished definition, so a count left over from the shorter
      // later.one would fail once its summary grows.
      for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(tokens[i], tool_def_tokens(kept[i])) << kept[i].name;
      // Asked with no set() in between, so the kept lists are the same objects and the result must
      // be the same one too. The other kind of adapter makes new lists at each call, so sameness
      // is not expected there.
      if (kept_lists) {
        EXPECT_EQ(meta_tool_schemas(*fx.engine, "p", step.changes_allowed, step.loaded, step.on).tools.get(),
                  request.tools.get())
            << "nothing changed: the same list again";
      }
      handed.emplace_back(request, printed(kept));
    }
    // A request's list is read after later steps asked for theirs: none
    // handed out changed since.
    for (const auto& [request, text] : handed) EXPECT_EQ(printed(*request.tools), text);
  }
}

TEST_F(ToolListTest, StartActionsKeepKnownNamesOnceInOrder) {
  const DescriptorList offered_list = offered_now();
  const auto& offered = *offered_list;
  // x.y is unknown and the second files.read is a repeat, so two of the four names remain, in the
  // order of their first place.
  EXPECT_THAT(loaded_action_schemas(offered, {"files.read", "x.y", "files.write", "files.read"}),
              ElementsAre("files.read", "files.write"));
  // "files" is a namespace, not an action name, and a partial match does not count.
  EXPECT_TRUE(loaded_action_schemas(offered, {"x.y", "files"}).empty());
}

// The same adapters are asked for "files" and "Files", so the letter case alone decides between
// two descriptors and none.
TEST_F(ToolListTest, NamespacesCompareByteForByte) {
  const auto adapters = fx.engine->adapters_for_project("p");
  EXPECT_EQ(namespace_descriptors(adapters, "files").size(), 2U);
  EXPECT_TRUE(namespace_descriptors(adapters, "Files").empty());
  // Filtering is a separate step after collecting: of the two files actions, Plan mode leaves
  // files.read.
  EXPECT_EQ(plan_mode_filter(false, namespace_descriptors(adapters, "files")).size(), 1U);
}

}  // namespace
}  // namespace qiv::runtime::harness
