/*
 * Carries out one named action on a desktop app for a caller. computer_action_run picks the
 * handler by name; handlers do their back end work inside guarded_call, and those that change the
 * app then let it settle and answer with a fresh look or picture. Clicking and typing resolve an
 * element number through the shared state, pointing depends on the owner's last picture still
 * being the newest of that app, and cancelling reads the app both before and after it clears a
 * staged draft.
 */
#include "qiv/computer/actions.hpp"

#include <chrono>
#include <algorithm>
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "qiv/computer/draft.hpp"
#include "qiv/computer/elements.hpp"
#include "qiv/computer/evidence.hpp"
#include "qiv/computer/observe.hpp"
#include "qiv/computer/records.hpp"
#include "qiv/computer/send.hpp"
#include "qiv/computer/state.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"

namespace qiv::computer {

using runtime::ToolOutput;
using namespace std::chrono_literals;

namespace {

using Answer = std::expected<ToolOutput, ToolError>;

std::unexpected<ToolError> bad(std::string_view action, std::string text) {
  return std::unexpected(ToolError::bad_input(std::string(action), std::move(text)));
}
// Anything but a real boolean true counts as false: a missing key, the string "true", the number
// 1, or an input that is not an object.
bool flag(const Json& input, const char* key) {
  return input.is_object() && input.contains(key) && input[key].is_boolean() && input[key].get<bool>();
}

ClickKind click_kind(const Json& input) {
  // Right is tested first, so an input with both right and double set gives a right click.
  if (flag(input, "right")) return ClickKind::right;
  if (flag(input, "double")) return ClickKind::double_click;
  return ClickKind::single;
}

// A missing key, a wrong type and an empty string all come back as "", so a caller that must tell
// them apart cannot use this.
std::string string_member(const Json& input, const char* key) {
  if (input.is_object() && input.contains(key) && input[key].is_string()) return input[key].get<std::string>();
  return {};
}

// Integers are accepted and widened. Absence stays distinct from 0, which is a valid coordinate.
std::optional<double> number_member(const Json& input, const char* key) {
  if (input.is_object() && input.contains(key) && input[key].is_number()) return input[key].get<double>();
  return std::nullopt;
}

// The app settles before the answer is read; a stopped call stops waiting.
std::expected<void, ToolError> settle(const ComputerCaller& caller, std::chrono::milliseconds wait) {
  // By this point the action has already happened in the app, so a stop here means only that the
  // answer was not read, not that nothing was done.
  if (!caller.state->clock().sleep_for(wait, caller.stop)) return tool_failure(std::string(kCallStopped));
  return {};
}

Answer settle_then_look(const ComputerCaller& caller, std::string_view app, std::chrono::milliseconds wait) {
  if (auto waited = settle(caller, wait); !waited) return std::unexpected(std::move(waited.error()));
  return look(caller, app);
}

std::expected<ElementHandleRef, ToolError> element_of_input(const ComputerCaller& caller, std::string_view action,
                                                            std::string_view app, const Json& input) {
  auto number = element_ref_read(action, input);
  if (!number) return std::unexpected(std::move(number.error()));
  // A number is looked up together with the owner and the app, not on its own, and the name the
  // input expects is passed along for the lookup.
  return look_element_resolve(*caller.state, caller.owner, action, app, *number, expected_name(input));
}

// Gives a step without a result a value type, so it can run through guarded_call like the steps
// that return something.
std::expected<std::monostate, std::string> done(std::expected<void, std::string> step) {
  if (!step) return std::unexpected(std::move(step.error()));
  return std::monostate{};
}

Answer active_window(const ComputerCaller& caller, std::string_view app) {
  // The lambda owns a copy of the app name, so it does not depend on the caller's view staying
  // alive. The other back end calls here do the same.
  auto metadata = guarded_call<WindowMetadata>(caller, [app = std::string(app)](ComputerBackEnd& b, std::stop_token) {
    return b.active_window(app);
  });
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto json = window_metadata_to_json(*metadata);
  if (!json) return std::unexpected(std::move(json.error()));
  return ToolOutput::of(std::move(*json));
}

Answer open(const ComputerCaller& caller, std::string_view app) {
  auto opened = guarded_call<std::monostate>(caller, [app = std::string(app)](ComputerBackEnd& b, std::stop_token) {
    return done(b.open_app(app));
  });
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Opening gets the longest settling time of the actions here.
  return settle_then_look(caller, app, 600ms);
}

Answer click(const ComputerCaller& caller, std::string_view action, std::string_view app, const Json& input) {
  auto handle = element_of_input(caller, action, app, input);
  if (!handle) return std::unexpected(std::move(handle.error()));
  // Recorded before the click, with the element's frame, so the activity already says where QIV is
  // acting while the back end works.
  caller.state->activity_record(std::string(app), std::string(action), ActivityPhase::acting, (*handle)->frame());
  const ClickKind kind = click_kind(input);
  auto clicked = guarded_call<std::monostate>(
      caller, [handle = *handle, kind, app = std::string(app)](ComputerBackEnd& b, std::stop_token) {
        return done(handle->click(kind, b, app));
      });
  if (!clicked) return std::unexpected(std::move(clicked.error()));
  // Recorded only once the back end reports success, and ahead of the wait, so a stop during
  // settling does not lose it.
  caller.state->own_input_record();
  return settle_then_look(caller, app, 400ms);
}

// A text of the wrong type, such as 5, reads as empty, so it clears the field just as a missing
// one does.
Answer type(const ComputerCaller& caller, std::string_view action, std::string_view app, const Json& input) {
  auto handle = element_of_input(caller, action, app, input);
  if (!handle) return std::unexpected(std::move(handle.error()));
  caller.state->activity_record(std::string(app), std::string(action), ActivityPhase::acting, (*handle)->frame());
  // A missing text clears the field.
  auto typed = guarded_call<std::monostate>(caller, [handle = *handle, text = string_member(input, "text"),
                                                     app = std::string(app)](ComputerBackEnd& b, std::stop_token) {
    return done(handle->set_text(text, b, app));
  });
  if (!typed) return std::unexpected(std::move(typed.error()));
  caller.state->own_input_record();
  return settle_then_look(caller, app, 300ms);
}

Answer keys(const ComputerCaller& caller, std::string_view action, std::string_view app, const Json& input) {
  // Trimming comes before the check, so a string of blanks is refused instead of being sent as a
  // key.
  const std::string keys(trim_unicode_whitespace(string_member(input, "keys")));
  if (keys.empty()) return bad(action, "`keys` is a key or shortcut, e.g. cmd+s");
  auto pressed = guarded_call<std::monostate>(
      caller, [keys, app = std::string(app)](ComputerBackEnd& b, std::stop_token stop) -> std::expected<std::monostate, std::string> {
        // Key presses are not addressed to an app, so the app has to be in front first; if that
        // fails, nothing is pressed.
        if (auto front = bring_to_front(b, app, stop); !front) return std::unexpected(std::move(front.error()));
        return done(b.press_keys(keys));
      });
  if (!pressed) return std::unexpected(std::move(pressed.error()));
  caller.state->own_input_record();
  return settle_then_look(caller, app, 300ms);
}

Answer menu(const ComputerCaller& caller, std::string_view app, const Json& input) {
  const std::string path = string_member(input, "path");
  std::vector<std::string> parts = menu_path_parts(path);
  auto outcome = guarded_call<MenuOutcome>(
      caller, [parts, app = std::string(app)](ComputerBackEnd& b, std::stop_token stop) -> std::expected<MenuOutcome, std::string> {
        // An empty path only lists the menu, which needs no app in front. Choosing an item does.
        if (!parts.empty()) {
          if (auto front = bring_to_front(b, app, stop); !front) return std::unexpected(std::move(front.error()));
        }
        return b.use_menu(app, parts);
      });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Done for listing and choosing alike, before the two kinds of outcome part ways.
  caller.state->holder_refresh(caller.owner);

  // A list is answered at once, without settling or looking, and repeats the path as it was given.
  if (auto* listed = std::get_if<MenuItems>(&*outcome)) {
    Json items = Json::array();
    for (const MenuItem& item : listed->items) items.push_back(rec::write_value(item));
    Json answer = Json::object();
    answer["app"] = std::string(app);
    answer["menu"] = path;
    answer["items"] = std::move(items);
    return ToolOutput::of(std::move(answer));
  }
  auto looked = settle_then_look(caller, app, 500ms);
  if (!looked) return looked;
  std::string chose;
  // Built from the cleaned parts, not the input: " File ›Save" is reported as "File > Save".
  for (const std::string& part : parts) chose += (chose.empty() ? "" : " > ") + part;
  looked->value["chose"] = std::move(chose);
  return looked;
}

// What computer.point keeps of the owner's last picture once it is found current.
struct PointPicture {
  Frame frame;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Checks, in order, that the owner has a picture, that it is of this app, and that no newer one
// was taken. A coordinate means something only in the picture the caller actually saw.
std::expected<PointPicture, ToolError> current_picture(const ComputerCaller& caller, std::string_view action,
                                                       std::string_view app) {
  // Held until the function returns, so both maps are read in one consistent state. The result is
  // a copy, usable after the lock is gone.
  auto fields = caller.state->lock();
  auto mine = fields->pictures_by_owner.find(caller.owner);
  if (mine == fields->pictures_by_owner.end()) {
    return bad(action, fmt::format("take a picture of {} first (computer.see)", app));
  }
  const OwnerPicture& picture = mine->second;
  if (!name_matches(picture.app, app)) {
    return bad(action, fmt::format("your last picture is of {}; take one of {} first (computer.see)", picture.app, app));
  }
  // Keyed on the picture's own app: the name asked for may be a part of it.
  // A key no longer among those kept means newer pictures of other apps
  // pushed it out, and so at least one newer picture was taken.
  auto newest = fields->pictures_by_app.find(picture_app_key(picture.app));
  // If the owner's picture is number 4 and the newest kept for the app is number 6, the owner's is
  // out of date.
  if (newest == fields->pictures_by_app.end() || newest->second.number != picture.number) {
    return bad(action, fmt::format("a newer picture of {} was taken since yours; take one again (computer.see)", app));
  }
  return PointPicture{picture.frame, picture.width, picture.height};
}

// Up to 2 units of drift on each value is tolerated: a shift of exactly 2 passes, 2.5 does not.
// Size counts as well as position, because the scaling from picture to screen depends on it.
bool moved(const Frame& now, const Frame& then) {
  return std::abs(now.x - then.x) > 2 || std::abs(now.y - then.y) > 2 || std::abs(now.w - then.w) > 2 ||
         std::abs(now.h - then.h) > 2;
}

Answer point(const ComputerCaller& caller, std::string_view action, std::string_view app, const Json& input) {
  auto picture = current_picture(caller, action, app);
  if (!picture) return std::unexpected(std::move(picture.error()));
  const auto x = number_member(input, "x");
  const auto y = number_member(input, "y");
  if (!x || !y) return bad(action, "`x` and `y` are pixels in the picture");
  // The far edges are included, so x equal to the width is accepted.
  if (*x < 0 || *y < 0 || *x > picture->width || *y > picture->height) {
    return bad(action, fmt::format("({}, {}) is outside the picture ({} by {})", *x, *y, picture->width, picture->height));
  }
  const ClickKind kind = click_kind(input);
  const Frame frame = picture->frame;
  // Scales picture pixels to the window and adds the window's origin. For a picture 1600 wide of a
  // window 800 wide at x 100, pixel 400 becomes 400 * 800 / 1600 + 100 = 300. The lower bound of 1
  // avoids dividing by zero when the picture has no size.
  const double sx = *x * frame.w / std::max<std::uint32_t>(picture->width, 1) + frame.x;
  const double sy = *y * frame.h / std::max<std::uint32_t>(picture->height, 1) + frame.y;
  // A click has no element frame to show, so a 20 by 20 box centred on the point is recorded
  // instead.
  caller.state->activity_record(std::string(app), std::string(action), ActivityPhase::acting,
                                Frame{sx - 10, sy - 10, 20, 20});
  auto clicked = guarded_call<std::monostate>(
      caller, [frame, sx, sy, kind, app = std::string(app)](ComputerBackEnd& b,
                                                            std::stop_token stop) -> std::expected<std::monostate, std::string> {
        // The screen point was worked out from the old frame, so the window is measured again just
        // before the click. Had it moved, the click would land on something else.
        auto now = b.window_frame(app);
        if (!now) return std::unexpected(std::move(now.error()));
        if (moved(*now, frame)) return std::unexpected(fmt::format("{}'s window moved since the picture; take a new one", app));
        if (auto front = bring_to_front(b, app, stop); !front) return std::unexpected(std::move(front.error()));
        return done(b.click_at(sx, sy, kind));
      });
  if (!clicked) return std::unexpected(std::move(clicked.error()));
  caller.state->own_input_record();
  if (auto waited = settle(caller, 400ms); !waited) return std::unexpected(std::move(waited.error()));
  // Answers with a picture where the other clicks give a look, so the caller sees the result in
  // the form it points in.
  return take_picture(caller, app);
}

Answer scroll(const ComputerCaller& caller, std::string_view action, std::string_view app, const Json& input) {
  const std::string direction = input.is_object() && input.contains("direction") && input["direction"].is_string()
                                    ? input["direction"].get<std::string>()
                                    : std::string();
  if (direction != "up" && direction != "down") return bad(action, "`direction` is up or down");
  const double pages = scroll_pages(input);
  // Down is positive and up negative; scroll_pages gives only the size.
  const double amount = direction == "down" ? pages : -pages;

  ElementHandleRef element;
  // Unlike in click, a number that cannot be read is no error: the element stays null and the
  // window is scrolled. A number that reads but does not resolve still fails.
  if (auto number = element_ref_read(action, input)) {
    auto resolved = look_element_resolve(*caller.state, caller.owner, action, app, *number, expected_name(input));
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    element = std::move(*resolved);
  }
  auto scrolled = guarded_call<std::monostate>(
      caller, [element, amount, app = std::string(app)](ComputerBackEnd& b,
                                                        std::stop_token stop) -> std::expected<std::monostate, std::string> {
        // An element may have no frame, in which case the window's frame is the target, as when no
        // element was given.
        std::optional<Frame> target = element ? element->frame() : std::nullopt;
        if (!target) {
          auto window = b.window_frame(app);
          if (!window) return std::unexpected(std::move(window.error()));
          target = *window;
        }
        if (auto front = bring_to_front(b, app, stop); !front) return std::unexpected(std::move(front.error()));
        return done(b.scroll(*target, amount));
      });
  if (!scrolled) return std::unexpected(std::move(scrolled.error()));
  caller.state->own_input_record();
  return settle_then_look(caller, app, 300ms);
}

// A composer holding only whitespace counts as empty.
bool composer_empty(const MessageEvidence& evidence) { return trim_unicode_whitespace(evidence.composer_text).empty(); }

// Clears a draft only while the app still shows exactly what was staged, and forgets it only after
// a second reading shows the composer empty. Each doubt along the way ends in a failure that
// leaves the staged draft recorded.
Answer cancel(const ComputerCaller& caller, std::string_view action, std::string_view app, const Json& input) {
  auto recipient = message_argument(action, input, "recipient");
  if (!recipient) return std::unexpected(std::move(recipient.error()));
  auto text = message_argument(action, input, "text");
  if (!text) return std::unexpected(std::move(text.error()));

  // Copied under a lock that is released at the end of this statement, so the slow readings of the
  // app below do not hold up other users of the state.
  std::optional<StagedDraft> staged = caller.state->lock()->staged_draft;
  if (!staged) return bad(action, "clear the draft in the app, then choose Check again");
  const StagedDraft draft = std::move(*staged);
  // The app may match by name, but the recipient and the text must be identical to the staged
  // ones, and the owner must be the same.
  if (draft.owner != caller.owner || !name_matches(draft.app, app) || draft.recipient != *recipient ||
      draft.text != *text) {
    return bad(action, "the request does not exactly match the staged draft");
  }

  auto read = observe(caller, app);
  if (!read) return std::unexpected(std::move(read.error()));
  auto fresh = read_message_evidence(caller, *read, *recipient, *text);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  const MessageEvidence& was = draft.evidence;
  // The same window, conversation and composer, still focused and holding the same text, is the
  // evidence that nobody has touched the draft. One difference is enough to leave it alone, since
  // it may be the user's own writing.
  if (fresh->window_identifier != was.window_identifier ||
      fresh->conversation_identifier != was.conversation_identifier ||
      fresh->composer_identifier != was.composer_identifier || !fresh->composer_focused ||
      fresh->composer_text != *text) {
    return tool_failure("the draft changed; QIV will not erase it. Clear it in the app, then choose Check again");
  }
  ElementHandleRef composer;
  // Elements and handles belong together by index. The loop stops at the shorter list, so an
  // element without a handle is not matched.
  for (std::size_t i = 0; i < read->elements.size() && i < read->handles.size(); ++i) {
    if (element_matches_identifier(read->elements[i], fresh->composer_identifier)) {
      composer = read->handles[i];
      break;
    }
  }
  if (!composer) return tool_failure("the composer control is no longer available");

  if (auto cleared = clear_staged_draft(caller, draft, composer, app); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  caller.state->own_input_record();

  // A clear that reports success is not taken as proof, so the app is read again and the composer
  // itself is checked.
  auto after = observe(caller, app);
  if (!after) return std::unexpected(std::move(after.error()));
  auto proof = read_message_evidence(caller, *after, *recipient, *text);
  if (!proof) return std::unexpected(std::move(proof.error()));
  if (!composer_empty(*proof)) {
    return tool_failure("QIV could not prove the composer is empty. Clear it in the app, then choose Check again");
  }

  {
    auto status = caller.state->status_lock().acquire(caller.stop);
    if (!status) return tool_failure(std::string(kCallStopped));
    // Asked under the status lock, because the draft may have been replaced or dropped while the
    // app was being read and cleared.
    if (auto valid = caller.state->draft_still_valid(draft); !valid) return tool_failure(std::move(valid.error()));
    // The stored hazard is removed before the draft in memory. If that fails, the function returns
    // with the draft still staged, so the two do not disagree.
    if (auto recorded = caller.state->hazard_record(std::nullopt); !recorded) return tool_failure(std::move(recorded.error()));
    auto fields = caller.state->lock();
    // Only this draft is dropped: if 7 was cancelled and 8 has been staged meanwhile, 8 stays.
    if (fields->staged_draft && fields->staged_draft->sequence == draft.sequence) fields->staged_draft.reset();
  }
  caller.state->activity_record(std::string(app), std::string(action), ActivityPhase::idle, std::nullopt);
  Json answer = Json::object();
  answer["status"] = "cancelled";
  answer["app"] = std::string(app);
  return ToolOutput::of(std::move(answer));
}

}  // namespace

// Splits at ">" and at "›", trims each piece and drops empty ones. "File > Open Recent › a.txt"
// gives three parts; ">>" gives none, which the menu action takes as a request to list.
std::vector<std::string> menu_path_parts(std::string_view path) {
  std::vector<std::string> parts;
  std::string piece;
  auto close = [&] {
    const std::string_view trimmed = trim_unicode_whitespace(piece);
    if (!trimmed.empty()) parts.emplace_back(trimmed);
    piece.clear();
  };
  // This character is three bytes in UTF-8, so it is compared as a string and skipped by its whole
  // size. The other bytes are copied one at a time, which keeps other multibyte characters intact.
  constexpr std::string_view kAngle = "\u203A";
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == '>') {
      close();
      ++i;
    } else if (path.substr(i).starts_with(kAngle)) {
      close();
      i += kAngle.size();
    } else {
      piece.push_back(path[i++]);
    }
  }
  // The last piece has no separator after it, so it has to be closed here.
  close();
  return parts;
}

double scroll_pages(const Json& input) {
  const double pages = number_member(input, "pages").value_or(1.0);
  // A missing or non-numeric value means one page. Zero and negative values become 0.1 and 50
  // becomes 10, so the sign cannot turn the direction around.
  return std::clamp(pages, 0.1, 10.0);
}

// Names are matched exactly, and one that is not listed gives an unknown action error before
// anything is done. Looking and taking a picture need no step of their own, so they go straight to
// the shared functions.
std::expected<ToolOutput, ToolError> computer_action_run(const ComputerCaller& caller, std::string_view action,
                                                         std::string_view app, const Json& input) {
  if (action == "computer.active_window") return active_window(caller, app);
  if (action == "computer.look") return look(caller, app);
  if (action == "computer.open") return open(caller, app);
  if (action == "computer.click") return click(caller, action, app, input);
  if (action == "computer.type") return type(caller, action, app, input);
  if (action == "computer.keys") return keys(caller, action, app, input);
  if (action == "computer.menu") return menu(caller, app, input);
  if (action == "computer.see") return take_picture(caller, app);
  if (action == "computer.point") return point(caller, action, app, input);
  if (action == "computer.scroll") return scroll(caller, action, app, input);
  if (action == "computer.draft") return computer_draft(caller, app, input);
  if (action == "computer.send") return computer_send(caller, app, input);
  if (action == "computer.cancel") return cancel(caller, action, app, input);
  return std::unexpected(ToolError::unknown_action(std::string(action)));
}

}  // namespace qiv::computer
