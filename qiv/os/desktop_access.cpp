// The desktop access thread: libatspi, its GLib context and the X display,
// used from this one thread only, which lasts as long as the process.
#include "qiv/os/desktop_access.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
#include <atspi/atspi.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/oneshot.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/os/process.hpp"

namespace qiv::os {

namespace {

// Owned GLib values.
struct GText {
  gchar* text = nullptr;
  GText() = default;
  // Takes over the text, which the destructor frees; a library call's result can be wrapped
  // directly, and null is accepted because g_free ignores it.
  explicit GText(gchar* t) : text(t) {}
  GText(const GText&) = delete;
  GText& operator=(const GText&) = delete;
  ~GText() { g_free(text); }
  std::string str() const { return text ? std::string(text) : std::string(); }
};

// Holds one GObject reference. The constructor adopts the reference it is given without adding
// one, so a borrowed pointer must go through g_object_ref first; a copy adds a reference, a move
// hands it on.
struct ObjectRef {
  gpointer object = nullptr;
  ObjectRef() = default;
  explicit ObjectRef(gpointer o) : object(o) {}
  ObjectRef(const ObjectRef& other) : object(other.object ? g_object_ref(other.object) : nullptr) {}
  ObjectRef& operator=(const ObjectRef& other) {
    ObjectRef copy(other);
    std::swap(object, copy.object);
    return *this;
  }
  ObjectRef(ObjectRef&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
  // After the swap the old object sits in other and is unreferenced when other is destroyed, not
  // here.
  ObjectRef& operator=(ObjectRef&& other) noexcept {
    std::swap(object, other.object);
    return *this;
  }
  ~ObjectRef() {
    if (object) g_object_unref(object);
  }
  AtspiAccessible* get() const { return static_cast<AtspiAccessible*>(object); }
  explicit operator bool() const { return object != nullptr; }
};

// One slot serves a whole row of library calls: out() empties it before each, since GLib wants a
// null GError pointer on entry. The slot therefore tells about the latest call alone, and an error
// has to be tested before the next out().
struct ErrorSlot {
  GError* error = nullptr;
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { g_clear_error(&error); }
  GError** out() {
    g_clear_error(&error);
    return &error;
  }
  explicit operator bool() const { return error != nullptr; }
  std::string text() const { return error && error->message ? error->message : "no reason given"; }
};

struct StateSet {
  AtspiStateSet* set = nullptr;
  explicit StateSet(AtspiStateSet* s) : set(s) {}
  StateSet(const StateSet&) = delete;
  StateSet& operator=(const StateSet&) = delete;
  ~StateSet() {
    if (set) g_object_unref(set);
  }
  // A null set has no state at all, so an object that gave no states counts as neither showing nor
  // enabled.
  bool has(AtspiStateType state) const { return set && atspi_state_set_contains(set, state); }
};

// The casts matter: std::isspace is undefined for a negative char, which a byte of a UTF-8 name
// can be.
std::string trimmed(std::string_view text) {
  std::size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return std::string(text.substr(a, b - a));
}

std::string trimmed_lower(std::string_view text) {
  return ascii_lowered(trimmed(text));
}

// A bare program name: no folder, no option, nothing a shell would read.
bool is_bare_program(std::string_view name) {
  // The first character is tested apart because '-' and '.' are allowed further on: "my-app2"
  // passes, "-x" and "..x" stop here, and "a/b" or an empty name fails as well.
  if (name.empty() || name.front() == '-' || name.front() == '.') return false;
  return std::ranges::all_of(name,
                             [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; });
}

// The X errors of our display are expected (a window that just closed);
// every other display's go to the handler that was there before.
std::atomic<Display*> g_our_display{nullptr};
XErrorHandler g_previous_handler = nullptr;
// Xlib's default handler ends the process on a protocol error, so returning 0 for our display is
// what lets a window vanish between two requests. The request that failed then reports it through
// its own return value.
int on_x_error(Display* display, XErrorEvent* event) {
  if (display == g_our_display.load()) return 0;
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// libatspi keeps one bus connection per process and cannot be started again
// once it let go (a second atspi_init after atspi_exit finds its tables freed
// and no app), and its connection is dispatched from the context it was given.
// So one thread owns the library and that context from the first open to the
// process's end; each DesktopAccess borrows it with a display and a tick of
// its own, and only one lives at a time.
std::mutex g_open_mutex;
// Weak, so that the last user letting go closes the session; open() reads and sets it while
// holding g_open_mutex.
std::weak_ptr<DesktopAccess> g_current;

class AccessThread {
 public:
  // The thread starts in the body, not in the initializer list, because run() uses the mutex and
  // the lists, which must exist by then.
  AccessThread() : context_(g_main_context_new()) {
    thread_ = Thread("qiv-desktop", [this](std::stop_token stop) { run(stop); });
  }
  AccessThread(const AccessThread&) = delete;
  AccessThread& operator=(const AccessThread&) = delete;
  // The thread is stopped and joined at the process's end; the context stays,
  // as libatspi still points at it.
  ~AccessThread() { thread_ = Thread(); }

  GMainContext* context() const { return context_; }

  // Runs work on the thread (at once when called there); false, and work
  // dropped unrun, once the thread has ended.
  bool post(std::move_only_function<void()> work) {
    // The test of ended_ and the queueing share one lock. run() sets ended_ under the same lock
    // before its last drain, so a job accepted here was queued before that drain and still gets
    // its turn.
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    // The job goes to the heap because GLib's callback carries one plain pointer. The second
    // lambda frees it when the source is destroyed, whether or not the job ran.
    auto* job = new std::move_only_function<void()>(std::move(work));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::move_only_function<void()>*>(data))();
          // Removes the source after one call, so a job never runs twice.
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); });
    return true;
  }

  // A node let go of on any thread is unreferenced on this one.
  void release(AtspiAccessible* object) {
    std::lock_guard lock(mutex_);
    // Only listed here, the node is unreferenced by run() after its current iteration; the wakeup
    // is needed because that thread may be blocked waiting for the next event.
    to_release_.push_back(object);
    g_main_context_wakeup(context_);
  }

  // Started once, by the first open that reached a display; whether the bus
  // answered then holds for the process.
  bool library_started = false;
  // Kept here, beside library_started, because a later session has to learn the result of a start
  // it did not make; start_up copies it into its Loop.
  bool bus_reached = false;

 private:
  void run(std::stop_token stop) {
    // Makes this context the default for GLib code that runs on this thread, until the process
    // ends.
    g_main_context_push_thread_default(context_);
    // The loop below sleeps inside g_main_context_iteration and would not see a stop request by
    // itself; this callback wakes it so that the condition is tested again.
    std::stop_callback wake(stop, [this] { g_main_context_wakeup(context_); });
    // Each wake (a job, a bus message, a release from another thread) ends
    // one iteration; releases are freed after it.
    while (!stop.stop_requested()) {
      g_main_context_iteration(context_, TRUE);
      release_pending();
    }
    {
      // Comes before the last drain: from here on post() refuses, so the drain has a fixed amount
      // of work and can finish.
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    // Jobs posted before the end still run, so no caller waits for ever.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    // The drained jobs may have let go of nodes themselves, and no further iteration would free
    // those.
    release_pending();
  }

  void release_pending() {
    std::vector<AtspiAccessible*> batch;
    {
      // The list is swapped out under the lock and unreferenced outside it, so another thread's
      // release() waits just for the swap and not for the library's clean-up.
      std::lock_guard lock(mutex_);
      batch.swap(to_release_);
    }
    for (auto* object : batch) g_object_unref(object);
  }

  GMainContext* context_;
  std::mutex mutex_;
  bool ended_ = false;
  std::vector<AtspiAccessible*> to_release_;
  Thread thread_;
};

// Made by the first open, under g_open_mutex.
AccessThread& access_thread() {
  // A function-local static is built once, even when two threads arrive together, and destroyed at
  // the process's end, which is when the thread is stopped.
  static AccessThread thread;
  return thread;
}

// Picks the objects whose words make up WindowRead::text. ATSPI_ROLE_TEXT also covers entry
// fields, so read_frame leaves out editable ones by itself.
bool is_text_role(AtspiRole role) {
  return role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_STATIC || role == ATSPI_ROLE_HEADING ||
         role == ATSPI_ROLE_PARAGRAPH || role == ATSPI_ROLE_CAPTION || role == ATSPI_ROLE_TEXT;
}


// Whether the object implements an interface, from the interfaces the bus
// listed for it; the answer is a new reference, released at once.
template <typename Iface>
bool implements(AtspiAccessible* object, Iface* (*get)(AtspiAccessible*)) {
  Iface* iface = get(object);
  if (!iface) return false;
  g_object_unref(iface);
  return true;
}
// Callers ask these before they cast an object to an interface and call it; an object without the
// interface is then skipped or handled in another way.
bool is_component(AtspiAccessible* o) { return implements(o, atspi_accessible_get_component_iface); }
bool is_text(AtspiAccessible* o) { return implements(o, atspi_accessible_get_text_iface); }
bool is_value(AtspiAccessible* o) { return implements(o, atspi_accessible_get_value_iface); }
bool is_action(AtspiAccessible* o) { return implements(o, atspi_accessible_get_action_iface); }
bool is_editable_text(AtspiAccessible* o) { return implements(o, atspi_accessible_get_editable_text_iface); }

}  // namespace

// The state of one open session. DesktopAccess shares it with each AccessibleNode it hands out, so
// it can outlast the session; ended then tells that the display is gone. Callers' threads reach it
// through call(), while the mutex guards what they read or write directly, such as problem.
struct DesktopAccess::Loop {
  explicit Loop(DesktopAccessOptions o) : options(std::move(o)) {}

  DesktopAccessOptions options;
  GMainContext* context = nullptr;  // the access thread's
  Display* display = nullptr;
  GSource* tick = nullptr;

  // Whether libatspi reached its bus; without it every call of the library
  // would stop the process, so no job touches it.
  bool bus_reached = false;

  mutable std::mutex mutex;
  // Set once and never cleared. Jobs test it before they touch the display, which tear_down
  // closes.
  bool ended = false;
  // Empty while the bus answers; otherwise the words shown to the user, and also the answer of
  // call() when the bus was never reached.
  std::optional<std::string> problem;
  // Filled by open_app and emptied by reap_started; without the reaping an app that ended would
  // stay a zombie for as long as this process lives.
  std::vector<pid_t> started;  // apps we started, reaped as they end

  std::expected<void, std::string> start_up();
  void tear_down();

  void release(AtspiAccessible* object) { access_thread().release(object); }
  void set_problem(std::optional<std::string> text) {
    std::lock_guard lock(mutex);
    problem = std::move(text);
  }
  void check_access();
  void reap_started();

  // Posts body to the thread and waits for its answer with the caller's stop
  // token; a job whose caller stopped before it started never runs.
  template <typename T>
  std::expected<T, std::string> call(std::stop_token stop, std::move_only_function<std::expected<T, std::string>()> body);

  // Bus reads, on the thread.
  struct FoundApp {
    ObjectRef app;
    std::string name;
    std::int32_t pid = 0;
    // The app's name on the bus; title_of joins it with a frame's path to tell windows apart.
    std::string bus_name;
    std::vector<ObjectRef> frames;  // showing frames, the active one first
    // True exactly when an active frame was found, which then is frames.front(); code that has
    // seen front may use that element without testing for an empty list.
    bool front = false;
  };
  std::expected<std::vector<FoundApp>, std::string> apps_on_bus();
  std::expected<FoundApp, std::string> find_app(const AppPick& pick);
  std::expected<ObjectRef, std::string> front_frame(const FoundApp& app);
  // Finds the app and its front frame and answers body(app, frame).
  template <typename T, typename Body>
  std::expected<T, std::string> on_front_frame(const AppPick& pick, Body&& body) {
    // Finding and using the frame happen within one job, with found and frame holding their
    // references until body returns. A body that keeps an object longer must take a reference of
    // its own, as read_frame does for its nodes.
    auto found = find_app(pick);
    if (!found) return std::unexpected(found.error());
    auto frame = front_frame(*found);
    if (!frame) return std::unexpected(frame.error());
    return body(*found, frame->get());
  }
  // The frame's place on the screen, or why there is none.
  std::expected<ScreenRect, std::string> window_extents(const FoundApp& app, AtspiAccessible* frame) {
    auto where = extents(frame);
    if (!where) return std::unexpected(app.name + "'s window does not say where it is");
    return *where;
  }
  // Takes the shared pointer besides this, because each node it returns keeps the session's state
  // alive.
  std::expected<WindowRead, std::string> read_frame(const std::shared_ptr<Loop>& self, const FoundApp& app,
                                                    AtspiAccessible* frame);
  WindowTitle title_of(const FoundApp& app, AtspiAccessible* frame);
  std::optional<ScreenRect> extents(AtspiAccessible* object);
  std::optional<Window> x_window_of(const FoundApp& app, AtspiAccessible* frame);
  std::expected<void, std::string> press_chords(const std::vector<KeyChord>& chords);
  void pointer_click(double x, double y, PointerClick click);
  // Handles what is already waiting without blocking, so that libatspi has taken in the latest bus
  // messages before the tree is read.
  void drain_events() {
    while (g_main_context_iteration(context, FALSE)) {
    }
  }
};

// A handle to one element that callers may keep and drop on any thread. It takes over the
// reference it is given and passes it to the access thread at the end, since unreferencing is
// libatspi work. That path uses the process-wide thread, not the session, so it also works after
// the session has closed.
class AccessibleNode {
 public:
  AccessibleNode(std::shared_ptr<DesktopAccess::Loop> loop, AtspiAccessible* object)
      : loop_(std::move(loop)), object_(object) {}
  ~AccessibleNode() { loop_->release(object_); }
  AccessibleNode(const AccessibleNode&) = delete;
  AccessibleNode& operator=(const AccessibleNode&) = delete;
  AtspiAccessible* object() const { return object_; }
  // Serves as the session's identity: as the node keeps its Loop alive, that address cannot be
  // taken by a later session while the node exists.
  const DesktopAccess::Loop* loop() const { return loop_.get(); }

 private:
  std::shared_ptr<DesktopAccess::Loop> loop_;
  AtspiAccessible* object_;
};

// Turns work for the access thread into a blocking call: the body travels in a Job, its result
// comes back through a OneShot, and the caller waits for that or for its stop token. A caller that
// stops returns at once while a body already begun runs on, so bodies hold copies of their
// arguments, never references into the caller's frame.
template <typename T>
std::expected<T, std::string> DesktopAccess::Loop::call(
    std::stop_token stop, std::move_only_function<std::expected<T, std::string>()> body) {
  using Answer = std::expected<T, std::string>;
  struct Job {
    Loop* loop;
    std::stop_token stop;
    std::move_only_function<Answer()> body;
    SetOnDrop<Answer> done;
  };
  auto done = std::make_shared<OneShot<Answer>>();
  Job job{this, stop, std::move(body),
          SetOnDrop<Answer>(done, std::unexpected(std::string("the desktop access thread has ended")))};
  // Dropped unrun (the thread ended, or the caller stopped first), the job
  // answers "ended" through its SetOnDrop.
  (void)access_thread().post([job = std::move(job)]() mutable {
    // Tested on the access thread right before the body, so a stop that came while the job was
    // queued means that no key or click is sent. Returning without an answer leaves it to
    // SetOnDrop.
    if (job.stop.stop_requested() || job.loop->ended) return;
    // Also turns away jobs that need nothing but X, such as a click at a point: without the bus a
    // session refuses them with the stored problem.
    if (!job.loop->bus_reached) {
      (*job.done).set(std::unexpected(job.loop->problem.value_or("the accessibility bus is not running")));
    } else {
      (*job.done).set(job.body());
    }
  });
  // Empty only when the caller's own stop came first; an ended thread gives an answer with an
  // error instead.
  auto answer = done->wait(stop);
  if (!answer) return std::unexpected(std::string("stopped before the app answered"));
  return std::move(*answer);
}

std::expected<void, std::string> DesktopAccess::Loop::start_up() {
  // A null name makes Xlib take the display from the DISPLAY variable.
  display = XOpenDisplay(options.display.empty() ? nullptr : options.display.c_str());
  if (!display) {
    return std::unexpected("no X display to reach the apps on" +
                           (options.display.empty() ? std::string(" (DISPLAY is not set or refuses us)")
                                                    : " " + options.display));
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    // Cleared after closing, so that no later step closes the same display again.
    display = nullptr;
    return std::unexpected(std::string("the X server has no XTest extension, so keys and clicks cannot be sent"));
  }
  g_our_display = display;
  // The comparison matters from the second open on: XSetErrorHandler then returns on_x_error
  // itself, and keeping that as the previous handler would make it call itself without end for
  // another display's error.
  if (XErrorHandler previous = XSetErrorHandler(on_x_error); previous != on_x_error) g_previous_handler = previous;

  auto& library = access_thread();
  if (!library.library_started) {
    // Set before the attempt, so a failed start is not tried again either; later sessions take
    // over bus_reached as it is.
    library.library_started = true;
    const int init = atspi_init();
    // atspi_init returns 0 when it started and 1 when it had been started before; greater values
    // are errors. A good start can still leave no bus connection, hence the second test.
    library.bus_reached = init <= 1 && atspi_get_a11y_bus() != nullptr;
    if (library.bus_reached) atspi_set_main_context(context);
  }
  bus_reached = library.bus_reached;
  // A missing bus does not fail the open: the session exists and access_problem() can say why its
  // calls are refused.
  if (!bus_reached) {
    set_problem("the accessibility bus is not running");
  } else {
    // Set at each open although the library starts once, because each session brings its own
    // options.
    atspi_set_timeout(static_cast<gint>(options.call_timeout.count()),
                      static_cast<gint>(options.startup_timeout.count()));
    check_access();
  }

  // The timer belongs to the access thread's context, so its callback runs there, between jobs and
  // never beside them. It holds the Loop as a plain pointer, which is why tear_down destroys it
  // before the Loop can go.
  tick = g_timeout_source_new(static_cast<guint>(options.access_check_every.count()));
  g_source_set_callback(
      tick,
      [](gpointer data) -> gboolean {
        auto* loop = static_cast<Loop*>(data);
        if (loop->bus_reached) loop->check_access();
        loop->reap_started();
        // Keeps the timer going; G_SOURCE_REMOVE would end the checks after the first.
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(tick, context);
  return {};
}

// Closes the session but not the library. ended comes first, so that jobs still in the queue find
// it set and leave the closed display alone.
void DesktopAccess::Loop::tear_down() {
  // Jobs queued after this answer "ended" through their SetOnDrop.
  {
    std::lock_guard lock(mutex);
    ended = true;
  }
  if (tick) {
    // Destroying takes the timer out of the context; the unref gives back our own reference from
    // g_timeout_source_new, which the attach did not take over.
    g_source_destroy(tick);
    g_source_unref(tick);
    tick = nullptr;
  }
  g_our_display = nullptr;
  if (display) XCloseDisplay(display);
  display = nullptr;
  // A last look without waiting: apps still running are left to run on.
  reap_started();
}

// Finds out whether accessibility works by sending the registry a Ping and waiting for the reply,
// at most call_timeout. The result replaces the stored problem either way, so a bus that comes
// back clears an earlier message at the next tick.
void DesktopAccess::Loop::check_access() {
  DBusConnection* bus = atspi_get_a11y_bus();
  if (!bus) {
    set_problem("the accessibility bus is not running");
    return;
  }
  DBusMessage* ping = dbus_message_new_method_call("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                                   "org.freedesktop.DBus.Peer", "Ping");
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(
      bus, ping, static_cast<int>(options.call_timeout.count()), &error);
  dbus_message_unref(ping);
  if (reply) {
    dbus_message_unref(reply);
    set_problem(std::nullopt);
  } else {
    set_problem("the accessibility bus does not answer: " +
                std::string(error.message ? error.message : "no reason given"));
  }
  dbus_error_free(&error);
}

void DesktopAccess::Loop::reap_started() {
  std::lock_guard lock(mutex);
  // waitpid with WNOHANG gives 0 while the app runs, which keeps it listed. The process id (reaped
  // just now) and -1 (no such child any more) both drop the entry.
  std::erase_if(started, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

// Walks two levels of the tree, the apps below the desktop and the frames below each app. Apps may
// quit during the walk, so an error on one app skips it or cuts its frames short, while an error
// on the desktop fails the whole read. An app without a showing window stays in the list with no
// frames.
std::expected<std::vector<DesktopAccess::Loop::FoundApp>, std::string> DesktopAccess::Loop::apps_on_bus() {
  drain_events();
  ObjectRef desktop(atspi_get_desktop(0));
  if (!desktop) return std::unexpected(std::string("the accessibility bus is not running"));
  ErrorSlot error;
  const gint count = atspi_accessible_get_child_count(desktop.get(), error.out());
  if (error) return std::unexpected("the accessibility bus does not answer: " + error.text());
  std::vector<FoundApp> apps;
  for (gint i = 0; i < count; ++i) {
    ObjectRef app(atspi_accessible_get_child_at_index(desktop.get(), i, error.out()));
    if (!app || error) continue;  // an app that just went
    FoundApp found;
    found.name = GText(atspi_accessible_get_name(app.get(), error.out())).str();
    if (error) continue;
    // An error here is not tested: the app stays listed, and x_window_of will hardly match a
    // window to it.
    found.pid = static_cast<std::int32_t>(atspi_accessible_get_process_id(app.get(), error.out()));
    // parent is the base object embedded in AtspiAccessible, after GObject's custom, not the
    // parent in the tree.
    if (app.get()->parent.app && app.get()->parent.app->bus_name) found.bus_name = app.get()->parent.app->bus_name;
    const gint frames = atspi_accessible_get_child_count(app.get(), error.out());
    // Stops at the first frame that does not answer and keeps those found before it.
    for (gint f = 0; !error && f < frames; ++f) {
      ObjectRef frame(atspi_accessible_get_child_at_index(app.get(), f, error.out()));
      if (!frame || error) break;
      StateSet states(atspi_accessible_get_state_set(frame.get()));
      if (!states.has(ATSPI_STATE_SHOWING) && !states.has(ATSPI_STATE_ACTIVE)) continue;
      // The first active frame goes to the front, the others keep their order: with A showing, B
      // active and C showing, the list becomes B, A, C.
      if (states.has(ATSPI_STATE_ACTIVE) && !found.front) {
        found.front = true;
        found.frames.insert(found.frames.begin(), std::move(frame));
      } else {
        found.frames.push_back(std::move(frame));
      }
    }
    found.app = std::move(app);
    apps.push_back(std::move(found));
  }
  return apps;
}

// The pick is tried on app names alone. Among several matches the first wins, unless a later one
// is in front and the chosen one is not.
std::expected<DesktopAccess::Loop::FoundApp, std::string> DesktopAccess::Loop::find_app(const AppPick& pick) {
  auto apps = apps_on_bus();
  if (!apps) return std::unexpected(apps.error());
  FoundApp* chosen = nullptr;
  for (auto& app : *apps) {
    if (!pick(app.name)) continue;
    if (!chosen || (app.front && !chosen->front)) chosen = &app;
  }
  if (!chosen) return std::unexpected(std::string(kNoMatchingApp));
  return std::move(*chosen);
}

std::expected<ObjectRef, std::string> DesktopAccess::Loop::front_frame(const FoundApp& app) {
  if (app.frames.empty()) return std::unexpected(app.name + " has no window open");
  // Without an active frame this is the first showing one, so an app behind others can still be
  // read. The copy adds a reference.
  return app.frames.front();
}

WindowTitle DesktopAccess::Loop::title_of(const FoundApp& app, AtspiAccessible* frame) {
  ErrorSlot error;
  WindowTitle title;
  title.app = app.name;
  title.window = GText(atspi_accessible_get_name(frame, error.out())).str();
  // Bus name and object path together name one object on the bus, so two windows with the same
  // title still differ; press_key_in_window compares this text.
  title.window_identifier = app.bus_name + (frame->parent.path ? frame->parent.path : "");
  return title;
}

// Gives a screen rectangle, or nothing when the object has no place or does not answer.
std::optional<ScreenRect> DesktopAccess::Loop::extents(AtspiAccessible* object) {
  if (!is_component(object)) return std::nullopt;
  ErrorSlot error;
  AtspiRect* rect = atspi_component_get_extents(ATSPI_COMPONENT(object), ATSPI_COORD_TYPE_SCREEN, error.out());
  if (!rect || error) {
    if (rect) g_free(rect);
    return std::nullopt;
  }
  ScreenRect out{static_cast<double>(rect->x), static_cast<double>(rect->y), static_cast<double>(rect->width),
                 static_cast<double>(rect->height)};
  g_free(rect);
  // All four must hold: (-1, -1, -1, -1) is dropped, while (0, 0, 0, 0) is passed on, so a caller
  // that needs an area tests the size itself, as click_node does.
  if (out.w <= 0 && out.h <= 0 && out.x < 0 && out.y < 0) return std::nullopt;  // "no extents" as GTK says it
  return out;
}

// Walks the window once and gathers two things: the plain text lines of labels, and a ReadNode for
// each object whose role has a name. It stops early at a node or time limit and then returns what
// it has with cut_short set; only a frame that does not answer is an error.
std::expected<WindowRead, std::string> DesktopAccess::Loop::read_frame(const std::shared_ptr<Loop>& self,
                                                                       const FoundApp& app, AtspiAccessible* frame) {
  WindowRead read;
  read.title = title_of(app, frame);
  const auto deadline = std::chrono::steady_clock::now() + options.max_walk_time;
  std::size_t visited = 0;
  // An explicit stack, children pushed in reverse, so the list keeps the
  // tree's depth-first order however deep the window is.
  std::vector<ObjectRef> stack;
  ErrorSlot error;
  const gint top = atspi_accessible_get_child_count(frame, error.out());
  if (error) return std::unexpected(app.name + " did not answer: " + error.text());
  // Pushed last to first, so the first child lies on top of the stack and is read first. A child
  // that fails is left out, not the rest.
  for (gint i = top - 1; i >= 0; --i) {
    ObjectRef child(atspi_accessible_get_child_at_index(frame, i, error.out()));
    if (child && !error) stack.push_back(std::move(child));
  }
  std::vector<std::string> lines;
  while (!stack.empty()) {
    // Counts objects taken from the stack, hidden ones too: with max_nodes 3 the fourth ends the
    // walk.
    if (++visited > options.max_nodes || std::chrono::steady_clock::now() >= deadline) {
      read.cut_short = true;
      break;
    }
    ObjectRef object = std::move(stack.back());
    stack.pop_back();
    AtspiAccessible* node = object.get();
    StateSet states(atspi_accessible_get_state_set(node));
    // What is not on screen (a closed menu, a hidden page) is not read.
    if (!states.has(ATSPI_STATE_SHOWING)) continue;
    const AtspiRole role = atspi_accessible_get_role(node, error.out());
    if (error) continue;  // gone while we read
    const bool editable = states.has(ATSPI_STATE_EDITABLE);
    const std::string role_name =
        accessible_role_name(static_cast<int>(role), editable, states.has(ATSPI_STATE_MULTI_LINE));
    std::string name = GText(atspi_accessible_get_name(node, error.out())).str();
    std::optional<std::string> text_content;
    // Text is fetched once here for both uses below. A password field's content is never asked
    // for.
    if (is_text(node) && role != ATSPI_ROLE_PASSWORD_TEXT) {
      const gint characters = atspi_text_get_character_count(ATSPI_TEXT(node), error.out());
      if (!error && characters > 0) {
        text_content = GText(atspi_text_get_text(ATSPI_TEXT(node), 0, characters, error.out())).str();
        if (error) text_content.reset();
      }
    }
    if (is_text_role(role) && !editable) {
      // The name wins over the content, so a label that has both appears once in the text.
      const std::string line = !name.empty() ? name : text_content.value_or("");
      if (!line.empty()) lines.push_back(line);
    }
    // An empty role name leaves the object itself out of the list, but its children are still
    // walked below.
    if (!role_name.empty()) {
      ReadNode entry;
      entry.role = role_name;
      entry.name = std::move(name);
      // An editable field has a value even when it is empty, which tells it from an element that
      // has no value at all.
      if (editable && role != ATSPI_ROLE_PASSWORD_TEXT) {
        entry.value = text_content.value_or("");
      } else if (is_value(node)) {
        const gdouble number = atspi_value_get_current_value(ATSPI_VALUE(node), error.out());
        if (!error) {
          char buffer[64];
          // %g drops needless zeros and keeps six digits: 50.0 becomes "50", 0.5 stays "0.5", and
          // 1234567 becomes "1.23457e+06".
          std::snprintf(buffer, sizeof buffer, "%g", number);
          entry.value = buffer;
        }
      }
      entry.disabled = !states.has(ATSPI_STATE_ENABLED);
      // A checked box and a selected row both end up as selected.
      entry.selected = states.has(ATSPI_STATE_SELECTED) || states.has(ATSPI_STATE_CHECKED);
      entry.focused = states.has(ATSPI_STATE_FOCUSED);
      // The test of error comes after the read within the same condition, so it speaks of this
      // read and not of an earlier one.
      if (std::string id = GText(atspi_accessible_get_accessible_id(node, error.out())).str(); !error && !id.empty()) {
        entry.identifier = std::move(id);
      }
      if (std::string about = GText(atspi_accessible_get_description(node, error.out())).str();
          !error && !about.empty()) {
        entry.description = std::move(about);
      }
      entry.frame = extents(node);
      // The node needs a reference of its own, because object drops its one at the end of this
      // round.
      entry.node = std::make_shared<AccessibleNode>(self, static_cast<AtspiAccessible*>(g_object_ref(node)));
      read.nodes.push_back(std::move(entry));
    }
    const gint children = atspi_accessible_get_child_count(node, error.out());
    // Moves on to the next object; this one's entry stays in the list although its children are
    // unknown.
    if (error) continue;
    for (gint i = children - 1; i >= 0; --i) {
      ObjectRef child(atspi_accessible_get_child_at_index(node, i, error.out()));
      if (child && !error) stack.push_back(std::move(child));
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) read.text += '\n';
    read.text += lines[i];
  }
  return read;
}

// Finds the X window that belongs to a frame, as the bus does not name it. Each viewable child of
// the root is scored: 4 for the app's process id, 2 for the same title, 1 for the same size. The
// id is a must; of two windows of one app, one with the right title (6) beats one with just the
// right size (5).
std::optional<Window> DesktopAccess::Loop::x_window_of(const FoundApp& app, AtspiAccessible* frame) {
  const std::string title = title_of(app, frame).window;
  const auto where = extents(frame);
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  std::optional<Window> best;
  int best_score = 0;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    // A window that closed since the query fails here and is passed over; on_x_error has swallowed
    // its error.
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    int score = 0;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data) {
      // Xlib hands out 32-bit property values as an array of unsigned long, even where long has 64
      // bits, hence the cast before narrowing.
      if (items == 1 && format == 32 && static_cast<std::int32_t>(*reinterpret_cast<unsigned long*>(data)) == app.pid) {
        score += 4;
      }
      XFree(data);
    }
    if (score == 0) continue;
    XTextProperty name{};
    if (XGetWMName(display, children[i], &name) && name.value) {
      if (std::string(reinterpret_cast<const char*>(name.value), name.nitems) == title) score += 2;
      XFree(name.value);
    }
    if (where && std::lround(where->w) == attributes.width && std::lround(where->h) == attributes.height) ++score;
    // Strictly greater, so of two equal scores the first window stays, which is the lower one, as
    // XQueryTree lists from bottom to top.
    if (score > best_score) {
      best_score = score;
      best = children[i];
    }
  }
  if (children) XFree(children);
  return best;
}

// Sends the chords one by one through XTest to whatever has the keyboard focus. Each chord is
// fully looked up before its first event, so an unknown key leaves no modifier held down; chords
// before it have already been sent.
std::expected<void, std::string> DesktopAccess::Loop::press_chords(const std::vector<KeyChord>& chords) {
  for (const auto& chord : chords) {
    const KeySym key = XStringToKeysym(chord.key.c_str());
    if (key == NoSymbol) return std::unexpected("\"" + chord.key + "\" is not a key this keyboard knows");
    const KeyCode code = XKeysymToKeycode(display, key);
    if (code == 0) return std::unexpected("this keyboard has no \"" + chord.key + "\" key");
    std::vector<KeyCode> modifiers;
    for (const auto& modifier : chord.modifiers) {
      const KeyCode m = XKeysymToKeycode(display, XStringToKeysym(modifier.c_str()));
      // A modifier name that X does not know also ends here, because NoSymbol has no key code.
      if (m == 0) return std::unexpected("this keyboard has no " + modifier + " key");
      modifiers.push_back(m);
    }
    // A symbol on the shifted level of its key ("?", "A") needs Shift held.
    if (XkbKeycodeToKeysym(display, code, 0, 0) != key && XkbKeycodeToKeysym(display, code, 0, 1) == key) {
      // On a US layout "?" shares its key with "/": level 0 gives "/", level 1 gives "?", so Shift
      // is added, unless the chord already names it.
      const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
      if (std::ranges::find(modifiers, shift) == modifiers.end()) modifiers.push_back(shift);
    }
    for (KeyCode m : modifiers) XTestFakeKeyEvent(display, m, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    // Let go in reverse order, as a hand would, with the first modifier pressed released last.
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) XTestFakeKeyEvent(display, *m, False, CurrentTime);
    // Waits until the server has taken in this chord before the next one is looked up and sent.
    XSync(display, False);
  }
  return {};
}

// The pointer really moves and stays at the new place. Screen -1 means the one the pointer is on;
// buttons 1 and 3 are the primary and secondary one, and a double click is two press and release
// pairs without a pause.
void DesktopAccess::Loop::pointer_click(double x, double y, PointerClick click) {
  XTestFakeMotionEvent(display, -1, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), CurrentTime);
  const unsigned button = click == PointerClick::secondary ? 3 : 1;
  const int times = click == PointerClick::twice ? 2 : 1;
  for (int i = 0; i < times; ++i) {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
  }
  XSync(display, False);
}

// --- the public operations ---------------------------------------------------

DesktopAccess::DesktopAccess(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}

DesktopAccess::~DesktopAccess() {
  // The display and the tick end on the access thread, which goes on for the
  // next open; once the thread itself has ended nothing else uses them.
  auto done = std::make_shared<Completion>();
  // The job holds the Loop and the destructor waits for it, so the display is closed by the time
  // this returns.
  if (access_thread().post([loop = loop_, done] {
        loop->tear_down();
        done->set();
      })) {
    (void)done->wait(std::stop_token{});
  } else {
    loop_->tear_down();
  }
}

// Gives back the session that is already open, if there is one, and otherwise starts one on the
// access thread. The lock is held to the end, so two callers cannot both start one. With a session
// open, the options passed here have no effect.
std::expected<std::shared_ptr<DesktopAccess>, std::string> DesktopAccess::open(DesktopAccessOptions options) {
  std::lock_guard lock(g_open_mutex);
  if (auto current = g_current.lock()) return current;
  auto& library = access_thread();
  auto loop = std::make_shared<Loop>(std::move(options));
  loop->context = library.context();
  auto ready = std::make_shared<OneShot<std::expected<void, std::string>>>();
  const bool posted = library.post([loop, ready] {
    auto started = loop->start_up();
    if (!started) {
      // The failed start closed its display; marking the Loop as ended keeps it from being used.
      std::lock_guard lock(loop->mutex);
      loop->ended = true;
    }
    ready->set(std::move(started));
  });
  if (!posted) return std::unexpected(std::string("the desktop access thread has ended"));
  // The token can never be stopped, so this waits as long as the start takes.
  auto started = ready->wait(std::stop_token{});
  if (!started || !*started) {
    return std::unexpected(started ? started->error() : std::string("the desktop access thread did not start"));
  }
  std::shared_ptr<DesktopAccess> access(new DesktopAccess(loop));
  g_current = access;
  return access;
}

// Tells what the latest check found, without asking the bus, so it returns at once and may be up
// to one tick old.
std::optional<std::string> DesktopAccess::access_problem() const {
  std::lock_guard lock(loop_->mutex);
  return loop_->problem;
}

void DesktopAccess::request_access() {
  // The session's accessibility switch; nothing waits for the answer.
  auto asked = loop_->call<bool>(std::stop_token{}, [loop = loop_.get()]() -> std::expected<bool, std::string> {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* session = dbus_bus_get(DBUS_BUS_SESSION, &error);
    if (!session) {
      dbus_error_free(&error);
      return std::unexpected(std::string("no session bus"));
    }
    DBusMessage* set =
        dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set");
    // libdbus takes the address of each value, for a string the address of its pointer, so the
    // values need variables of their own.
    const char* interface = "org.a11y.Status";
    const char* property = "IsEnabled";
    dbus_bool_t on = TRUE;
    DBusMessageIter args, variant;
    dbus_message_iter_init_append(set, &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &interface);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &property);
    // Properties.Set takes an interface, a property and a variant; "b" says that the variant holds
    // a boolean.
    dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, "b", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &on);
    dbus_message_iter_close_container(&args, &variant);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(
        session, set, static_cast<int>(loop->options.call_timeout.count()), &error);
    dbus_message_unref(set);
    const bool answered = reply != nullptr;
    if (reply) dbus_message_unref(reply);
    dbus_error_free(&error);
    // dbus_bus_get returns a connection shared within the process, so it is unreferenced and not
    // closed.
    dbus_connection_unref(session);
    // Checks at once, so that access_problem() need not wait for the next tick to show a change.
    loop->check_access();
    return answered;
  });
  (void)asked;
}

std::expected<std::vector<DesktopApp>, std::string> DesktopAccess::apps(std::stop_token stop) {
  return loop_->call<std::vector<DesktopApp>>(
      stop, [loop = loop_.get()]() -> std::expected<std::vector<DesktopApp>, std::string> {
        auto apps = loop->apps_on_bus();
        if (!apps) return std::unexpected(apps.error());
        std::vector<DesktopApp> out;
        // Copies plain values out, so that no library object leaves the access thread.
        for (const auto& app : *apps) out.push_back(DesktopApp{app.name, app.pid, app.front});
        return out;
      });
}

std::expected<WindowTitle, std::string> DesktopAccess::front_window(std::stop_token stop, AppPick app) {
  return loop_->call<WindowTitle>(stop, [loop = loop_.get(), app]() {
    return loop->on_front_frame<WindowTitle>(
        app, [&](const Loop::FoundApp& found, AtspiAccessible* frame) { return loop->title_of(found, frame); });
  });
}

std::expected<WindowRead, std::string> DesktopAccess::read_window(std::stop_token stop, AppPick app) {
  // Captures the shared pointer, not the plain one, since read_frame passes it on to the nodes.
  return loop_->call<WindowRead>(stop, [loop = loop_, app]() {
    return loop->on_front_frame<WindowRead>(app, [&](const Loop::FoundApp& found, AtspiAccessible* frame) {
      return loop->read_frame(loop, found, frame);
    });
  });
}

// Reads each frame of the app in one job, the active one first. The node and time limits start
// afresh for each window; one window that does not answer fails the whole call, while an app
// without windows gives an empty list, not an error as in read_window.
std::expected<std::vector<WindowRead>, std::string> DesktopAccess::read_windows(std::stop_token stop, AppPick app) {
  return loop_->call<std::vector<WindowRead>>(
      stop, [loop = loop_, app]() -> std::expected<std::vector<WindowRead>, std::string> {
        auto found = loop->find_app(app);
        if (!found) return std::unexpected(found.error());
        std::vector<WindowRead> reads;
        for (const auto& frame : found->frames) {
          auto read = loop->read_frame(loop, *found, frame.get());
          if (!read) return std::unexpected(read.error());
          reads.push_back(std::move(*read));
        }
        return reads;
      });
}

std::expected<ScreenRect, std::string> DesktopAccess::window_frame(std::stop_token stop, AppPick app) {
  return loop_->call<ScreenRect>(stop, [loop = loop_.get(), app]() {
    return loop->on_front_frame<ScreenRect>(app, [&](const Loop::FoundApp& found, AtspiAccessible* frame) {
      return loop->window_extents(found, frame);
    });
  });
}

// Works in two phases: one job raises the app's window or starts the program, then short jobs ask
// until the app is in front or open_wait has passed. The flag from the first phase does nothing
// but choose the message for a timeout.
std::expected<void, std::string> DesktopAccess::open_app(std::stop_token stop, AppPick app, std::string_view program) {
  // Raise, or start: one job, so two opens never start the app twice.
  auto raised = loop_->call<bool>(stop, [loop = loop_.get(), app, program = std::string(program)]()
                                            -> std::expected<bool, std::string> {
    auto found = loop->find_app(app);
    if (!found) {
      // The name is going to be run as a program, so anything but a bare name is refused before it
      // is looked up.
      if (!is_bare_program(program)) return std::unexpected("no open app is called \"" + program + "\"");
      const auto path = find_program(program);
      if (!path) return std::unexpected("no open app is called \"" + program + "\", and no program of that name is installed");
      Command command;
      command.program = program;
      command.stdout_mode = Stdio::null;
      command.stderr_mode = Stdio::null;
      // The app belongs to the user from here on and must not end together with this process.
      command.die_with_parent = false;
      auto child = spawn_piped(command, *path);
      if (!child) return std::unexpected(program + " could not start: " + child.error().full_text());
      std::lock_guard lock(loop->mutex);
      // Listed so that the tick can reap it when it ends.
      loop->started.push_back(child->pid);
      return false;
    }
    auto frame = loop->front_frame(*found);
    if (!frame) return std::unexpected(frame.error());
    auto window = loop->x_window_of(*found, frame->get());
    if (!window) return std::unexpected(found->name + "'s window is not on this display");
    XRaiseWindow(loop->display, *window);
    XSetInputFocus(loop->display, *window, RevertToParent, CurrentTime);
    XSync(loop->display, False);
    return true;
  });
  if (!raised) return std::unexpected(raised.error());
  // Wait until the app owns the active frame, as the person would see it.
  const auto deadline = std::chrono::steady_clock::now() + loop_->options.open_wait;
  // Each question is a job of its own, so other callers' jobs get their turn during the wait. The
  // deadline is tested after the answer, so at least one look is taken.
  while (true) {
    auto front = loop_->call<bool>(stop, [loop = loop_.get(), app]() -> std::expected<bool, std::string> {
      auto found = loop->find_app(app);
      // An app not found yet counts as not in front, as one that has just started takes a while to
      // appear on the bus.
      return found && found->front;
    });
    if (!front) return std::unexpected(front.error());
    if (*front) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::string(*raised ? "the app's window did not come to the front"
                                                 : "the app started but showed no window in time"));
    }
    if (!sleep_for(std::chrono::milliseconds(100), stop)) return std::unexpected(std::string("stopped before the app answered"));
  }
}

std::expected<void, std::string> DesktopAccess::press_keys(std::stop_token stop, std::string_view keys) {
  // Parsed on the caller's thread, so a text that cannot be read is refused before a job is queued
  // or a key is sent.
  auto chords = parse_key_text(keys);
  if (!chords) return std::unexpected(chords.error());
  return loop_->call<void>(stop, [loop = loop_.get(), chords = std::move(*chords)]() {
    return loop->press_chords(chords);
  });
}

// Presses the key just when the named window is the active one. The test and the key press are in
// one job, which leaves little time for another window to come to the front in between.
std::expected<void, std::string> DesktopAccess::press_key_in_window(std::stop_token stop, std::string_view key,
                                                                    std::string_view window_identifier) {
  auto chords = parse_key_text(key);
  if (!chords) return std::unexpected(chords.error());
  return loop_->call<void>(stop, [loop = loop_.get(), chords = std::move(*chords),
                                  wanted = std::string(window_identifier)]() -> std::expected<void, std::string> {
    auto apps = loop->apps_on_bus();
    if (!apps) return std::unexpected(apps.error());
    for (const auto& app : *apps) {
      // Past this line frames is not empty, so front() below is valid.
      if (!app.front) continue;
      if (loop->title_of(app, app.frames.front().get()).window_identifier != wanted) continue;
      return loop->press_chords(chords);
    }
    return std::unexpected(std::string("that window is no longer in front, so no key was pressed"));
  });
}

// Asks the X screen saver extension how long there has been no input. An error or a timeout gives
// no value, and the call is bounded by call_timeout instead of a caller's token.
std::optional<std::chrono::milliseconds> DesktopAccess::idle_time() {
  std::stop_source bound;
  // The server answers at once; a wedged thread is not waited for.
  std::jthread timer([&bound, limit = loop_->options.call_timeout](std::stop_token ended) {
    if (sleep_for(limit, ended)) bound.request_stop();
  });
  auto idle = loop_->call<std::chrono::milliseconds>(
      bound.get_token(), [loop = loop_.get()]() -> std::expected<std::chrono::milliseconds, std::string> {
        int event_base = 0, error_base = 0;
        if (!XScreenSaverQueryExtension(loop->display, &event_base, &error_base)) {
          return std::unexpected(std::string("no idle time"));
        }
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        if (!info) return std::unexpected(std::string("no idle time"));
        const Status got = XScreenSaverQueryInfo(loop->display, DefaultRootWindow(loop->display), info);
        // Copied out before the info is freed; the status is tested after that, so the info is
        // freed on failure too.
        const auto idle = std::chrono::milliseconds(info->idle);
        XFree(info);
        if (!got) return std::unexpected(std::string("no idle time"));
        return idle;
      });
  // Ends the timer's sleep early; otherwise its join would hold up a quick answer for the whole
  // call_timeout.
  timer.request_stop();
  if (!idle) return std::nullopt;
  return *idle;
}

// One walk with three endings: an empty path lists the menu bar, a path that ends on a submenu
// lists its entries, and a path that ends on a plain item triggers it. For {"File", "New"} the
// first step goes into File and the second triggers New.
std::expected<MenuAnswer, std::string> DesktopAccess::menu(std::stop_token stop, AppPick app,
                                                           const std::vector<std::string>& path) {
  return loop_->call<MenuAnswer>(stop, [loop = loop_.get(), app, path]() -> std::expected<MenuAnswer, std::string> {
    return loop->on_front_frame<MenuAnswer>(
        app, [&](const Loop::FoundApp& found, AtspiAccessible* frame) -> std::expected<MenuAnswer, std::string> {
      ErrorSlot error;
      // The menu bar: the first one of the window, breadth first.
      ObjectRef bar;
      // ObjectRef adopts a reference and frame is borrowed, so one is added here.
      std::vector<ObjectRef> queue{ObjectRef(g_object_ref(frame))};
      for (std::size_t at = 0; at < queue.size() && at < loop->options.max_nodes && !bar; ++at) {
        // The plain pointer stays valid when push_back below moves the queue's elements, as the
        // object itself stays where it is.
        AtspiAccessible* node = queue[at].get();
        const gint n = atspi_accessible_get_child_count(node, error.out());
        for (gint i = 0; !error && i < n; ++i) {
          ObjectRef child(atspi_accessible_get_child_at_index(node, i, error.out()));
          if (!child || error) break;
          if (atspi_accessible_get_role(child.get(), nullptr) == ATSPI_ROLE_MENU_BAR) {
            bar = std::move(child);
            break;
          }
          queue.push_back(std::move(child));
        }
      }
      if (!bar) return std::unexpected(found.name + "'s window has no menu bar");
      // Pairs each entry with its object, so that the step below can match by name and then act on
      // the same object. Separators are left out, and a child that fails ends the list with what
      // was read so far.
      auto items_of = [&](AtspiAccessible* menu) {
        std::vector<std::pair<ObjectRef, MenuEntry>> items;
        const gint n = atspi_accessible_get_child_count(menu, error.out());
        for (gint i = 0; !error && i < n; ++i) {
          ObjectRef child(atspi_accessible_get_child_at_index(menu, i, error.out()));
          if (!child || error) break;
          const AtspiRole role = atspi_accessible_get_role(child.get(), nullptr);
          if (role == ATSPI_ROLE_SEPARATOR) continue;
          MenuEntry entry;
          entry.name = GText(atspi_accessible_get_name(child.get(), nullptr)).str();
          StateSet states(atspi_accessible_get_state_set(child.get()));
          entry.disabled = !states.has(ATSPI_STATE_ENABLED);
          entry.submenu = role == ATSPI_ROLE_MENU;
          if (is_action(child.get())) {
            // "mnemonic;path of mnemonics;accelerator"; the accelerator is the shortcut.
            const std::string binding = GText(atspi_action_get_key_binding(ATSPI_ACTION(child.get()), 0, nullptr)).str();
            // From "n;<Alt>f:n;<Control>n" the part after the last ';' is "<Control>n"; a binding
            // without any ';' is treated as having no shortcut.
            const std::size_t last = binding.rfind(';');
            entry.keys = shortcut_from_binding(last == std::string::npos ? std::string_view{}
                                                                        : std::string_view(binding).substr(last + 1));
          }
          items.emplace_back(std::move(child), std::move(entry));
        }
        return items;
      };
      ObjectRef at = bar;
      for (std::size_t step = 0; step < path.size(); ++step) {
        auto items = items_of(at.get());
        // Both sides are trimmed and lowered, so " save as" finds "Save As".
        const std::string wanted = trimmed_lower(path[step]);
        auto hit = std::ranges::find_if(items, [&](const auto& item) { return trimmed_lower(item.second.name) == wanted; });
        if (hit == items.end()) {
          return std::unexpected("no menu item \"" + path[step] + "\" in " +
                                 (step == 0 ? found.name + "'s menu bar" : "the menu " + path[step - 1]));
        }
        if (hit->second.disabled) return std::unexpected("the menu item \"" + hit->second.name + "\" is not available");
        const bool last = step + 1 == path.size();
        if (hit->second.submenu && !last) {
          // Copies the reference, because items, which holds the other one, ends with this round.
          at = hit->first;
          continue;
        }
        if (hit->second.submenu) {
          MenuAnswer answer;
          for (auto& item : items_of(hit->first.get())) answer.items.push_back(std::move(item.second));
          return answer;
        }
        if (!last) return std::unexpected("the menu item \"" + hit->second.name + "\" opens no further menu");
        // Action 0 is taken as the item's choosing; the library may report failure by its return
        // value or by the error, so both are tested.
        if (!is_action(hit->first.get()) ||
            !atspi_action_do_action(ATSPI_ACTION(hit->first.get()), 0, error.out()) || error) {
          return std::unexpected("the menu item \"" + hit->second.name + "\" could not be chosen" +
                                 (error ? ": " + error.text() : std::string()));
        }
        return MenuAnswer{true, {}};
      }
      MenuAnswer answer;
      for (auto& item : items_of(bar.get())) answer.items.push_back(std::move(item.second));
      return answer;
    });
  });
}

std::expected<void, std::string> DesktopAccess::scroll(std::stop_token stop, const ScreenRect& target,
                                                       double amount) {
  // Zero has no direction, and NaN or infinity could not be turned into a number of clicks.
  if (!std::isfinite(amount) || amount == 0) return std::unexpected(std::string("the scroll amount must be a non-zero number"));
  return loop_->call<void>(stop, [loop = loop_.get(), target, amount]() -> std::expected<void, std::string> {
    // GTK scrolls a view by height^(2/3) pixels a wheel click, so one view
    // height is height^(1/3) clicks (about 7 for a 400-pixel list).
    const double per_height = std::cbrt(std::max(target.h, 1.0));
    // For a 400-pixel view the cube root is about 7.37: an amount of 1 gives 7 clicks, 0.05 rounds
    // to 0 and is lifted to 1, and 100 would be 737 and is cut to 200.
    const int clicks = std::clamp(static_cast<int>(std::lround(std::abs(amount) * per_height)), 1, 200);
    // X reports the wheel as buttons, 5 for down and 4 for up, so a positive amount scrolls down.
    const unsigned button = amount > 0 ? 5 : 4;
    // Wheel events go to what lies under the pointer, so it is first moved to the middle of the
    // target.
    XTestFakeMotionEvent(loop->display, -1, static_cast<int>(std::lround(target.x + target.w / 2)),
                         static_cast<int>(std::lround(target.y + target.h / 2)), CurrentTime);
    for (int i = 0; i < clicks; ++i) {
      XTestFakeButtonEvent(loop->display, button, True, CurrentTime);
      XTestFakeButtonEvent(loop->display, button, False, CurrentTime);
    }
    XSync(loop->display, False);
    return {};
  });
}

std::expected<void, std::string> DesktopAccess::click_at(std::stop_token stop, double x, double y,
                                                         PointerClick click) {
  // NaN has to be caught here: each comparison with it is false, so it would pass the range test
  // below.
  if (!std::isfinite(x) || !std::isfinite(y)) return std::unexpected(std::string("the point is not on the screen"));
  return loop_->call<void>(stop, [loop = loop_.get(), x, y, click]() -> std::expected<void, std::string> {
    const int width = DisplayWidth(loop->display, DefaultScreen(loop->display));
    const int height = DisplayHeight(loop->display, DefaultScreen(loop->display));
    // The far edges are outside: on a screen 1920 wide the last column is 1919.
    if (x < 0 || y < 0 || x >= width || y >= height) return std::unexpected(std::string("the point is not on the screen"));
    loop->pointer_click(x, y, click);
    return {};
  });
}

// Copies the window's rectangle from the root window, so the picture shows what is on the screen
// there, including other windows that cover it.
std::expected<WindowImage, std::string> DesktopAccess::picture(std::stop_token stop, AppPick app,
                                                               std::uint32_t longest_side) {
  return loop_->call<WindowImage>(stop, [loop = loop_.get(), app, longest_side]()
                                            -> std::expected<WindowImage, std::string> {
    return loop->on_front_frame<WindowImage>(
        app, [&](const Loop::FoundApp& found, AtspiAccessible* frame) -> std::expected<WindowImage, std::string> {
      auto where = loop->window_extents(found, frame);
      if (!where) return std::unexpected(where.error());
      // Only the part on the screen can be pictured.
      const int screen_w = DisplayWidth(loop->display, DefaultScreen(loop->display));
      const int screen_h = DisplayHeight(loop->display, DefaultScreen(loop->display));
      // Both edges are clamped, not the width: a window at x = -100 that is 500 wide gives x0 = 0
      // and x1 = 400, a picture 400 wide. XGetImage needs this, as it fails for an area that
      // reaches outside the root window.
      const int x0 = std::clamp(static_cast<int>(std::lround(where->x)), 0, screen_w);
      const int y0 = std::clamp(static_cast<int>(std::lround(where->y)), 0, screen_h);
      const int x1 = std::clamp(static_cast<int>(std::lround(where->x + where->w)), 0, screen_w);
      const int y1 = std::clamp(static_cast<int>(std::lround(where->y + where->h)), 0, screen_h);
      if (x1 <= x0 || y1 <= y0) return std::unexpected(found.name + "'s window is not on the screen");
      XImage* image = XGetImage(loop->display, DefaultRootWindow(loop->display), x0, y0, static_cast<unsigned>(x1 - x0),
                                static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
      if (!image) return std::unexpected(found.name + "'s window could not be pictured");
      const auto w = static_cast<std::uint32_t>(x1 - x0), h = static_cast<std::uint32_t>(y1 - y0);
      std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * h);
      // Counts the zero bits below a colour mask, 16 for 0xff0000; the test for zero keeps an
      // empty mask from looping without end.
      auto shift_of = [](unsigned long mask) {
        int shift = 0;
        while (mask && !(mask & 1)) {
          mask >>= 1;
          ++shift;
        }
        return shift;
      };
      const int rs = shift_of(image->red_mask), gs = shift_of(image->green_mask), bs = shift_of(image->blue_mask);
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          const unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
          const auto r = static_cast<std::uint32_t>((p & image->red_mask) >> rs) & 0xff;
          const auto g = static_cast<std::uint32_t>((p & image->green_mask) >> gs) & 0xff;
          const auto b = static_cast<std::uint32_t>((p & image->blue_mask) >> bs) & 0xff;
          // Packs the channels as 0xRRGGBB, row by row, whatever order the server's masks have.
          pixels[static_cast<std::size_t>(y) * w + x] = (r << 16) | (g << 8) | b;
        }
      }
      XDestroyImage(image);
      auto encoded = encode_scaled_png(pixels, w, h, longest_side);
      if (!encoded) return std::unexpected(encoded.error());
      // Carries the pictured part in screen coordinates beside the size after scaling, so that a
      // point in the picture can be turned back into a point on the screen.
      return WindowImage{std::move(encoded->png),
                         ScreenRect{static_cast<double>(x0), static_cast<double>(y0), static_cast<double>(w),
                                    static_cast<double>(h)},
                         encoded->width, encoded->height};
    });
  });
}

// Prefers the element's own action, which needs no pointer and works when the element is covered;
// a double or secondary click, or an element without a clicking action, gets a real pointer click
// in its middle.
std::expected<void, std::string> DesktopAccess::click_node(std::stop_token stop, const AccessibleNodeRef& node,
                                                           PointerClick click) {
  // The null test comes first, as loop() needs a node. A node from a closed session is refused
  // too, since its Loop is not this one.
  if (!node || node->loop() != loop_.get()) return std::unexpected(std::string("that element is from another session"));
  return loop_->call<void>(stop, [loop = loop_.get(), node, click]() -> std::expected<void, std::string> {
    AtspiAccessible* object = node->object();
    ErrorSlot error;
    if (click == PointerClick::single && is_action(object)) {
      const gint actions = atspi_action_get_n_actions(ATSPI_ACTION(object), error.out());
      const std::string action =
          !error && actions > 0 ? GText(atspi_action_get_action_name(ATSPI_ACTION(object), 0, nullptr)).str() : "";
      // Only an action that is a click: a field's first action is "activate",
      // which is its Return (it may submit a form or send a message), while
      // a click there only puts the caret in it.
      if (action == "click" || action == "press" || action == "toggle" || action == "jump") {
        // A failed action is reported and not followed by a pointer click, which might click a
        // second time.
        if (atspi_action_do_action(ATSPI_ACTION(object), 0, error.out()) && !error) return {};
        return std::unexpected("the element did not take the click: " + error.text());
      }
    }
    auto where = loop->extents(object);
    // extents() lets an empty rectangle through, and its middle would be a point that does not
    // belong to the element.
    if (!where || where->w <= 0 || where->h <= 0) return std::unexpected(std::string("the element is not on the screen"));
    loop->pointer_click(where->x + where->w / 2, where->y + where->h / 2, click);
    return {};
  });
}

// Replaces the whole content of the field through the bus, without the keyboard or the focus.
std::expected<void, std::string> DesktopAccess::set_text(std::stop_token stop, const AccessibleNodeRef& node,
                                                         std::string_view text) {
  if (!node || node->loop() != loop_.get()) return std::unexpected(std::string("that element is from another session"));
  // Capturing the node, not its object, keeps the reference alive until the job is done.
  return loop_->call<void>(stop, [node, text = std::string(text)]() -> std::expected<void, std::string> {
    AtspiAccessible* object = node->object();
    if (!is_editable_text(object)) return std::unexpected(std::string("that element takes no text"));
    ErrorSlot error;
    if (!atspi_editable_text_set_text_contents(ATSPI_EDITABLE_TEXT(object), text.c_str(), error.out()) || error) {
      return std::unexpected("the text could not be set" + (error ? ": " + error.text() : std::string()));
    }
    return {};
  });
}

std::optional<ScreenRect> DesktopAccess::node_frame(std::stop_token stop, const AccessibleNodeRef& node) {
  if (!node || node->loop() != loop_.get()) return std::nullopt;
  auto where = loop_->call<ScreenRect>(stop, [loop = loop_.get(), node]() -> std::expected<ScreenRect, std::string> {
    auto rect = loop->extents(node->object());
    // The text stays empty because the caller turns any failure into no value.
    if (!rect) return std::unexpected(std::string());
    return *rect;
  });
  if (!where) return std::nullopt;
  return *where;
}

}  // namespace qiv::os
