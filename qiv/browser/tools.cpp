/*
 * Gives agents a browser they can drive through actions named by strings, each answered with what
 * the page then shows. A call passes from the dispatcher to the owner's page in the shared
 * sessions, runs a script or input events there, and ends in a snapshot or a picture. The snapshot
 * script writes numbers onto the page's elements, and a later click or typing finds its element by
 * such a number, so a page must be read before it can be acted on. Addresses are judged before a
 * page is opened and again before its content is returned.
 */
#include "qiv/browser/tools.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "qiv/browser/policy.hpp"
#include "qiv/core/base64.hpp"
#include "qiv/core/json_lookup.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/tools/web/private_address.hpp"

namespace qiv::browser {

using runtime::ActionDescriptor;
using runtime::ToolError;
using runtime::ToolOutput;
using runtime::ToolResult;
using tools::web::Url;

// The counter lives on the window and each number in an attribute of its element, so a second
// snapshot of the same document keeps old numbers and gives new elements the next ones, while a
// new document starts again at 1. Invisible or disabled elements are skipped without taking a
// number, and the list stops at 200. An element's name is the first candidate that is not blank
// after cleaning, cut to 80 characters. A filled password field is reported as four bullets, so
// its content never enters the snapshot through `value`.
const std::string_view kSnapshotScript = R"JS((() => {
  const selector = ['a[href]', 'button', 'input:not([type=hidden])', 'select', 'textarea', 'summary',
    '[role=button]', '[role=link]', '[role=checkbox]', '[role=radio]', '[role=tab]', '[role=menuitem]',
    '[role=option]', '[role=combobox]', '[role=textbox]', '[role=switch]', '[onclick]',
    '[contenteditable=""]', '[contenteditable=true]'].join(', ');
  if (!window.__qivNext) window.__qivNext = 1;
  const clean = (t) => String(t || '').replace(/\s+/g, ' ').trim().slice(0, 80);
  const visible = (el) => {
    const b = el.getBoundingClientRect();
    if (b.width < 1 || b.height < 1) return false;
    const s = getComputedStyle(el);
    return s.visibility !== 'hidden' && s.display !== 'none' && s.opacity !== '0';
  };
  const elements = [];
  for (const el of document.querySelectorAll(selector)) {
    if (elements.length >= 200) break;
    if (!visible(el) || el.disabled === true) continue;
    let ref = el.getAttribute('data-qiv-ref');
    if (!ref) {
      ref = String(window.__qivNext);
      window.__qivNext += 1;
      el.setAttribute('data-qiv-ref', ref);
    }
    const tag = el.tagName.toLowerCase();
    const type = (el.getAttribute('type') || 'text').toLowerCase();
    let role = el.getAttribute('role') || '';
    if (!role) {
      if (tag === 'a') role = 'link';
      else if (tag === 'select') role = 'select';
      else if (tag === 'textarea') role = 'textbox';
      else if (tag === 'summary') role = 'button';
      else if (tag === 'input') role = ['button', 'submit', 'reset', 'image'].includes(type) ? 'button'
        : (type === 'checkbox' || type === 'radio') ? type : 'textbox';
      else if (el.isContentEditable) role = 'textbox';
      else if (tag === 'button') role = 'button';
      else role = 'clickable';
    }
    let label = '';
    if (el.id) {
      const l = document.querySelector('label[for="' + CSS.escape(el.id) + '"]');
      if (l) label = l.innerText;
    }
    const valueType = (el.getAttribute('type') || '').toLowerCase();
    const names = [el.getAttribute('aria-label'), label, tag === 'input' ? '' : el.innerText,
      el.getAttribute('placeholder'), ['submit', 'button', 'reset'].includes(valueType) ? el.value : '',
      el.getAttribute('title'), el.getAttribute('alt'), el.getAttribute('name')];
    let name = '';
    for (const n of names) { if (n && clean(n)) { name = clean(n); break; } }
    const item = {ref: Number(ref), role, name};
    if (tag === 'a') item.href = el.href;
    if (role === 'textbox' || role === 'select' || role === 'combobox') {
      const raw = el.isContentEditable ? el.innerText : (el.value ?? '');
      item.value = valueType === 'password' ? (raw ? '\u2022\u2022\u2022\u2022' : '') : clean(raw);
    }
    if (role === 'checkbox' || role === 'radio') item.checked = !!el.checked;
    elements.push(item);
  }
  const body = document.body ? document.body.innerText : '';
  const text = body.replace(/(\r?\n){3,}/g, '\n\n').slice(0, 50000);
  return {url: location.href, title: document.title, text, elements};
})())JS";

namespace {

constexpr std::string_view kRefDetail = "`ref` is the number of an element in the page's list";

// Strict on purpose of the flags it reads: a missing key, the number 1 or the string "true" all
// count as false. The object check comes first because callers pass input of any JSON shape.
bool true_of(const Json& value, std::string_view key) {
  if (!value.is_object()) return false;
  const auto found = value.find(std::string(key));
  return found != value.end() && found->is_boolean() && found->get<bool>();
}

// A newline at the very end closes the last line and does not start another: "a\nb\n" counts 2,
// "a\n\n" also counts 2, and empty text counts 0.
std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t lines = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && i + 1 < text.size()) ++lines;
  }
  return lines;
}

// `ref` is an unsigned integer, so only digits can enter the selector and no escaping is needed.
// The two forms report a missing element differently, null for a click and false for typing, and
// `call` tests for exactly these. The click point is measured after scrolling, as it must be
// relative to the viewport: a box with left 100 and width 40 gives x 120.
std::string target_script(std::uint64_t ref, bool click) {
  const std::string find = "(() => { const el = document.querySelector('[data-qiv-ref=\"" + std::to_string(ref) + "\"]'); ";
  if (click) {
    return find +
           "if (!el) return null; el.scrollIntoView({block: 'center', inline: 'center'}); const b = "
           "el.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]; })()";
  }
  // Focus decides where the inserted text will go, and selecting the present content makes that
  // text replace it rather than add to it. Editable elements without a `select` method get the
  // same effect from the selectAll command.
  return find +
         "if (!el) return false; el.scrollIntoView({block: 'center'}); el.focus(); if (el.select) el.select(); else if "
         "(el.isContentEditable) document.execCommand('selectAll'); return true; })()";
}

std::string no_element(std::uint64_t ref) {
  return "no element [" + std::to_string(ref) + "] on this page; browser.read lists them";
}

Json object_schema(Json required, Json properties) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["required"] = std::move(required);
  schema["properties"] = std::move(properties);
  return schema;
}

Json property(std::string_view type, std::optional<std::string_view> description = std::nullopt) {
  Json p = Json::object();
  p["type"] = std::string(type);
  if (description) p["description"] = std::string(*description);
  return p;
}

// Holds no state; it only gives the free function the interface the runtime expects.
class BrowserRenderer final : public runtime::ResultRenderer {
 public:
  std::optional<runtime::RenderedResult> render(std::string_view action, const Json& result) const override {
    return browser_result_render(action, result);
  }
};

std::optional<std::filesystem::path> project_of(const runtime::CallContext& context) { return context.workspace; }

}  // namespace

// The names here must match the list in `call`, which refuses every other one. The flag changes
// only the summary of browser.open, so the two forms agree in names, risks and schemas.
std::vector<ActionDescriptor> browser_tool_descriptors(bool has_project_ports) {
  const std::string open_summary =
      has_project_ports
          ? "open a page in a browser and see its text and the elements you can act on, each with a number. Public "
            "pages, and pages on this computer that a process of this project serves (process.start)"
          : "open a page in a browser and see its text and the elements you can act on, each with a number";
  std::vector<ActionDescriptor> out;
  auto add = [&](std::string name, std::string summary, RiskTier risk, std::optional<Json> schema = std::nullopt) {
    auto d = ActionDescriptor::make(std::move(name), std::move(summary), risk);
    // Set on every descriptor, since the same input can give a different answer once the page has
    // changed.
    d.reuse = runtime::Reuse::volatile_;
    if (schema) d.input_schema = std::move(*schema);
    out.push_back(std::move(d));
  };
  Json open_props = Json::object();
  open_props["url"] = property("string");
  open_props["signed_in"] =
      property("boolean", "use the person's signed-in browser (their accounts on sites); default: a fresh browser");
  add("browser.open", open_summary, RiskTier::observe, object_schema(Json::array({"url"}), std::move(open_props)));
  add("browser.read", "see the current page again", RiskTier::observe);
  add("browser.back", "go back one page", RiskTier::observe);
  add("browser.screenshot",
      "see the current page as a picture: what the QIV browser view draws now (the visible area only). What is on "
      "screen, including a signed-in page, goes to the model provider, like the page text does",
      RiskTier::observe);
  Json click_props = Json::object();
  click_props["ref"] = property("integer", "the element's number from the page's list");
  add("browser.click", "click an element of the current page, by its number", RiskTier::mutate,
      object_schema(Json::array({"ref"}), std::move(click_props)));
  Json type_props = Json::object();
  type_props["ref"] = property("integer", "the field's number from the page's list");
  type_props["text"] = property("string", "replaces what the field holds");
  type_props["submit"] = property("boolean");
  add("browser.type", "type into a field of the current page, by its number; submit presses Enter", RiskTier::mutate,
      object_schema(Json::array({"ref", "text"}), std::move(type_props)));
  return out;
}

// Accepts the forms in which a number may be copied from the rendered list: 7, "7", "[7]" and
// "[+7]" all give 7. Negative numbers, fractions, "7a" and an empty string are bad input. Whether
// the element exists is found out later, in the page.
std::expected<std::uint64_t, ToolError> browser_ref_argument(const Json& input, std::string_view action) {
  const auto bad = std::unexpected(ToolError::bad_input(std::string(action), std::string(kRefDetail)));
  if (!input.is_object() || !input.contains("ref")) return bad;
  const Json& ref = input["ref"];
  if (ref.is_number_unsigned()) return ref.get<std::uint64_t>();
  // Unsigned values were handled above, so this conversion to a signed type cannot meet a number
  // too large for it. What arrives here is a signed integer, as a value built in code may be.
  if (ref.is_number_integer()) {
    if (ref.get<std::int64_t>() < 0) return bad;
    return static_cast<std::uint64_t>(ref.get<std::int64_t>());
  }
  if (!ref.is_string()) return bad;
  std::string_view text = ref.get_ref<const std::string&>();
  while (text.starts_with('[')) text.remove_prefix(1);
  while (text.ends_with(']')) text.remove_suffix(1);
  // `from_chars` does not accept a leading plus. Only one is removed, so "++7" still fails below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return bad;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: the error code catches values above 64 bits, and the end pointer
  // catches trailing characters, as in "7a", where parsing stops early but succeeds.
  if (ec != std::errc() || end != text.data() + text.size()) return bad;
  return value;
}

// Gives nothing for a picture, an unknown action or data without an element list, so the caller
// must be ready for an empty result.
std::optional<runtime::RenderedResult> browser_result_render(std::string_view action, const Json& data) {
  if (action != "browser.open" && action != "browser.read" && action != "browser.back" && action != "browser.click" &&
      action != "browser.type") {
    return std::nullopt;
  }
  if (!data.is_object() || !data.contains("elements") || !data["elements"].is_array()) return std::nullopt;
  const Json& elements = data["elements"];
  // A count read back from text may come as a signed integer.
  const std::uint64_t lines = data.contains("lines") && data["lines"].is_number_integer() && data["lines"] >= 0
                                  ? data["lines"].get<std::uint64_t>()
                                  : 0;
  // Both counts describe the whole snapshot, not the shortened parts printed below: a page with 90
  // elements says 90 here although fewer are listed.
  std::string out = "\"" + json_text_or_empty(data, "title") + "\" " + json_text_or_empty(data, "url") +
                    (true_of(data, "signed_in") ? " \u00b7 signed in" : "") + " (" + std::to_string(lines) +
                    " lines, " + std::to_string(elements.size()) + " elements)";
  std::size_t shown = 0;
  for (const auto& element : elements) {
    // The counter is compared before it grows, so exactly 40 elements are printed and the loop
    // ends on meeting the 41st.
    if (shown++ == 40) break;
    const std::string ref = element.is_object() && element.contains("ref") ? print_json(element["ref"]) : "null";
    out +=
        "\n[" + ref + "] " + json_text_or_empty(element, "role") + " \"" + json_text_or_empty(element, "name") + "\"";
    // An empty string is printed too, as = "", which tells an empty field from an element that has
    // no value at all.
    if (element.is_object() && element.contains("value") && element["value"].is_string()) {
      out += " = \"" + element["value"].get<std::string>() + "\"";
    }
    if (element.is_object() && element.contains("checked") && element["checked"].is_boolean()) {
      out += element["checked"].get<bool>() ? " (checked)" : " (not checked)";
    }
  }
  if (elements.size() > 40) out += "\n(more elements: get_evidence on this result, path \"elements\")";
  const std::string text = json_text_or_empty(data, "text");
  // The size comparison below shows whether anything was cut, so a short text comes whole and
  // without the note about the rest.
  const std::string head(first_chars(text, 800));
  if (!head.empty()) {
    out += "\nText:\n" + head;
    if (head.size() < text.size()) out += "\n(the rest: get_evidence on this result, path \"text\", with `match`)";
  }
  return runtime::RenderedResult{std::move(out), {json_text_or_empty(data, "url")}};
}

runtime::DescriptorList BrowserToolAdapter::descriptor_list() const {
  // Each of the two forms never changes; kept apart, so that adapters of
  // both kinds in use at once do not build them again in turn.
  static auto& with_ports = *new runtime::KeptDescriptors;
  // Never deleted, so both stay usable until the process ends, even while other static objects are
  // being destroyed.
  static auto& without_ports = *new runtime::KeptDescriptors;
  const bool ports = sessions_->project_ports().has_value();
  return (ports ? with_ports : without_ports).get({}, [ports](const std::vector<std::string>&) {
    return browser_tool_descriptors(ports);
  });
}

// The common end of every action that answers with page content. A popup is followed first, so
// that the script, the address check and the result all concern the same page.
ToolResult BrowserToolAdapter::snapshot(OwnerPage page, const runtime::CallContext& context, bool signed_in) const {
  auto followed = follow_popup(std::move(page), context);
  if (!followed) return std::unexpected(followed.error());
  page = std::move(*followed);
  if (signed_in) sessions_->renew_signed_in(owner_);
  auto value = browser_evaluate(page, kSnapshotScript, context.stop);
  if (!value) return std::unexpected(ToolError::tool(value.error()));
  // Must come before the keys are added below, since indexing by name fails on a JSON value such
  // as a string or a number.
  if (!value->is_object()) return std::unexpected(ToolError::tool("the page gave no snapshot"));
  (*value)["lines"] = count_lines(json_text_or_empty(*value, "text"));
  // The address comes from the same script run as the text, so the verdict is about the page
  // actually read, wherever redirects, clicks or history have led. On refusal the snapshot is
  // dropped and the page is sent to a blank one; the error is returned even if that navigation
  // fails.
  if (auto refused = page_address_refusal(project_of(context), sessions_->project_ports(),
                                          json_text_or_empty(*value, "url"), signed_in)) {
    (void)browser_page_navigate(page, "about:blank", context.stop);
    return std::unexpected(ToolError::tool(*refused));
  }
  (*value)["signed_in"] = signed_in;
  return ToolOutput::of(std::move(*value));
}

std::expected<OwnerPage, ToolError> BrowserToolAdapter::follow_popup(OwnerPage page,
                                                                     const runtime::CallContext& context) const {
  // Copied first because `page` is moved away on the next line. A changed id afterwards means that
  // another window became the owner's page, and only then is there a document to wait for.
  const std::string before = page.target_id;
  auto followed = sessions_->follow_popup(owner_, std::move(page), context.stop);
  if (!followed) return std::unexpected(ToolError::tool(followed.error()));
  // The window the page opened may still be loading its document.
  if (followed->target_id != before) browser_page_wait_ready(*followed, context.stop);
  return std::move(*followed);
}

// Unlike a snapshot, the address is read and judged before the content is taken, so a refused page
// is never captured. The result carries the address and title beside the image.
ToolResult BrowserToolAdapter::screenshot(OwnerPage page, const runtime::CallContext& context, bool signed_in) const {
  auto followed = follow_popup(std::move(page), context);
  if (!followed) return std::unexpected(followed.error());
  page = std::move(*followed);
  if (signed_in) sessions_->renew_signed_in(owner_);
  auto state = browser_evaluate(page, "({url: location.href, title: document.title})", context.stop);
  if (!state) return std::unexpected(ToolError::tool(state.error()));
  const std::string url = json_text_or_empty(*state, "url");
  if (auto refused = page_address_refusal(project_of(context), sessions_->project_ports(), url, signed_in)) {
    (void)browser_page_navigate(page, "about:blank", context.stop);
    return std::unexpected(ToolError::tool(*refused));
  }
  Json params = Json::object();
  // Must agree with the "image/jpeg" type given to the result at the end.
  params["format"] = "jpeg";
  params["quality"] = 72;
  params["fromSurface"] = true;
  params["captureBeyondViewport"] = false;
  auto shot = page.browser->run("Page.captureScreenshot", std::move(params), page.session_id, context.stop);
  if (!shot) return std::unexpected(ToolError::tool(shot.error()));
  // The DevTools protocol carries pictures as Base64 text inside JSON, so the bytes must be
  // decoded before they are attached.
  auto bytes = base64_decode(json_text_or_empty(*shot, "data"));
  if (!bytes) return std::unexpected(ToolError::tool("the browser returned a bad picture: not standard Base64"));
  Json data = Json::object();
  data["url"] = url;
  data["title"] = state->is_object() && state->contains("title") ? (*state)["title"] : Json(nullptr);
  return ToolOutput::of(std::move(data)).with_image("image/jpeg", std::move(*bytes));
}

// The order matters: the address is completed and normalised, then judged, and only then is a
// browser page taken. A refused address therefore leaves the owner's current page as it was.
ToolResult BrowserToolAdapter::open(const Json& input, const runtime::CallContext& context) const {
  const std::string text(trim_unicode_whitespace(json_text_or_empty(input, "url")));
  std::optional<Url> url;
  // Another scheme counts only when the text contains "://". Thus localhost:3000, which can parse
  // as a scheme named localhost, goes to the branch below, while an ftp address with "://" is kept
  // here and gets the clearer scheme error later.
  if (auto parsed = tools::web::parse_url(text);
      parsed && (parsed->scheme == "http" || parsed->scheme == "https" || text.find("://") != std::string::npos)) {
    url = std::move(*parsed);
  } else {
    // Text without a scheme is parsed as http first, only to learn its host. This computer keeps
    // http, as local servers often have no TLS; any other host gets https. So localhost:3000 opens
    // over http and example.org over https.
    auto plain = tools::web::parse_url("http://" + text);
    if (plain && host_is_this_computer(*plain)) {
      url = std::move(*plain);
    } else if (auto secure = tools::web::parse_url("https://" + text)) {
      url = std::move(*secure);
    }
  }
  if (!url) return std::unexpected(ToolError::bad_input("browser.open", "`" + text + "` is not an address"));
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(ToolError::bad_input("browser.open", "only http and https pages can be opened"));
  }
  // These are the unspecified addresses, on which a server listens but which do not name a
  // destination. They become localhost with the same port, path and query, and this must happen
  // before the checks below so that they judge the address really opened.
  if (url->host == "0.0.0.0" || url->host == "[::]") {
    auto local = tools::web::parse_url(url->scheme + "://localhost" +
                                       (url->port ? ":" + std::to_string(*url->port) : std::string()) +
                                       url->pathname() + (url->query ? "?" + *url->query : std::string()));
    if (local) url = std::move(*local);
  }
  const bool signed_in = true_of(input, "signed_in");
  const auto ports = sessions_->project_ports();

  // A host that is itself a private address is refused without a lookup. Only domain names not
  // refused yet are resolved.
  std::optional<std::string> refusal = tools::web::host_is_private_address(*url);
  if (!refusal && url->host_kind == tools::web::HostKind::Domain) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto& guard = sessions_->web_guard();
    auto addresses = guard.resolver(url->host, deadline, context.stop);
    // A failed lookup counts as a refusal, so a name whose addresses are unknown does not pass as
    // public.
    if (!addresses) {
      refusal = url->host + ": " + addresses.error();
    } else {
      // One refused address is enough, even among public ones, because the browser may connect to
      // any of them. Reading the default port relies on the scheme check above: http and https
      // both have one.
      for (const auto& address : *addresses) {
        if (guard.refuses(address, *url->port_or_default())) {
          refusal = tools::web::private_refusal(url->host);
          break;
        }
      }
    }
  }
  // A refusal is not final: a page that belongs to this project can still be allowed. The
  // exception is asked for only when there is a refusal to lift.
  if (refusal && !project_page_allowed(project_of(context), ports, *url, signed_in)) {
    return std::unexpected(ToolError::tool(refusal_extended(*refusal, *url, signed_in, ports.has_value())));
  }
  auto page = sessions_->owner_context_open(owner_, signed_in, context.stop, project_of(context));
  if (!page) return std::unexpected(ToolError::tool(page.error()));
  // Later calls use this choice to find their page. It is stored once the page exists but before
  // navigation, so a failed opening keeps the old choice while a failed navigation already leaves
  // the new one.
  sessions_->set_uses_signed_in(owner_, signed_in);
  if (auto opened = browser_page_navigate(*page, url->href(), context.stop); !opened) {
    return std::unexpected(ToolError::tool(opened.error()));
  }
  // The address is judged again here, since redirects may have led away from the one checked
  // above.
  return snapshot(*page, context, signed_in);
}

ToolResult BrowserToolAdapter::call(std::string_view action, const Json& input,
                                    const runtime::CallContext& context) const {
  static constexpr std::string_view known[] = {"browser.open",       "browser.read",  "browser.back",
                                               "browser.screenshot", "browser.click", "browser.type"};
  // The last part of this function handles typing without testing the name, so this check is what
  // keeps an unknown action from being run as browser.type.
  if (std::find(std::begin(known), std::end(known), action) == std::end(known)) {
    return std::unexpected(ToolError::unknown_action(std::string(action)));
  }
  if (action == "browser.open") return open(input, context);
  // The choice is read once: a `browser.open` running beside this call may
  // change it, and the page and the checks made of it must be of one browser.
  const bool signed_in = sessions_->uses_signed_in(owner_);
  auto page = sessions_->owner_context_open(owner_, signed_in, context.stop, project_of(context));
  if (!page) return std::unexpected(ToolError::tool(page.error()));
  const auto& stop = context.stop;
  if (action == "browser.read") return snapshot(*page, context, signed_in);
  if (action == "browser.screenshot") return screenshot(*page, context, signed_in);
  if (action == "browser.back") {
    if (auto back = browser_evaluate(*page, "history.back()", stop); !back) {
      return std::unexpected(ToolError::tool(back.error()));
    }
    // `history.back()` only starts the move and returns at once; without the wait the snapshot
    // could still show the old page. With no earlier entry nothing moves and the same page is
    // shown again.
    browser_page_wait_ready(*page, stop);
    return snapshot(*page, context, signed_in);
  }
  // Only clicking and typing get this far, so the other actions never fail over a bad `ref`.
  const auto ref = browser_ref_argument(input, action);
  if (!ref) return std::unexpected(ref.error());
  if (action == "browser.click") {
    auto centre = browser_evaluate(*page, target_script(*ref, true), stop);
    if (!centre) return std::unexpected(ToolError::tool(centre.error()));
    // A missing element gives null, which is not an array. The type tests also protect the
    // conversions to double below.
    if (!centre->is_array() || centre->size() < 2 || !(*centre)[0].is_number() || !(*centre)[1].is_number()) {
      return std::unexpected(ToolError::tool(no_element(*ref)));
    }
    const double x = (*centre)[0].get<double>();
    const double y = (*centre)[1].get<double>();
    // Sent as real mouse input in the order a hand would cause it. The browser decides what lies
    // at the point, so an element covering the target receives the click instead. A failed event
    // ends the call and the remaining ones are not sent.
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      Json event = Json::object();
      event["type"] = type;
      event["x"] = x;
      event["y"] = y;
      event["button"] = "left";
      event["clickCount"] = 1;
      if (auto sent = page->browser->run("Input.dispatchMouseEvent", std::move(event), page->session_id, stop); !sent) {
        return std::unexpected(ToolError::tool(sent.error()));
      }
    }
    // The click may have started a navigation, whose document should be there before it is read.
    browser_page_wait_ready(*page, stop);
    return snapshot(*page, context, signed_in);
  }
  // browser.type
  auto focused = browser_evaluate(*page, target_script(*ref, false), stop);
  if (!focused) return std::unexpected(ToolError::tool(focused.error()));
  if (!(focused->is_boolean() && focused->get<bool>())) return std::unexpected(ToolError::tool(no_element(*ref)));
  // The text goes to whatever has the focus and replaces the selection, both prepared by the
  // script just run, so nothing may come between the two.
  if (auto typed = page->browser->run("Input.insertText", Json::object({{"text", json_text_or_empty(input, "text")}}),
                                      page->session_id, stop);
      !typed) {
    return std::unexpected(ToolError::tool(typed.error()));
  }
  if (true_of(input, "submit")) {
    Json down = Json::object();
    down["type"] = "keyDown";
    down["key"] = "Enter";
    down["code"] = "Enter";
    down["windowsVirtualKeyCode"] = 13;
    // The carriage return makes the key press produce a character, which is what lets Enter submit
    // a form or break a line. The release below carries no text.
    down["text"] = "\r";
    Json up = Json::object();
    up["type"] = "keyUp";
    up["key"] = "Enter";
    up["code"] = "Enter";
    up["windowsVirtualKeyCode"] = 13;
    // Pointers are used because the elements of a braced list are const and could not be moved
    // from. Down must be sent before up.
    for (Json* key : {&down, &up}) {
      if (auto sent = page->browser->run("Input.dispatchKeyEvent", std::move(*key), page->session_id, stop); !sent) {
        return std::unexpected(ToolError::tool(sent.error()));
      }
    }
    browser_page_wait_ready(*page, stop);
  }
  // Without `submit` there is no wait: the snapshot follows the insertion directly and shows the
  // field's new value.
  return snapshot(*page, context, signed_in);
}

// Adapters are cheap and hold no page themselves. The state is in the shared sessions under the
// owner's name, so two adapters made for the same owner act on the same page.
std::shared_ptr<runtime::ToolAdapter> BrowserToolSet::adapter_for(std::string_view owner) const {
  return std::make_shared<BrowserToolAdapter>(std::string(owner), sessions_);
}

std::shared_ptr<const runtime::ResultRenderer> BrowserToolSet::renderer() const {
  return std::make_shared<const BrowserRenderer>();
}

// Reports success in every case; the error type is there because the interface asks for it.
std::expected<void, std::string> BrowserToolSet::release(std::string_view owner, std::stop_token stop) {
  sessions_->release_owner(owner, std::move(stop));
  return {};
}

}  // namespace qiv::browser
