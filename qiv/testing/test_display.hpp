// An X server of the test's own (Xvfb), and what the tests read from it:
// top-level windows by role, the screen as a picture, a close request as a
// window manager sends it. Header-only: the tests that use it link X11 and
// gdk-pixbuf themselves, so the other tests' fixtures need neither.
#pragma once

// Before Xlib, whose macros (None, Bool, Status) would break its templates.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qiv/testing/eventually.hpp"

extern char** environ;

namespace qiv::testing {

// Starts a program that ends with the test: should the test process be
// killed (a time-out), its X server and the program under test go too.
// Standard input and output are /dev/null, the error stream is `err_file`
// (/dev/null when empty); `keep_fd` stays open in the child. -1 when the
// program could not start.
inline pid_t spawn_tied(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::string& err_file = "", int keep_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string err_path = err_file.empty() ? "/dev/null" : err_file;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Only calls that are safe after fork from here.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  const int in = open("/dev/null", O_RDONLY);
  const int out = open("/dev/null", O_WRONLY);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0) _exit(127);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != keep_fd) close(fd);
  }
  execvpe(argv[0], argv.data(), envp.data());
  _exit(127);
}

// This process's environment as NAME=value texts.
inline std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// Xvfb on a display number it picks itself; it says which once it is ready.
// The screen is WIDTHxHEIGHTxDEPTH.
class TestDisplay {
 public:
  explicit TestDisplay(const std::string& screen = "1280x800x24") {
    // The server has no GPU, so a web view's GL would be Mesa's software
    // rasterizer, whose threads race under load: one has ended a window's
    // web process (a segfault in its compositor thread) in the middle of a
    // test. Web views on this display paint on the CPU instead: the engine
    // reads this as each view is made, here and in the programs the tests
    // start.
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    int ready[2];
    if (pipe(ready) != 0) {
      ADD_FAILURE() << "no pipe for Xvfb";
      return;
    }
    // -noreset: an X server resets when its last client leaves and refuses
    // connections while it does, so a test that opens the display right
    // after the one before closed its apps and its access met a refusal.
    pid_ = spawn_tied({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", screen, "-nolisten", "tcp",
                       "-noreset"},
                      current_environment(), "", ready[1]);
    close(ready[1]);
    if (pid_ < 0) {
      close(ready[0]);
      ADD_FAILURE() << "Xvfb could not start (scripts/install-deps installs it)";
      return;
    }
    std::string number;
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    close(ready[0]);
    if (number.empty()) {
      ADD_FAILURE() << "Xvfb gave no display number";
      return;
    }
    name_ = ":" + number;
  }
  ~TestDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N", empty when it did not start

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A connection to the display, for looking at it from outside the program.
class DisplayView {
 public:
  explicit DisplayView(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    // Windows of the program come and go while the test looks: a request
    // about one that just went fails, and is no reason to end the test (the
    // default handler exits the process).
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~DisplayView() {
    if (display_) XCloseDisplay(display_);
  }
  DisplayView(const DisplayView&) = delete;
  DisplayView& operator=(const DisplayView&) = delete;

  bool ok() const { return display_ != nullptr; }

  struct TopLevel {
    Window id;
    std::string title;
  };

  // The mapped top-level windows whose WM_WINDOW_ROLE is `role`.
  std::vector<TopLevel> windows_with_role(std::string_view role) {
    std::vector<TopLevel> found;
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return found;
    const Atom role_atom = XInternAtom(display_, "WM_WINDOW_ROLE", False);
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      if (text_property(children[i], role_atom) != role) continue;
      found.push_back(TopLevel{children[i], text_property(children[i], XA_WM_NAME)});
    }
    if (children) XFree(children);
    return found;
  }

  // Asks the window to close, as a window manager does for the person.
  void request_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  struct Picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;  // 3 bytes a pixel, rows top to bottom
    std::array<unsigned char, 3> at(int x, int y) const {
      const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      return {p[0], p[1], p[2]};
    }
  };

  Picture screen() {
    Picture picture;
    Window root = DefaultRootWindow(display_);
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, root, &attributes);
    XImage* image = XGetImage(display_, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return picture;
    picture.width = attributes.width;
    picture.height = attributes.height;
    picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    for (int y = 0; y < picture.height; ++y) {
      for (int x = 0; x < picture.width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        auto* p = &picture.rgb[(static_cast<std::size_t>(y) * picture.width + x) * 3];
        p[0] = static_cast<unsigned char>((pixel & image->red_mask) >> 16);
        p[1] = static_cast<unsigned char>((pixel & image->green_mask) >> 8);
        p[2] = static_cast<unsigned char>(pixel & image->blue_mask);
      }
    }
    XDestroyImage(image);
    return picture;
  }

 private:
  std::string text_property(Window window, Atom property) {
    XTextProperty value{};
    if (!XGetTextProperty(display_, window, &value, property) || !value.value) return {};
    std::string text(reinterpret_cast<const char*>(value.value), value.nitems);
    XFree(value.value);
    return text;
  }

  Display* display_;
};

inline bool save_png(const DisplayView::Picture& picture, const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(picture.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, picture.width,
                                               picture.height, picture.width * 3, nullptr, nullptr);
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

// Where a test keeps what a person would look at: beside the build's test
// output.
inline std::filesystem::path test_output(std::string_view name) {
  const char* binary = std::getenv("QIV_BINARY_DIR");
  return std::filesystem::path(binary ? binary : ".") / "test-output" / "window" / name;
}

// Waits for `done` up to `limit`, asking every 50 ms: for things another
// process does (its window appearing, its page drawn), which send no event
// and may cost a picture of the screen to ask.
template <typename F>
bool eventually_across(F&& done, std::chrono::milliseconds limit) {
  return eventually(std::forward<F>(done), limit, std::chrono::milliseconds(50));
}

}  // namespace qiv::testing
