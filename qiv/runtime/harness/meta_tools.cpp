/*
 * Builds the tool list a model request carries and answers questions about tool names and
 * visibility. A request enters at meta_tool_schemas: with nothing loaded it gets a ready
 * catalogue, otherwise the engine's offered descriptors go to loaded_defs, which appends the
 * loaded actions to a copy of that catalogue. Two process-wide stores back this, the eight
 * catalogues and the lists kept per offered list, and both hand out shared const lists. The
 * remaining functions are stateless: name checks, filters over descriptors, and the one-line brief
 * of a call, whose keys are escaped character by character.
 */
#include "qiv/runtime/harness/meta_tools.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "qiv/core/ids.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/runtime/engine/offered_kept.hpp"
#include "qiv/runtime/harness/turn_capabilities.hpp"
#include "qiv/runtime/harness/turn_context.hpp"

namespace qiv::runtime::harness {
namespace {

// A property: its type, then "enum" or "items" where given, then its
// description where given.
Json prop(std::string_view type, std::string_view description = {}) {
  // Insertion order is the printed order, so type has to be set before description.
  Json p = Json::object();
  p["type"] = type;
  // Without a description the key is left out rather than written empty: prop("string") prints as
  // {"type":"string"}.
  if (!description.empty()) p["description"] = description;
  return p;
}

Json enum_prop(std::initializer_list<std::string_view> values) {
  Json p = Json::object();
  p["type"] = "string";
  Json list = Json::array();
  for (auto v : values) list.push_back(v);
  p["enum"] = std::move(list);
  return p;
}

// Assembles one definition from its parts. Required names and properties keep the order given,
// which is the order they print in. Nothing here checks that a required name is also among the
// properties, so the two lists have to be kept in step by hand.
model::ToolDef entry(std::string_view name, std::string_view description,
                     std::initializer_list<std::string_view> required,
                     std::vector<std::pair<std::string_view, Json>> properties) {
  // Reserved, as an object that grows copies the values it already holds.
  Json params = Json::object();
  // Three, for the keys type, required and properties set below; a fourth key would need a larger
  // number.
  params.get_ref<Json::object_t&>().reserve(3);
  params["type"] = "object";
  Json req = Json::array();
  for (auto r : required) req.push_back(r);
  params["required"] = std::move(req);
  Json props = Json::object();
  props.get_ref<Json::object_t&>().reserve(properties.size());
  // Taken by value above, so each schema can be moved into place instead of copied.
  for (auto& [key, value] : properties) props[std::string(key)] = std::move(value);
  params["properties"] = std::move(props);
  return model::ToolDef{std::string(name), std::string(description), std::move(params)};
}

// The size is written out, so removing a name means lowering it too: a spare slot would hold an
// empty name, and harness_is_meta_tool would then accept an empty string.
constexpr std::array<std::string_view, 11> kMetaTools = {
    "present",     "load_action",     "record_note",        "list_actions",      "get_evidence",
    "record_state", "search_evidence", "find_capability",    "search_knowledge",  "propose_capability",
    "acquire_capability"};

// A subset of kMetaTools. The size has to match the names here as well, for the same reason.
constexpr std::array<std::string_view, 5> kBookkeeping = {"record_note", "get_evidence", "record_state",
                                                          "search_evidence", "search_knowledge"};

// A key as the brief shows it: control characters, the Unicode line and
// paragraph separators and the backslash written as escapes, so the brief
// stays one line whatever the key holds.
void append_key(std::string& out, std::string_view key) {
  utf8::for_each_char(key, [&](const utf8::Char& ch) {
    const auto c = static_cast<UChar32>(ch.cp);
    if (!ch.valid) {
      out += "\\ufffd";
    } else if (c == '\\') {
      // Doubled so that a key holding a backslash and the letter n stays distinct from a key
      // holding a real line break.
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u_charType(c) == U_CONTROL_CHAR || c == 0x2028 || c == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    } else {
      // Ordinary characters are copied as their original bytes, so letters outside ASCII stay
      // readable.
      out.append(key.substr(ch.offset, ch.size));
    }
  });
}

// The order of the push_backs is the order models see, and the wording is compared byte for byte
// by the tests, so an edit to a text here needs the same edit in the expected text there.
std::vector<model::ToolDef> build_catalogue(MetaToolSwitches switches) {
  std::vector<model::ToolDef> out;
  out.push_back(entry("load_action",
                      "Load an action from the capability index so you can call it. Returns its summary; its input "
                      "schema is then available.",
                      {"name"}, {{"name", prop("string", "action name from the index, e.g. fs.read")}}));
  out.push_back(entry("get_evidence",
                      "Read the full output of a tool you already ran, by the id in its [inv:...] reference. Use "
                      "match to find lines in a large output.",
                      {"invocation"},
                      {{"invocation", prop("string", "id from [inv:1a2b3c]")},
                       {"path", prop("string", "dotted key path into the output")},
                       {"match", prop("string", "keep only items or lines containing this text")},
                       {"offset", prop("integer", "skip this many items")},
                       {"limit", prop("integer", "max items (default 40)")}}));
  out.push_back(entry("search_evidence",
                      "Search the text of files and documents stored in this project. It does not search tool "
                      "results (use get_evidence) and does not run tools.",
                      {"query"}, {{"query", prop("string")}, {"limit", prop("integer", "max hits (default 10)")}}));
  // Assembled by hand because prop has no way to write items, which must stand between type and
  // description.
  Json cites = Json::object();
  cites["type"] = "array";
  cites["items"] = Json::object({{"type", "string"}});
  cites["description"] = "e.g. inv:1a2b3c";
  out.push_back(entry(
      "record_state",
      "Update the working state that persists across turns: a finding (cite evidence), a hypothesis, a rejected "
      "hypothesis, an open question, the next action, or a note. Optional graph edits: experiment, link.",
      {"kind", "text"},
      {{"kind", enum_prop({"finding", "hypothesis", "reject", "interesting", "question", "next_action", "note",
                           "experiment", "link"})},
       {"text", prop("string")},
       {"claim_type", enum_prop({"fact", "inference", "hypothesis", "unknown"})},
       {"cites", std::move(cites)},
       {"tests", prop("string", "experiment: what it tests")},
       {"from", prop("string", "link: source")},
       {"to", prop("string", "link: target")},
       {"rel", enum_prop({"supports", "contradicts", "derived-from", "tested-by", "unresolved"})}}));
  // The optional groups follow their place in the catalogue, not the bit order of catalogue_index:
  // present has the highest bit but comes first.
  if (switches.offer_present) {
    out.push_back(entry(
        "present",
        "Show the user something beside the conversation: a file of the project (any kind QIV reads opens in its "
        "own view), a stored artifact, evidence, the terminal, the browser, or a view the app adds. The user's "
        "browser opens any address, this machine's too (http://localhost:3000).",
        {"view"},
        {{"view", prop("string",
                       "file (with path), artifact (with its id), evidence (locator inv:\u2026), terminal (locator: a "
                       "command typed at its prompt for the user to run), browser (locator: the address), or an "
                       "app's view")},
         {"artifact", prop("string")},
         {"path", prop("string")},
         {"locator", prop("string", "evidence: inv:\u2026; browser: the address; terminal: the command")},
         {"pane", prop("string")},
         {"note", prop("string")}}));
  }
  if (switches.offer_knowledge) {
    out.push_back(entry(
        "search_knowledge",
        "Search external, public knowledge (docs, references) \u2014 separate from this project's evidence. Use it "
        "to recall how something generally works. Results are cited [kb:source]; this is background, NOT an "
        "observation about the target \u2014 confirm on the target before asserting it.",
        {"query"}, {{"query", prop("string")}, {"limit", prop("integer", "max snippets (default 4)")}}));
  }
  // One switch covers the three because their texts refer to one another: finding may lead to
  // proposing, and acquiring takes a name either of them gave.
  if (switches.offer_capabilities) {
    out.push_back(entry(
        "find_capability",
        "Reason about capabilities, not tool names. Given the kind of information you need (a capability slug "
        "from the index, or a free-text description), returns which loaded actions serve it, or reports it is not "
        "available so you can propose acquiring it.",
        {"need"},
        {{"need", prop("string", "a capability slug or a short description of the information you need")}}));
    out.push_back(entry(
        "propose_capability",
        "When a capability is NOT AVAILABLE, discover whether a known provider could supply it. Returns candidate "
        "providers with provenance, dependencies, and the exact check/install commands \u2014 an auditable "
        "proposal. This only reads; it installs nothing.",
        {"need"}, {{"need", prop("string", "a capability slug or a description of what you need")}}));
    out.push_back(entry(
        "acquire_capability",
        "Ask for a capability this agent does not have yet: one listed under CAN BE ADDED, or one find_capability "
        "or propose_capability named. It changes what the agent can do, so the person is asked first; without "
        "their yes nothing changes and you get the plan. Once added, its tools are ready to call.",
        {"need"}, {{"need", prop("string", "the capability to add, by its name or id")}}));
  }
  return out;
}

// Packs the switches into a number from 0 to 7: knowledge and present together give 1 + 4 = 5.
// meta_tool_catalogue unpacks the same bits when it fills its array, so a change to one must be
// made in the other.
unsigned catalogue_index(MetaToolSwitches switches) {
  return (switches.offer_knowledge ? 1u : 0u) | (switches.offer_capabilities ? 2u : 0u) |
         (switches.offer_present ? 4u : 0u);
}

// What a step's whole tool list is made from besides the offered list.
struct LoadedKey {
  unsigned catalogue = 0;  // catalogue_index of the switches
  bool changes_allowed = true;
  // Compared element by element, so the same names in another order make another key, as they make
  // another tool list.
  std::vector<std::string> loaded;
  friend bool operator==(const LoadedKey&, const LoadedKey&) = default;
};

// The catalogue of `switches`, then the loaded names known and visible in
// `offered`, in loaded order: the first descriptor of a name decides, as the
// engine finds it over the same adapters. Every step asks again, and the
// list made for an offered list is kept for it (OfferedKept) and handed out
// whole, never copied.
RequestTools loaded_defs(const DescriptorList& offered, MetaToolSwitches switches, bool changes_allowed,
                         const std::vector<std::string>& loaded) {
  // Allocated and not freed, so no destructor runs at exit while a late caller might still use it.
  static auto& kept = *new OfferedKept<LoadedKey, RequestTools>;
  return kept.get(offered, LoadedKey{catalogue_index(switches), changes_allowed, loaded}, [&] {
    const RequestTools& head = meta_tool_catalogue(switches);
    // Copied because the catalogue's lists are shared by other requests and must not grow. Its
    // counts are copied along, which saves counting those tools again.
    std::vector<model::ToolDef> tools = *head.tools;
    std::vector<std::uint32_t> tokens = *head.tokens;
    for (const std::string& name : loaded) {
      const auto found = std::ranges::find(*offered, name, &ActionDescriptor::name);
      // An unknown name is skipped without an error, since an adapter may have dropped an action
      // the turn loaded earlier. The end check has to come first, as the visibility test reads the
      // descriptor.
      if (found == offered->end() || !action_visible(*found, changes_allowed)) continue;
      tools.push_back(action_tool_def(*found));
      // Pushed in the same pass as its tool, so tokens[i] stays the count of tools[i].
      tokens.push_back(tool_def_tokens(tools.back()));
    }
    return RequestTools{std::make_shared<const std::vector<model::ToolDef>>(std::move(tools)),
                        std::make_shared<const std::vector<std::uint32_t>>(std::move(tokens))};
  });
}

}  // namespace

// The reference points into the shared list, so the caller needs a RequestTools holding that list
// for as long as it reads. With no list set, a permanent empty one stands in and callers need no
// null check.
const std::vector<model::ToolDef>& RequestTools::list() const {
  static const auto& kNone = *new std::vector<model::ToolDef>;
  return tools ? *tools : kNone;
}

// Asked for at every step of every turn: each of the eight catalogues is
// built and counted once, and a step that loaded nothing hands it out as its
// whole tool list.
const RequestTools& meta_tool_catalogue(MetaToolSwitches switches) {
  // Filled by a lambda run on the first call; the language makes other threads wait until that
  // initialization is done.
  static const auto& kCatalogues = *new std::array<RequestTools, 8>([] {
    std::array<RequestTools, 8> all;
    for (unsigned i = 0; i < all.size(); ++i) {
      // Slot i gets the switches whose bits are set in i, so slot 6 offers capabilities and
      // present but no knowledge.
      auto tools = build_catalogue({.offer_knowledge = (i & 1u) != 0, .offer_capabilities = (i & 2u) != 0,
                                    .offer_present = (i & 4u) != 0});
      std::vector<std::uint32_t> tokens;
      for (const model::ToolDef& tool : tools) tokens.push_back(tool_def_tokens(tool));
      all[i] = RequestTools{std::make_shared<const std::vector<model::ToolDef>>(std::move(tools)),
                            std::make_shared<const std::vector<std::uint32_t>>(std::move(tokens))};
    }
    return all;
  }());
  return kCatalogues[catalogue_index(switches)];
}


bool harness_is_meta_tool(std::string_view name) {
  for (auto n : kMetaTools)
    if (n == name) return true;
  return false;
}

bool harness_is_bookkeeping_tool(std::string_view name) {
  for (auto n : kBookkeeping)
    if (n == name) return true;
  return false;
}

// loaded_defs, harness_tool_visible and plan_mode_filter share this one test, so what is offered
// and what is accepted follow the same rule.
bool action_visible(const ActionDescriptor& descriptor, bool changes_allowed) {
  return changes_allowed || descriptor.risk != RiskTier::mutate || descriptor.stays_in_plan;
}

RequestTools meta_tool_schemas(const Engine& engine, std::string_view project, bool changes_allowed,
                               const std::vector<std::string>& loaded, MetaToolSwitches switches) {
  // Skips the engine altogether; the returned copy shares the catalogue's lists.
  if (loaded.empty()) return meta_tool_catalogue(switches);
  return loaded_defs(offered_descriptors(engine.adapters_for_project(project)), switches, changes_allowed, loaded);
}

// Repeats are dropped here because loaded_defs appends a definition for each name it is given.
// From files.read, x.y, files.write, files.read with x.y unknown, the result is files.read,
// files.write.
std::vector<std::string> loaded_action_schemas(std::span<const ActionDescriptor> offered,
                                               const std::vector<std::string>& start_actions) {
  std::vector<std::string> out;
  for (const auto& name : start_actions) {
    if (std::ranges::find(offered, name, &ActionDescriptor::name) == offered.end()) continue;
    if (std::ranges::find(out, name) == out.end()) out.push_back(name);
  }
  return out;
}

bool harness_tool_visible(std::span<const ActionDescriptor> offered, bool changes_allowed, std::string_view name) {
  const auto found = std::ranges::find(offered, name, &ActionDescriptor::name);
  return found != offered.end() && action_visible(*found, changes_allowed);
}

// Works on its own copy and keeps the order of what remains. Unlike harness_tool_visible, it
// judges each descriptor by itself, not by the first of its name.
std::vector<ActionDescriptor> plan_mode_filter(bool changes_allowed, std::vector<ActionDescriptor> descriptors) {
  std::erase_if(descriptors, [&](const ActionDescriptor& d) { return !action_visible(d, changes_allowed); });
  return descriptors;
}

std::vector<ActionDescriptor> namespace_descriptors(const std::vector<std::shared_ptr<ToolAdapter>>& adapters,
                                                    std::string_view ns) {
  std::vector<ActionDescriptor> out;
  for (const auto& adapter : adapters) {
    // The adapter's shared list, so that only the namespace's are copied.
    const DescriptorList list = adapter->descriptor_list();
    // The local handle keeps the list alive through the loop, which matters when an adapter makes
    // a new list for each call.
    for (const ActionDescriptor& d : *list) {
      if (action_name_split_namespace(d.name) == ns) out.push_back(d);
    }
  }
  return out;
}


std::string format_call_brief(std::string_view action, const Json& input) {
  std::string out(action);
  out += "(";
  // Arrays, texts and numbers have no keys to show, so they end up with empty parentheses.
  if (input.is_object()) {
    std::size_t n = 0;
    for (const auto& [key, value] : input.items()) {
      // Checked before writing, so the mark appears when a fifth key exists: four keys print in
      // full, while five or fifty print four and a single mark.
      if (n == 4) {
        out += ", \u2026";
        break;
      }
      if (n > 0) out += ", ";
      append_key(out, key);
      ++n;
    }
  }
  out += ")";
  return out;
}

}  // namespace qiv::runtime::harness
