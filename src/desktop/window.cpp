// The application window on WebKitGTK. The page talks to us through one
// script message channel ("korvel"); a user script turns it into the four
// functions the web reader looks for, on our own origin only.
#include "desktop/window.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace korvel::desktop {

namespace {

// Opens a GTK window holding one WebKit view once the local server accepts connections, and keeps
// that view on the server's origin. Start() polls the port, then create() builds the window and
// loads the page. From there GTK and WebKit signals drive static callbacks, which receive the Impl
// as a raw pointer and share its window, view and timer ids. Closing is a dialogue with the page:
// the window asks, the page answers over the script channel, and a timer hides the window if no
// answer comes. Focus() and Hide() act on the same window from outside, and Focus() may come while
// the port is still being polled.
constexpr int kWidth = 1280;
constexpr int kHeight = 860;
constexpr auto kServerWait = std::chrono::seconds(30);
constexpr guint kServerPollMs = 200;
// A page that never answers a close request (not loaded, broken) must not
// leave a window that cannot be closed: it is hidden after this long.
constexpr guint kCloseDialogWaitMs = 3000;

// Sync functions first: the web reader asks krIsDesktopApp() while rendering.
constexpr const char* kBindings = R"JS((function () {
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvel;
  if (!h) return;
  var send = function (m) { return function () { h.postMessage(m); }; };
  window.krIsDesktopApp = function () { return true; };
  window.krAppHide = send('hide');
  window.krAppQuit = send('quit');
  window.krCloseDialogShown = send('close_dialog_shown');
})();)JS";

// The first three deaths of the page's process lead to a reload; the fourth hides the window and
// hands the address to the browser.
constexpr int kMaxReloads = 3;

constexpr const char* kCloseRequest = "window.dispatchEvent(new CustomEvent('kr:close-requested'));";

bool sameOrigin(const std::string& uri, const std::string& base) {
  if (uri.compare(0, base.size(), base) != 0) return false;
  return uri.size() == base.size() || uri[base.size()] == '/' || uri[base.size()] == '?' || uri[base.size()] == '#';
}

}  // namespace

// Tries a TCP connection to the loopback address and sends nothing, so true means that something
// listens there, not what it is. The caller can be held for up to 700 ms.
bool PortAnswers(const std::string& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // The socket is non-blocking, so connect() usually reports EINPROGRESS. A refused connection
    // wakes poll() too, which is why SO_ERROR has to be read before calling it a success.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 700) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

struct AppWindow::Impl {
  Options o;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Id of the repeating port check, 0 when none is scheduled. Focus() also reads it to tell
  // whether a window is still to come.
  guint poll_source = 0;
  // Id of the running close timeout, 0 when none. It must return to 0 whenever the source ends, or
  // a later g_source_remove() would be given a stale id.
  guint close_timer = 0;
  bool pending_show = false;  // a Focus() came before the window existed
  int crashes = 0;
  std::chrono::steady_clock::time_point wait_until;

  void log(util::Level level, std::string_view event, util::Attrs attrs = {}) {
    if (o.log) o.log->Log(level, event, attrs);
  }

  // Called directly by Start() and then by the timer, until the port answers or the deadline
  // passes. The window is created in both cases; a timeout only adds a warning to the log.
  static gboolean pollServer(gpointer self) {
    auto* d = static_cast<Impl*>(self);
    const bool up = PortAnswers(portOf(d->o.local_url));
    if (!up && std::chrono::steady_clock::now() < d->wait_until) return G_SOURCE_CONTINUE;
    d->poll_source = 0;
    if (!up) d->log(util::Level::Warn, "window_server_not_listening");
    d->create();
    return G_SOURCE_REMOVE;
  }

  static std::string portOf(const std::string& url) {
    auto colon = url.rfind(':');
    return colon == std::string::npos ? std::string() : url.substr(colon + 1);
  }

  void create() {
    g_autofree gchar* cache = g_build_filename(o.profile_dir.c_str(), "cache", nullptr);
    // No private folder to be had: the profile stays in memory for this run.
    WebKitWebsiteDataManager* data =
        o.profile_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                              : webkit_website_data_manager_new("base-data-directory", o.profile_dir.c_str(),
                                                                "base-cache-directory", cache, nullptr);
    // The context keeps its own reference to the data manager, and the view does the same for the
    // context and content manager below, so the local references are dropped once handed over.
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Patterns name no port: the message handler checks the whole origin.
    const std::string allowed = "http://127.0.0.1/*";
    const gchar* allow[] = {allowed.c_str(), nullptr};
    // Injected at document start, so the functions exist before the page's own scripts look for
    // them, and in the top frame only.
    WebKitUserScript* script = webkit_user_script_new(kBindings, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so no message can arrive without a listener.
    g_signal_connect(content, "script-message-received::korvel", G_CALLBACK(onMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, "korvel");

    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessEnded), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (!o.icon_path.empty()) gtk_window_set_icon_from_file(GTK_WINDOW(window), o.icon_path.c_str(), nullptr);
    // The container takes over the view's floating reference, so destroying the window releases
    // the view as well.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_grab_focus(GTK_WIDGET(view));
    // A hidden start still builds the window and loads the page; only the presenting is skipped,
    // unless Focus() was called during the wait.
    if (!o.start_hidden || pending_show) present();

    const std::string url = o.url ? o.url() : o.local_url;
    webkit_web_view_load_uri(view, url.c_str());
    log(util::Level::Info, "window_opened", {{"hidden", !gtk_widget_get_visible(window)}});
  }

  void present() {
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
  }

  // The owner closed the window: the page decides (its dialog), we keep the window.
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* d = static_cast<Impl*>(self);
    d->log(util::Level::Info, "close_requested");
    webkit_web_view_evaluate_javascript(d->view, kCloseRequest, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    // A second close while the timer runs does not extend it: the delay counts from the first
    // unanswered request.
    if (d->close_timer == 0) d->close_timer = g_timeout_add(kCloseDialogWaitMs, onCloseUnanswered, d);
    // TRUE stops GTK's default handler, which would destroy the window and leave the pointers here
    // dangling.
    return TRUE;
  }

  static gboolean onCloseUnanswered(gpointer self) {
    auto* d = static_cast<Impl*>(self);
    d->close_timer = 0;
    d->log(util::Level::Warn, "close_dialog_missing");
    gtk_widget_hide(d->window);
    return G_SOURCE_REMOVE;
  }

  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* d = static_cast<Impl*>(self);
    // Only our own pages speak on this channel.
    const gchar* uri = webkit_web_view_get_uri(d->view);
    if (!uri || !sameOrigin(uri, d->o.local_url)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Messages that are not strings are dropped, and a string matching none of the names below has
    // no effect.
    if (!jsc_value_is_string(value)) return;
    g_autofree gchar* msg = jsc_value_to_string(value);
    const std::string_view m = msg;
    if (m == "close_dialog_shown") {
      // The page has taken charge of the close, so the timeout must not hide the window under its
      // dialog.
      if (d->close_timer != 0) {
        g_source_remove(d->close_timer);
        d->close_timer = 0;
      }
      std::fputs("close_dialog_shown\n", stdout);
      // Flushed at once because stdout is buffered when it is a pipe, and a reader would otherwise
      // see the line late.
      std::fflush(stdout);
      d->log(util::Level::Info, "close_dialog_shown");
    } else if (m == "hide") {
      d->log(util::Level::Info, "window_hidden");
      gtk_widget_hide(d->window);
    } else if (m == "quit") {
      d->log(util::Level::Info, "window_quit_requested");
      gtk_widget_hide(d->window);
      if (d->o.on_quit) d->o.on_quit();
    }
  }

  // The window shows our own server only; any other address goes to the
  // owner's browser (links to a source's site, for instance).
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
    auto* d = static_cast<Impl*>(self);
    // Response decisions are left to WebKit's default handling; only navigations and new windows
    // are judged here.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request);
    const bool local = sameOrigin(uri, d->o.local_url);
    if (local && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    webkit_policy_decision_ignore(decision);
    // A local link that asks for a new window opens in this view instead. Outside addresses reach
    // the browser only over http or https, so a mailto: link, for example, is ignored.
    if (local) {
      webkit_web_view_load_uri(d->view, uri.c_str());
    } else if ((uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0) && d->o.open_in_browser) {
      d->o.open_in_browser(uri);
    }
    return TRUE;
  }

  // No "Inspect element" either: developer tools are off.
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    GList* items = webkit_context_menu_get_items(menu);
    for (GList* i = items; i; i = i->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(i->data);
      if (webkit_context_menu_item_get_stock_action(item) == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT) {
        webkit_context_menu_remove(menu, item);
        // Removing the item changes the list being walked, so the loop must not go on to i->next.
        break;
      }
    }
    return FALSE;
  }

  // The page's process died (out of memory, a crash): load the page again,
  // the session cookie brings the owner back where they were logged in.
  // After a few in a row the engine is not usable here: the browser takes over.
  static void onWebProcessEnded(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* d = static_cast<Impl*>(self);
    d->log(util::Level::Warn, "webview_process_ended", {{"reason", static_cast<int>(reason)}});
    if (++d->crashes <= kMaxReloads) {
      webkit_web_view_load_uri(view, d->o.local_url.c_str());
      return;
    }
    d->log(util::Level::Error, "webview_unavailable");
    gtk_widget_hide(d->window);
    if (d->o.open_in_browser) d->o.open_in_browser(d->o.local_url);
  }

  // Both timers hold a raw pointer to this object and must go before it does. GTK owns toplevel
  // windows, so the window needs an explicit destroy.
  ~Impl() {
    if (poll_source) g_source_remove(poll_source);
    if (close_timer) g_source_remove(close_timer);
    if (window) gtk_widget_destroy(window);
  }
};

AppWindow::AppWindow(Options o) : impl_(std::make_unique<Impl>()) { impl_->o = std::move(o); }

// Defined here, where Impl is a complete type, because destroying impl_ runs its destructor.
AppWindow::~AppWindow() = default;

void AppWindow::Start() {
  impl_->wait_until = std::chrono::steady_clock::now() + kServerWait;
  // The first check is immediate: if the server already answers, the window exists when Start()
  // returns and no timer is made.
  if (Impl::pollServer(impl_.get()) == G_SOURCE_CONTINUE)
    impl_->poll_source = g_timeout_add(kServerPollMs, Impl::pollServer, impl_.get());
}

// Returns false when there is neither a window nor a pending check, as before Start(). During the
// wait it returns true and the window is presented once created, even with start_hidden set.
bool AppWindow::Focus() {
  if (!impl_->window) {
    if (!impl_->poll_source) return false;
    impl_->pending_show = true;
    return true;
  }
  impl_->present();
  impl_->log(util::Level::Info, "window_shown");
  return true;
}

void AppWindow::Hide() {
  if (impl_->window) gtk_widget_hide(impl_->window);
}

}  // namespace korvel::desktop
