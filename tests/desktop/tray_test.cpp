// The tray mode as the owner meets it, on a private X server (Xvfb): the real
// `korvel tray`, its WebKitGTK window and the embedded web reader. The test
// drives the window the way a person would: the window manager's close
// request (WM_DELETE_WINDOW) and key presses through XTest.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

#ifdef KORVEL_DESKTOP_ON
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <vips/vips.h>

#include "database/database.hpp"
#include "repository/session_repository.hpp"
#include "util/context.hpp"
#endif

namespace korvel::testing {
namespace {

#ifndef KORVEL_DESKTOP_ON

TEST(Tray, BuildWithoutDesktopLibrariesSaysSo) {
  auto r = RunKorvel({"tray"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("barre des tâches n'est pas disponible"), std::string::npos) << r.err;
}

#else

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls cond every 50 ms until it holds; false after limit (a hang, not a timing).
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::optional<std::string> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view p = path ? path : "";
  while (!p.empty()) {
    auto colon = p.find(':');
    fs::path dir(std::string(p.substr(0, colon)));
    if (!dir.empty() && ::access((dir / name).c_str(), X_OK) == 0) return (dir / name).string();
    if (colon == std::string_view::npos) break;
    p.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// A private X server on a display it picks itself (-displayfd).
class Xvfb {
 public:
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool Start(const std::string& binary) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const std::string fdText = std::to_string(fds[1]);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::fcntl(fds[1], F_SETFD, 0);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl(binary.c_str(), "Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", "1400x1000x24", "-nolisten", "tcp",
              "-nolisten", "local", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end && number.find('\n') == std::string::npos) {
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[16];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return false;
    display_ = ":" + number.substr(0, number.find('\n'));
    return true;
  }
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// The X side of the test: finds the window by title, looks at it, talks to it.
class XSession {
 public:
  explicit XSession(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    XSetErrorHandler(ignoreXErrors);
  }
  ~XSession() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool Ok() const { return dpy_ != nullptr; }

  // The top-level window with that exact title (UTF-8 _NET_WM_NAME), or 0.
  Window Find(const std::string& title) {
    Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, root, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    const Atom name = XInternAtom(dpy_, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    for (unsigned i = 0; i < n && !found; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy_, children[i], name, 0, 256, False, utf8, &type, &format, &count, &after, &data) ==
              Success &&
          data) {
        if (std::string(reinterpret_cast<char*>(data), count) == title) found = children[i];
        XFree(data);
      }
    }
    if (children) XFree(children);
    return found;
  }

  bool Viewable(Window w) {
    XWindowAttributes a{};
    return w && XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }

  // The window's pixels as packed RGB, with its size.
  struct Shot {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    // Distinct colours in the first `rows` rows (all when 0).
    size_t Colours(int rows = 0) const {
      std::set<uint32_t> seen;
      const size_t end = rows > 0 ? std::min(rgb.size(), size_t(rows) * width * 3) : rgb.size();
      for (size_t i = 0; i + 2 < end && seen.size() < 1000; i += 3)
        seen.insert(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
      return seen.size();
    }
  };
  Shot Capture(Window w) {
    Shot s;
    XWindowAttributes a{};
    if (!Viewable(w) || !XGetWindowAttributes(dpy_, w, &a)) return s;
    XImage* img = XGetImage(dpy_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return s;
    s.width = a.width;
    s.height = a.height;
    s.rgb.reserve(size_t(a.width) * a.height * 3);
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        unsigned long px = XGetPixel(img, x, y);
        s.rgb.push_back((px >> 16) & 0xff);
        s.rgb.push_back((px >> 8) & 0xff);
        s.rgb.push_back(px & 0xff);
      }
    XDestroyImage(img);
    return s;
  }

  // What a window manager sends when the owner clicks the close button.
  void RequestClose(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

  void PressKey(Window w, KeySym key) {
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    const KeyCode code = XKeysymToKeycode(dpy_, key);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

bool writePNG(const XSession::Shot& s, const fs::path& path) {
  if (VIPS_INIT("test_desktop") != 0) return false;
  VipsImage* img = vips_image_new_from_memory(s.rgb.data(), s.rgb.size(), s.width, s.height, 3, VIPS_FORMAT_UCHAR);
  if (!img) return false;
  const bool ok = vips_pngsave(img, path.c_str(), nullptr) == 0;
  g_object_unref(img);
  return ok;
}

// The event names of the log file, in order.
std::vector<std::string> logEvents(const fs::path& log) {
  std::vector<std::string> out;
  const std::string text = ReadFile(log);
  size_t pos = 0;
  while ((pos = text.find(" msg=", pos)) != std::string::npos) {
    pos += 5;
    out.push_back(text.substr(pos, text.find_first_of(" \n", pos) - pos));
  }
  return out;
}

size_t countEvent(const fs::path& log, const std::string& event) {
  auto ev = logEvents(log);
  return static_cast<size_t>(std::count(ev.begin(), ev.end(), event));
}

TEST(Tray, WithoutADisplayItSaysSoAndStops) {
  TempDir data;
  auto r = RunKorvel({"tray"}, {{"DISPLAY", std::nullopt},
                                {"WAYLAND_DISPLAY", std::nullopt},
                                {"KORVEL_DATA_DIR", data.Str()},
                                {"KORVEL_PORT", std::to_string(FreePort())}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("impossible d'ouvrir l'affichage graphique"), std::string::npos) << r.err;
}

// One tray, one scenario: started minimized, a second start shows the window,
// logged in; close → dialog, "Réduire" hides while the server goes on, a
// second start brings the window back without a second server, close →
// "Quitter complètement" stops everything in order.
TEST(Tray, WindowLifeUnderXvfb) {
  auto xvfbBinary = findProgram("Xvfb");
  if (!xvfbBinary) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb): the tray is not tested";
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.Start(*xvfbBinary)) << "Xvfb did not start";
  XSession x(xvfb.Display());
  ASSERT_TRUE(x.Ok());

  TempDir tmp;
  const fs::path dataDir = tmp / "data", runtime = tmp / "runtime", fakeBin = tmp / "bin";
  fs::create_directories(dataDir);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  // The browser must never be needed here: the stand-in only leaves a trace.
  const fs::path browserTrace = tmp / "browser-opened";
  tmp.Write("bin/xdg-open", "#!/bin/sh\necho \"$@\" >> '" + browserTrace.string() + "'\n");
  fs::permissions(fakeBin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::map<std::string, std::optional<std::string> > env = {
      {"DISPLAY", xvfb.Display()},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"GDK_BACKEND", "x11"},
      {"TMPDIR", tmp.Str()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"XDG_CONFIG_HOME", (tmp / "config").string()},
      {"XDG_CACHE_HOME", (tmp / "cache").string()},
      {"XDG_DATA_HOME", (tmp / "share").string()},
      // No session bus: nothing may start one that outlives the test.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string()},
      {"NO_AT_BRIDGE", "1"},
      {"PATH", fakeBin.string() + ":" + (path ? path : "/usr/bin:/bin")},
      // GTK and WebKit keep caches for the life of the process: not leaks of ours.
      {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0"},
  };
  ServerProcess::Options o;
  o.args = {"tray", "--minimized"};
  o.env = env;
  o.data_dir = dataDir.string();
  o.start_timeout = 60s;
  ServerProcess tray(o);
  ASSERT_TRUE(tray.Start()) << tray.Failure() << tray.Stderr();
  const fs::path log = dataDir / "korvel-service.log";
  auto diagnostics = [&] {
    std::string events;
    for (const auto& e : logEvents(log)) events += e + " ";
    return "log events: " + events + "\nstderr: " + tray.Stderr();
  };

  // Another `korvel tray`: brings the window forward, starts no server.
  auto startAgain = [&] {
    auto e = env;
    e["KORVEL_DATA_DIR"] = dataDir.string();
    e["KORVEL_PORT"] = std::to_string(tray.Port());
    return RunKorvel({"tray"}, e);
  };

  // --minimized: the window is made but not shown, until a second start.
  ASSERT_TRUE(waitFor([&] { return countEvent(log, "window_opened") == 1; }, 60s)) << diagnostics();
  EXPECT_FALSE(x.Viewable(x.Find("Korvel")));
  auto first = startAgain();
  EXPECT_EQ(first.status, 0) << first.err;

  // The window shows, the pairing link logs it in: a session exists.
  Window w = 0;
  ASSERT_TRUE(waitFor([&] { return (w = x.Find("Korvel")) != 0 && x.Viewable(w); }, 60s)) << diagnostics();
  auto db = database::Open((dataDir / "korvel.db").string());
  ASSERT_TRUE(db) << db.error().message;
  repository::SessionRepository sessions(*db);
  ASSERT_TRUE(waitFor([&] { return sessions.GetByID(util::Context::Background(), 1).has_value(); }, 60s))
      << "no session: the window did not pair\n"
      << diagnostics();
  EXPECT_EQ(sessions.GetByID(util::Context::Background(), 1)->revoked_at, "");
  // The reader then works with it: its requests are seen on the session.
  ASSERT_TRUE(waitFor(
      [&] {
        auto sess = sessions.GetByID(util::Context::Background(), 1);
        return sess && sess->last_seen_at > sess->created_at;
      },
      60s))
      << "the window did not use its session\n"
      << diagnostics();

  // Waits until the window shows the same picture for 10 polls in a row (and,
  // when given, another one than before, and one `also` accepts), so what the
  // page draws is done and key presses reach what it shows.
  auto waitSettled = [&](const XSession::Shot* before, const std::function<bool(const XSession::Shot&)>& also = {}) {
    XSession::Shot last = x.Capture(w);
    int same = 0;
    return waitFor(
        [&] {
          XSession::Shot now = x.Capture(w);
          const bool wanted = (!before || now.rgb != before->rgb) && (!also || also(now));
          same = now.rgb == last.rgb && wanted ? same + 1 : 0;
          last = std::move(now);
          return same >= 10;
        },
        30s);
  };
  // The reader's frame replaces the pairing screen: its navigation bar
  // draws the top of the window, which the pairing screen leaves plain.
  ASSERT_TRUE(waitSettled(nullptr, [](const XSession::Shot& s) { return s.Colours(50) >= 8; }))
      << "the window does not show the reader\n"
      << diagnostics();
  XSession::Shot shot = x.Capture(w);
  EXPECT_GE(shot.Colours(), 16u) << "blank window";
  EXPECT_EQ(shot.width, 1280);
  EXPECT_EQ(shot.height, 860);
  EXPECT_TRUE(writePNG(shot, tmp / "window.png"));

  // Closing asks the page, which shows its dialog; the window stays.
  XSession::Shot beforeClose = x.Capture(w);
  x.RequestClose(w);
  ASSERT_TRUE(waitFor([&] { return countEvent(log, "close_dialog_shown") == 1; }, 30s)) << diagnostics();
  EXPECT_TRUE(tray.WaitForStdout("close_dialog_shown\n", 5s));
  EXPECT_TRUE(x.Viewable(w));
  ASSERT_TRUE(waitSettled(&beforeClose)) << "the dialog did not show";
  XSession::Shot dialog = x.Capture(w);
  EXPECT_TRUE(writePNG(dialog, tmp / "close-dialog.png"));

  // "Réduire dans la barre des tâches" has the focus: Enter hides the window,
  // the server goes on answering.
  x.PressKey(w, XK_Return);
  ASSERT_TRUE(waitFor([&] { return !x.Viewable(w); }, 30s)) << diagnostics();
  EXPECT_EQ(countEvent(log, "window_hidden"), 1u);
  HttpClient http(tray.BaseURL());
  EXPECT_EQ(http.Get("/healthz").status, 200);

  // A second start shows the window again and starts no server.
  auto second = startAgain();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(waitFor([&] { return x.Viewable(w); }, 30s)) << diagnostics();
  EXPECT_EQ(countEvent(log, "tray_second_start"), 2u);
  EXPECT_EQ(countEvent(log, "server_started"), 1u);
  EXPECT_EQ(countEvent(log, "tray_started"), 1u);
  EXPECT_FALSE(fs::exists(browserTrace)) << ReadFile(browserTrace);

  // Close again, then "Quitter complètement" (next button): the server
  // shuts down in order and the process ends with status 0.
  XSession::Shot beforeSecondClose = x.Capture(w);
  x.RequestClose(w);
  ASSERT_TRUE(waitFor([&] { return countEvent(log, "close_dialog_shown") == 2; }, 30s)) << diagnostics();
  ASSERT_TRUE(waitSettled(&beforeSecondClose)) << "the dialog did not show again";
  x.PressKey(w, XK_Tab);
  x.PressKey(w, XK_Return);
  auto status = tray.Wait(60s);
  ASSERT_TRUE(status.has_value()) << "the tray did not end\n" << diagnostics();
  EXPECT_EQ(*status, 0) << diagnostics();

  const auto events = logEvents(log);
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  const std::vector<std::string> order = {"window_quit_requested", "tray_quit_requested", "shutdown_initiated",
                                          "server_stopped", "tray_stopped"};
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    ASSERT_LT(at(order[i]), static_cast<long>(events.size())) << diagnostics();
    if (i > 0) {
      EXPECT_LT(at(order[i - 1]), at(order[i]));
    }
  }
  EXPECT_EQ(countEvent(log, "server_failed"), 0u);
  (*db)->Close();
}

#endif

}  // namespace
}  // namespace korvel::testing
