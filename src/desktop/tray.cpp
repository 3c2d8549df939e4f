// The tray mode: the server on its own thread, a StatusNotifierItem icon with
// the French menu, and the application window, both on the GTK main thread.
// One tray per user and port: an abstract socket stands for the instance, and
// a second start asks the first to bring its window forward.
#include "desktop/service_log.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/run_server.hpp"
#include "config/config.hpp"
#include "desktop/window.hpp"
#include "update/updater.hpp"
#include "util/context.hpp"
#include "util/embedded.hpp"
#include "util/log.hpp"
#include "util/private_dir.hpp"
#include "version/version.hpp"

// Generated from the built web reader by the embed step: the icon comes from it.
namespace korvel::web {
std::span<const korvel::util::EmbeddedFile> Files();
}

namespace korvel::desktop {

namespace {

namespace fs = std::filesystem;

constexpr const char* kWebsiteURL = KORVEL_WEBSITE_URL;
constexpr const char* kWebsiteName = KORVEL_WEBSITE_NAME;
constexpr guint kTickerSeconds = 60;

// Opens an address in the owner's browser without waiting; no shell, and
// failures are silent (there is nothing more the tray could do).
void openInBrowser(const std::string& url) {
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
}

// ---- One tray per user ----------------------------------------------------

constexpr std::string_view kShow = "show\n";
constexpr std::string_view kShown = "ok\n";
constexpr std::string_view kNoWindow = "none\n";

sockaddr_un instanceAddress(const std::string& port, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Abstract name (leading NUL): gone with the process, nothing to clean up.
  const std::string name = "korvel-tray/" + std::to_string(::getuid()) + "/" + port;
  std::memcpy(a.sun_path + 1, name.data(), std::min(name.size(), sizeof a.sun_path - 2));
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::min(name.size(), sizeof a.sun_path - 2));
  return a;
}

// Abstract names carry no permissions: only our own user counts.
bool peerIsMe(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

void setTimeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string readShort(int fd) {
  char buf[16];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Binds the instance name; -1 when another process holds it.
int claimInstance(const std::string& port) {
  socklen_t len = 0;
  sockaddr_un a = instanceAddress(port, len);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class Asked { Shown, NoWindow, NoAnswer };

// Asks the running tray to bring its window forward.
Asked askRunningTray(const std::string& port) {
  socklen_t len = 0;
  sockaddr_un a = instanceAddress(port, len);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Asked::NoAnswer;
  Asked out = Asked::NoAnswer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && peerIsMe(fd)) {
    setTimeout(fd, 5000);
    if (::send(fd, kShow.data(), kShow.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kShow.size())) {
      const std::string reply = readShort(fd);
      out = reply == kShown ? Asked::Shown : reply == kNoWindow ? Asked::NoWindow : Asked::NoAnswer;
    }
  }
  ::close(fd);
  return out;
}

// ---- The tray -------------------------------------------------------------

// Written once by the server's hooks (its thread), read by the GTK thread.
template <class T>
class SharedRef {
 public:
  void Set(std::shared_ptr<T> v) {
    std::lock_guard l(mu_);
    v_ = std::move(v);
  }
  std::shared_ptr<T> Get() const {
    std::lock_guard l(mu_);
    return v_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> v_;
};

class Tray {
 public:
  Tray(std::shared_ptr<util::Logger> log, bool minimized, int instanceFd)
      : log_(std::move(log)), minimized_(minimized), instance_fd_(instanceFd) {}

  int Run();

 private:
  struct ServerDone {
    Tray* tray;
    Result<void> result;
  };

  void startServer();
  void buildIndicator();
  GtkWidget* addItem(const char* title, const char* tooltip, void (*onClick)(GtkMenuItem*, gpointer));
  void quit();
  void refreshUpdateItem();
  void check();
  void install();
  void runWorker(std::function<void()> fn);
  void onMain(std::function<void()> fn);

  static gboolean onServerDone(gpointer p);
  static gboolean onSignal(gpointer self);
  static gboolean onInstanceRequest(gint fd, GIOCondition, gpointer self);
  static gboolean onTick(gpointer self);

  std::shared_ptr<util::Logger> log_;
  bool minimized_;
  int instance_fd_;
  std::string local_url_ = "http://127.0.0.1:" + config::ServerPort();
  std::string profile_dir_;
  util::Context ctx_ = util::Context::Background().WithCancel();
  SharedRef<update::Updater> updater_;
  SharedRef<auth::Manager> auth_;
  std::thread server_;
  std::vector<std::thread> workers_;
  std::unique_ptr<AppWindow> window_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* update_item_ = nullptr;
  GtkWidget* check_item_ = nullptr;
  bool installing_ = false;
  bool quitting_ = false;
  int status_ = 0;
};

// Runs fn on the GTK thread.
void Tray::onMain(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void Tray::runWorker(std::function<void()> fn) { workers_.emplace_back(std::move(fn)); }

void Tray::startServer() {
  server_ = std::thread([this] {
    auto r = app::runServer(
        ctx_, log_, /*showPrettyQR=*/false, [this](std::shared_ptr<update::Updater> u) { updater_.Set(std::move(u)); },
        [this](std::shared_ptr<auth::Manager> a) { auth_.Set(std::move(a)); });
    g_idle_add(onServerDone, new ServerDone{this, std::move(r)});
  });
}

gboolean Tray::onServerDone(gpointer p) {
  std::unique_ptr<ServerDone> done(static_cast<ServerDone*>(p));
  if (!done->result) {
    // Another server on this data folder: said plainly, as the owner's next step.
    if (done->result.error().kind == ErrorKind::Busy)
      std::fprintf(stderr, "%s\n", done->result.error().message.c_str());
    done->tray->log_->Error("server_failed", {{"error", done->result.error().message}});
    done->tray->status_ = 1;
  }
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// Orderly end: the server shuts down first, and its end quits the loop.
void Tray::quit() {
  if (quitting_) return;
  quitting_ = true;
  log_->Info("tray_quit_requested");
  if (window_) window_->Hide();
  ctx_.Cancel();
}

gboolean Tray::onSignal(gpointer self) {
  static_cast<Tray*>(self)->quit();
  return G_SOURCE_CONTINUE;
}

gboolean Tray::onInstanceRequest(gint fd, GIOCondition, gpointer self) {
  auto* t = static_cast<Tray*>(self);
  int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return G_SOURCE_CONTINUE;
  if (peerIsMe(c)) {
    setTimeout(c, 500);  // the loop is not held by a client that sends nothing
    if (readShort(c) == kShow) {
      const bool shown = t->window_ && t->window_->Focus();
      t->log_->Info("tray_second_start", {{"window", shown}});
      const auto reply = shown ? kShown : kNoWindow;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }
  ::close(c);
  return G_SOURCE_CONTINUE;
}

GtkWidget* Tray::addItem(const char* title, const char* tooltip, void (*onClick)(GtkMenuItem*, gpointer)) {
  GtkWidget* item = gtk_menu_item_new_with_label(title);
  gtk_widget_set_tooltip_text(item, tooltip);
  g_signal_connect(item, "activate", G_CALLBACK(onClick), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  gtk_widget_show(item);
  return item;
}

// The icon's image from the embedded web reader, written where the indicator
// can read it by path (it may live in another process).
std::string writeIcon(const std::string& dir) {
  for (const auto& f : web::Files()) {
    if (f.path != "icon-192.png") continue;
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string path = (fs::path(dir) / "korvel-tray.png").string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(f.data.data(), static_cast<std::streamsize>(f.data.size()));
    return out ? path : std::string();
  }
  return {};
}

// Where the window keeps its profile (the session cookie among it) and the
// icon file: "korvel-webview" in the temporary folder. The Windows one is the
// user's own; /tmp is shared here, so the session's runtime folder comes first
// and the folder must be ours alone. Empty when none can be had.
std::string privateWebviewDir(util::Logger& log) {
  std::vector<std::string> bases;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) bases.emplace_back(rt);
  bases.emplace_back(g_get_tmp_dir());
  for (const auto& base : bases) {
    const std::string dir = (fs::path(base) / "korvel-webview").string();
    auto ok = util::EnsurePrivateDir(dir);
    if (ok) return dir;
    log.Warn("webview_folder_refused", {{"path", dir}, {"error", ok.error().message}});
  }
  return {};
}

void Tray::buildIndicator() {
  menu_ = gtk_menu_new();
  GtkWidget* open = addItem("Ouvrir Korvel", "Ouvrir la fenêtre de l'application", [](GtkMenuItem*, gpointer self) {
    auto* t = static_cast<Tray*>(self);
    if (!t->window_ || !t->window_->Focus()) openInBrowser(t->local_url_);
  });
  addItem("Ouvrir dans le navigateur", "Ouvrir Korvel dans ton navigateur",
          [](GtkMenuItem*, gpointer self) { openInBrowser(static_cast<Tray*>(self)->local_url_); });
  const std::string siteTip = std::string("Ouvrir ") + kWebsiteName;
  GtkWidget* site = addItem("Accéder au site", siteTip.c_str(), [](GtkMenuItem*, gpointer) {
    if (*kWebsiteURL) openInBrowser(kWebsiteURL);
  });
  gtk_widget_set_sensitive(site, *kWebsiteURL != '\0');
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  update_item_ = addItem("Mettre à jour disponible", "Télécharger et installer la mise à jour, puis redémarrer",
                         [](GtkMenuItem*, gpointer self) { static_cast<Tray*>(self)->install(); });
  gtk_widget_hide(update_item_);
  check_item_ = addItem("Vérifier les mises à jour", "Interroger le serveur maintenant",
                        [](GtkMenuItem*, gpointer self) { static_cast<Tray*>(self)->check(); });
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  addItem("Quitter", "Arrêter Korvel", [](GtkMenuItem*, gpointer self) { static_cast<Tray*>(self)->quit(); });
  gtk_widget_show_all(menu_);
  gtk_widget_hide(update_item_);

  const std::string& iconDir = profile_dir_;
  const std::string icon = iconDir.empty() ? std::string() : writeIcon(iconDir);
  indicator_ = app_indicator_new_with_path(version::IsDev() ? "korvel-dev" : "korvel",
                                           icon.empty() ? "image-x-generic" : "korvel-tray",
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconDir.c_str());
  // StatusNotifierItem hosts show the title as the icon's tooltip; the
  // double click of other systems is the middle click here ("secondary activate").
  app_indicator_set_title(
      indicator_, version::IsDev() ? "Korvel DEV — double-clic pour ouvrir" : "Korvel — double-clic pour ouvrir");
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_secondary_activate_target(indicator_, open);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  g_timeout_add_seconds(kTickerSeconds, onTick, this);
}

gboolean Tray::onTick(gpointer self) {
  static_cast<Tray*>(self)->refreshUpdateItem();
  return G_SOURCE_CONTINUE;
}

void Tray::refreshUpdateItem() {
  auto u = updater_.Get();
  if (!u || installing_) return;
  const auto st = u->GetStatus();
  if (st.update_available) {
    const std::string title = "Mettre à jour vers " + st.latest_version;
    gtk_menu_item_set_label(GTK_MENU_ITEM(update_item_), title.c_str());
    gtk_widget_show(update_item_);
  } else {
    gtk_widget_hide(update_item_);
  }
}

void Tray::check() {
  auto u = updater_.Get();
  if (!u || installing_ || !gtk_widget_get_sensitive(check_item_)) return;
  gtk_menu_item_set_label(GTK_MENU_ITEM(check_item_), "Vérification…");
  gtk_widget_set_sensitive(check_item_, FALSE);
  runWorker([this, u] {
    u->CheckNow(ctx_);
    const auto st = u->GetStatus();
    const std::string title = !st.last_error.empty() ? "Vérification impossible"
                              : st.update_available  ? "Vérifier les mises à jour"
                                                     : "À jour (" + st.current_version + ")";
    onMain([this, title] {
      gtk_menu_item_set_label(GTK_MENU_ITEM(check_item_), title.c_str());
      gtk_widget_set_sensitive(check_item_, TRUE);
      refreshUpdateItem();
    });
  });
}

void Tray::install() {
  auto u = updater_.Get();
  if (!u || installing_) return;
  gtk_menu_item_set_label(GTK_MENU_ITEM(update_item_), "Mise à jour en cours…");
  gtk_widget_set_sensitive(update_item_, FALSE);
  installing_ = true;
  // On success the updater ends the server itself, which ends the tray.
  runWorker([this, u] {
    if (auto r = u->Install(ctx_); !r) {
      log_->Error("update_install_failed", {{"error", r.error().message}});
      onMain([this] {
        installing_ = false;
        gtk_widget_set_sensitive(update_item_, TRUE);
        gtk_menu_item_set_label(GTK_MENU_ITEM(update_item_), "Réessayer la mise à jour");
        gtk_widget_show(update_item_);
      });
    }
  });
}

int Tray::Run() {
  const guint sigint = g_unix_signal_add(SIGINT, onSignal, this);
  const guint sigterm = g_unix_signal_add(SIGTERM, onSignal, this);
  const guint instance = g_unix_fd_add(instance_fd_, G_IO_IN, onInstanceRequest, this);
  log_->Info("tray_started");

  startServer();
  profile_dir_ = privateWebviewDir(*log_);
  buildIndicator();

  AppWindow::Options wo;
  wo.title = version::IsDev() ? "Korvel — DEV" : "Korvel";
  wo.local_url = local_url_;
  wo.profile_dir = profile_dir_;
  wo.icon_path = profile_dir_.empty() ? std::string() : (fs::path(profile_dir_) / "korvel-tray.png").string();
  if (!wo.icon_path.empty() && !fs::exists(wo.icon_path)) wo.icon_path.clear();
  wo.start_hidden = minimized_;
  wo.url = [this] { return app::localSessionURL([this] { return auth_.Get(); }); };
  wo.on_quit = [this] { quit(); };
  wo.open_in_browser = openInBrowser;
  wo.log = log_;
  window_ = std::make_unique<AppWindow>(std::move(wo));
  window_->Start();

  gtk_main();

  // The loop ends when the server has stopped (quit, a signal, an update or
  // a failure); nothing is left to wait for but the helper threads.
  g_source_remove(sigint);
  g_source_remove(sigterm);
  g_source_remove(instance);
  ctx_.Cancel();
  if (server_.joinable()) server_.join();
  for (auto& w : workers_) w.join();
  window_.reset();
  if (indicator_) g_object_unref(indicator_);
  log_->Info("tray_stopped", {{"status", status_}});
  return status_;
}

// Logs go to korvel-service.log in the data folder (shared with the service
// mode, owner-only), or to standard error when it cannot be opened.
std::shared_ptr<util::Logger> openLog() { return serviceLogger(); }

int runTray(const std::vector<std::string>& args) {
  bool minimized = false;
  for (const auto& a : args)
    if (a == "--minimized" || a == "-minimized") minimized = true;

  const std::string port = config::ServerPort();
  const std::string local = "http://127.0.0.1:" + port;
  const int instance = claimInstance(port);
  if (instance < 0) {
    // A tray already runs: its window comes forward, or the browser opens.
    if (askRunningTray(port) != Asked::Shown) openInBrowser(local);
    std::puts("Korvel est déjà lancé.");
    return 0;
  }
  // Another server (a console one) already answers on the port.
  if (PortAnswers(port)) {
    ::close(instance);
    openInBrowser(local);
    std::puts("Korvel est déjà lancé.");
    return 0;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    ::close(instance);
    std::fputs(
        "error: impossible d'ouvrir l'affichage graphique pour la barre des tâches. "
        "Lance « korvel serve » pour utiliser Korvel sans fenêtre.\n",
        stderr);
    return 1;
  }
  Tray tray(openLog(), minimized, instance);
  const int status = tray.Run();
  ::close(instance);
  return status;
}

}  // namespace
}  // namespace korvel::desktop

// The module's one entry point, looked up by the program's `tray` command.
extern "C" __attribute__((visibility("default"))) int korvel_tray_main(int argc, const char* const* argv) {
  return korvel::desktop::runTray(std::vector<std::string>(argv, argv + argc));
}
