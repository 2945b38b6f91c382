/*
 * Sends reads and pictures through guarded_call and writes to the shared state only after they
 * succeed, so a failed call leaves the last look and the kept pictures alone. A look goes from
 * observe to look_answer, which only reads the Observation; its elements and handles are then
 * moved into the state. A picture takes the next number of a shared counter and is stored by app
 * and by owner under one lock. Both calls finish by refreshing the holder, once that lock is
 * released.
 */
#include "qiv/computer/observe.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include "qiv/computer/state.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"

namespace qiv::computer {

namespace {

// Compared exactly, so "Button" does not count as a control.
constexpr std::array<std::string_view, 7> kControlRoles = {"link",      "button",    "checkbox",  "text area",
                                                           "combo box", "menu item", "text field"};

// Lower ranks survive the cut first. Focus is tested before the role, so a focused element of any
// role gets 0.
int element_rank(const Element& element) {
  if (element.focused) return 0;
  if (std::ranges::find(kControlRoles, element.role) != kControlRoles.end()) return 1;
  return 2;
}

// Counts a last line without a line feed as well: "a\nb" has one feed plus the open line, 2;
// "a\nb\n" has two feeds and no open line, also 2; empty text has 0.
std::uint64_t line_count(std::string_view text) {
  const auto feeds = static_cast<std::uint64_t>(std::ranges::count(text, '\n'));
  return feeds + (!text.empty() && !text.ends_with('\n') ? 1 : 0);
}

}  // namespace

std::string picture_app_key(std::string_view app) { return to_lower_full(trim_unicode_whitespace(app)); }

std::expected<Observation, ToolError> observe(const ComputerCaller& caller, std::string_view app) {
  // The name is copied into the job, so the job does not depend on the caller's buffer behind the
  // view.
  return guarded_call<Observation>(caller, [app = std::string(app)](ComputerBackEnd& back_end, std::stop_token) {
    return back_end.read_window(app);
  });
}

std::expected<Json, ToolError> look_answer(const Observation& read) {
  std::vector<std::size_t> order(read.elements.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort is stable, so elements of one rank stay in window order and the cut takes the latest
  // ones of the lowest rank. With 151 elements of equal rank, the last is dropped.
  std::ranges::stable_sort(order, {}, [&](std::size_t i) { return element_rank(read.elements[i]); });
  if (order.size() > kLookElements) order.resize(kLookElements);
  // Puts the survivors back in window order by their numbers.
  std::ranges::stable_sort(order, {}, [&](std::size_t i) { return read.elements[i].ref; });

  Json elements = Json::array();
  for (std::size_t i : order) {
    auto written = rec::try_write_value(read.elements[i]);
    if (!written) return std::unexpected(ToolError::tool("could not encode the window's elements: " + written.error().message));
    elements.push_back(std::move(*written));
  }
  const std::string_view text = first_chars(read.text, kLookTextChars);
  Json out = Json::object();
  out["app"] = read.app;
  out["window"] = read.window;
  out["window_identifier"] = read.window_identifier ? Json(*read.window_identifier) : Json();
  out["text"] = std::string(text);
  // Counts the lines of the whole text, even when the text shown is cut.
  out["lines"] = line_count(read.text);
  out["elements"] = std::move(elements);
  // The shown text is a prefix of the whole, so comparing byte lengths is enough to tell whether
  // characters were cut.
  out["truncated"] = read.elements.size() > kLookElements || text.size() < read.text.size();
  return out;
}

std::expected<ToolOutput, ToolError> look(const ComputerCaller& caller, std::string_view app) {
  auto read = observe(caller, app);
  if (!read) return std::unexpected(std::move(read.error()));
  // Built before the elements are moved out below. If encoding fails, the owner's previous look
  // stays.
  auto answer = look_answer(*read);
  if (!answer) return std::unexpected(std::move(answer.error()));
  {
    auto fields = caller.state->lock();
    fields->looks_by_owner[caller.owner] = OwnerLook{read->app, std::move(read->elements), std::move(read->handles)};
  }
  caller.state->holder_refresh(caller.owner);
  return ToolOutput::of(std::move(*answer));
}

std::expected<ToolOutput, ToolError> take_picture(const ComputerCaller& caller, std::string_view app) {
  auto picture = guarded_call<WindowPicture>(caller, [app = std::string(app)](ComputerBackEnd& back_end, std::stop_token) {
    return back_end.window_picture(app, picture_longest_side);
  });
  if (!picture) return std::unexpected(std::move(picture.error()));

  Json size = Json::object();
  size["width"] = picture->width;
  size["height"] = picture->height;
  Json content = Json::object();
  content["app"] = std::string(app);
  content["picture"] = std::move(size);
  {
    auto fields = caller.state->lock();
    const std::uint64_t number = ++fields->picture_counter;
    fields->pictures_by_app[picture_app_key(app)] =
        AppPicture{number, picture->png, picture->frame, picture->width, picture->height};
    // The smallest number is the oldest picture. The one just stored has the highest, so it is not
    // the one erased; retaking an app's picture also renews its place.
    while (fields->pictures_by_app.size() > kPicturesKept) {
      auto oldest = std::ranges::min_element(fields->pictures_by_app, {}, [](const auto& e) { return e.second.number; });
      fields->pictures_by_app.erase(oldest);
    }
    // Kept apart from the app's entry, so the owner's last picture remains when that app is
    // dropped above.
    fields->pictures_by_owner[caller.owner] =
        OwnerPicture{std::string(app), number, picture->png, picture->frame, picture->width, picture->height};
  }
  caller.state->holder_refresh(caller.owner);
  return ToolOutput::of(std::move(content)).with_image("image/png", std::move(picture->png));
}

}  // namespace qiv::computer
