#pragma once
// The application window: the web reader in a WebKitGTK view, logged in
// through a one-time pairing link, with the bindings the page calls
// (krIsDesktopApp, krAppHide, krAppQuit, krCloseDialogShown). GTK-free header:
// the toolkit stays inside window.cpp. Every method runs on the GTK thread.
#include <functional>
#include <memory>
#include <string>

#include "util/log.hpp"

namespace korvel::desktop {

class AppWindow {
 public:
  struct Options {
    std::string title;        // "Korvel", or "Korvel — DEV"
    std::string local_url;    // http://127.0.0.1:<port>, the only origin the window shows
    std::string profile_dir;  // the browser engine's data and cache
    std::string icon_path;    // PNG; empty: none
    bool start_hidden = false;
    // The address to open once the server listens (with its pairing token).
    std::function<std::string()> url;
    // The page asked to quit.
    std::function<void()> on_quit;
    // Opens an address in the default browser.
    std::function<void(const std::string&)> open_in_browser;
    std::shared_ptr<util::Logger> log;
  };

  explicit AppWindow(Options o);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // Waits (without blocking the loop) for the server port to accept, for at
  // most 30 seconds, then creates the window and opens the address.
  void Start();
  // Shows the window, restored and in front. True when a window exists (or
  // is about to: it will then open shown); false when there is none.
  bool Focus();
  // Hides the window; it stays alive with its page.
  void Hide();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True when a TCP connection to 127.0.0.1:port succeeds within 700 ms.
bool PortAnswers(const std::string& port);

}  // namespace korvel::desktop
