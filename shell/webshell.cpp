#include "webshell.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "assistive.hpp"
#include "bridge_message.hpp"
#include "owned.hpp"
#include "recoveries.hpp"
#include "runtime.hpp"
#include "serving.hpp"

extern "C" const char kRelayJs[];

namespace shell {
namespace {

constexpr const char* kBridgeWorld = "corvane-bridge";
constexpr const char* kBridgeHandler = "desktop";

std::string random_key() {
  guint8 bytes[24];
  for (auto& b : bytes) b = static_cast<guint8>(g_random_int_range(0, 256));
  return GText(g_base64_encode(bytes, sizeof bytes)).get();
}

bool is_own_origin(const char* uri) { return uri && serving::is_own_origin(uri); }

bool is_inert_address(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u == "about:blank" || u == "about:srcdoc";
}

std::string quote_json(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

unsigned to_physical(double logical, double scale) {
  double v = std::floor(logical * scale + 0.5);
  return v <= 0 ? 0u : static_cast<unsigned>(v);
}

// WebKitGTK's accessible object for the web view widget (the socket that holds the page's tree)
// tells assistive technology no state but the focus. The widget takes the focus whenever the window
// does, a file chooser closed say, before the page's focused control: Orca then says of it "grayed."
// (measured with Orca 43), which a person takes for the control. It is an enabled, shown widget.
AtkStateSet* (*web_view_states)(AtkObject*) = nullptr;

AtkStateType kWidgetStates[] = {ATK_STATE_ENABLED, ATK_STATE_SENSITIVE, ATK_STATE_VISIBLE, ATK_STATE_SHOWING,
                                ATK_STATE_FOCUSABLE};

AtkStateSet* enabled_web_view_states(AtkObject* object) {
  AtkStateSet* states = web_view_states(object);
  if (states && !atk_state_set_contains_state(states, ATK_STATE_DEFUNCT)) {
    atk_state_set_add_states(states, kWidgetStates, G_N_ELEMENTS(kWidgetStates));
  }
  return states;
}

// (A screen reader keeps the states it was told of: it is told of these again as they are added.)
void say_web_view_enabled(GtkWidget* view) {
  AtkObject* accessible = gtk_widget_get_accessible(view);
  if (!accessible) return;
  AtkObjectClass* kind = ATK_OBJECT_GET_CLASS(accessible);
  if (!web_view_states && kind->ref_state_set && kind->ref_state_set != enabled_web_view_states) {
    web_view_states = kind->ref_state_set;
    kind->ref_state_set = enabled_web_view_states;
  }
  for (AtkStateType state : kWidgetStates) atk_object_notify_state_change(accessible, state, TRUE);
}

class GtkShellApp;

using GBytesPtr = Owned<GBytes, g_bytes_unref>;
using GdkEventPtr = Owned<GdkEvent, gdk_event_free>;
using UserScriptPtr = Owned<WebKitUserScript, webkit_user_script_unref>;
using HeadersPtr = Owned<SoupMessageHeaders, soup_message_headers_unref>;
using ErrorPtr = Owned<GError, g_error_free>;

// A page whose web process keeps ending is not loaded again and again: at most this many times
// in this long, after a wait that doubles with each reload inside that time.
constexpr std::size_t kRecoveries = 3;
constexpr auto kRecoveryWindow = std::chrono::minutes(1);
constexpr auto kFirstReloadWait = std::chrono::milliseconds(250);

// The one window with its web view.
class ShellWindow final : public Window {
 public:
  ShellWindow(GtkShellApp& app, const WindowConfig& config);
  ~ShellWindow() override;

  const std::string& label() const override { return label_; }
  std::expected<Monitor, std::string> current_monitor() const override;
  std::expected<Monitor, std::string> primary_monitor() const override;
  std::expected<Size, std::string> inner_size() const override;
  std::expected<Size, std::string> outer_size() const override;
  std::expected<void, std::string> set_inner_size(Size size) override;
  std::expected<void, std::string> set_position(int x, int y) override;
  std::expected<void, std::string> maximise() override;
  std::expected<GObjectPtr<GtkWindow>, std::string> gtk_window() const override;

  GtkWindow* window() const { return window_.get(); }
  WebKitWebView* view() const { return view_; }
  double scale() const { return gtk_widget_get_scale_factor(GTK_WIDGET(window())); }

  // Runs one of the shell's window operations (already cleared by the page rights).
  std::expected<nlohmann::json, std::string> operate(const std::string& name, const nlohmann::json& args);
  std::expected<nlohmann::json, std::string> start_drag(bool resize, const nlohmann::json& args);
  void set_listening(const std::string& event, bool on);
  void emit(const std::string& event, const nlohmann::json& payload);
  void allow_next_foreign_load() { allow_foreign_ = true; }
  // Runs `ready` once the window manager has said how big its frame around the window will
  // be (at once when no frame is coming; a manager that does not answer is waited for a
  // bounded time). The window is not shown yet, so it can be sized and placed before anyone
  // sees it and before the manager fits it to the screen on its own.
  void when_framed(std::function<void()> ready);
  void show();

 private:
  static gboolean on_property_notify(GtkWidget*, GdkEventProperty* event, gpointer self);
  void framed();
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_reload_due(gpointer self);
  void give_up(const char* what_happened);
  std::expected<Monitor, std::string> monitor_facts(GdkMonitor* monitor) const;

  GtkShellApp& app_;
  std::string label_;
  // Our own reference: the toolkit window outlives neither this object nor its destruction.
  GObjectPtr<GtkWindow> window_;
  // Owned by the window it sits in.
  WebKitWebView* view_ = nullptr;
  GdkEventPtr last_press_;
  std::set<std::string> listening_;
  Size last_size_;
  bool allow_foreign_ = false;
  std::string start_uri_;
  Recoveries recoveries_;
  guint reload_timeout_ = 0;
  // Past the bound on reloads the web view leaves the window for good; it is kept, unshown, for
  // the code that still asks it for its address.
  GObjectPtr<WebKitWebView> lost_view_;
  // Expires with the window, for work that finishes after a wait.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::function<void()> on_framed_;
  guint frame_timeout_ = 0;
};

class GtkShellApp final : public App, public Running {
 public:
  GtkShellApp(Context context, CommandHandler handler, CommandLimit limit, std::size_t message_bound, SetupHook setup,
              PageLostHook page_lost, bool file_dialogs)
      : App(std::move(context)),
        handler_(std::move(handler)),
        limit_(std::move(limit)),
        message_bound_(message_bound),
        setup_(std::move(setup)),
        page_lost_(std::move(page_lost)),
        file_dialogs_(file_dialogs),
        bridge_key_(random_key()) {}

  App& app() override { return *this; }
  int run() override;

  Window* window(const std::string& label) override {
    return window_ && window_->label() == label ? window_.get() : nullptr;
  }
  std::optional<FilePath> show_file_dialog(const FileDialogRequest& request) override;
  std::string shell_version() const override { return version_text(); }

  ~GtkShellApp() override;

  WebKitWebContext* web_context() const { return web_context_.get(); }
  GObjectPtr<WebKitUserContentManager> make_content_manager();
  void window_closed() { gtk_main_quit(); }
  // Runs `load` once what a new web process needs is in place again.
  void before_reload(std::function<void()> load);
  void page_lost() {
    if (page_lost_) page_lost_(*this);
  }
  std::function<void(const std::string&)> title_watcher;

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self);
  void handle_message(std::string_view payload, JSCContext* js, WebKitScriptMessageReply* reply);
  void create_web_context();
  void first_turn();
  void open_window();

  CommandHandler handler_;
  CommandLimit limit_;
  std::size_t message_bound_;
  SetupHook setup_;
  PageLostHook page_lost_;
  bool file_dialogs_;
  std::string bridge_key_;
  // The web process's way to the accessibility bus, held for the program's life.
  std::unique_ptr<AssistiveBus> assistive_bus_;
  GObjectPtr<WebKitWebContext> web_context_;
  // Content managers whose message signal reaches this object; disconnected when it goes.
  std::vector<GObjectPtr<WebKitUserContentManager>> content_managers_;
  std::unique_ptr<ShellWindow> window_;
};

// ---- The window ---------------------------------------------------------------------------

ShellWindow::ShellWindow(GtkShellApp& app, const WindowConfig& config)
    : app_(app), label_(config.label), recoveries_(kRecoveries, kRecoveryWindow, kFirstReloadWait) {
  window_ = share(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  GtkWindow* window = window_.get();
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width);
    hints.min_height = static_cast<int>(config.min_height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  const Icon& icon = app.context().icon;
  if (icon.width && icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
    GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    auto pixbuf =
        adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                        static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
    gtk_window_set_icon(window, pixbuf.get());
  }

  auto content = app.make_content_manager();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(), "user-content-manager",
                                       content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The page is a document with a few dozen rows on screen, no 3D, video or canvas: painted
  // without the GL compositor it starts sooner and with far less memory and CPU (with software
  // GL, at 400 tasks: the process tree's RSS 570 -> 443 MiB, CPU in the first 3 s 1.36 -> 0.86 s).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  say_web_view_enabled(GTK_WIDGET(view_));
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), this);
  // Every handler carries this object or the application as its data; the destructor
  // disconnects them by that data, so no signal fires into either once it is gone.
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](GtkShellApp* a) { a->window_closed(); }), &app_);
  g_signal_connect(view_, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer a) {
                     auto* shell_app = static_cast<GtkShellApp*>(a);
                     if (shell_app->title_watcher) {
                       const char* t = webkit_web_view_get_title(v);
                       shell_app->title_watcher(t ? t : "");
                     }
                   }),
                   &app_);

  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  start_uri_ = std::string(kOrigin) + "/" + config.start_path;
  webkit_web_view_load_uri(view_, start_uri_.c_str());
}

void ShellWindow::show() {
  gtk_widget_show_all(GTK_WIDGET(window()));
  gtk_window_present(window());
}

ShellWindow::~ShellWindow() {
  if (frame_timeout_) g_source_remove(frame_timeout_);
  if (reload_timeout_) g_source_remove(reload_timeout_);
  g_signal_handlers_disconnect_by_data(window(), this);
  g_signal_handlers_disconnect_by_data(window(), &app_);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(view_, &app_);
}

gboolean ShellWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  w->last_press_.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  return FALSE;
}

gboolean ShellWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  if (w->listening_.contains("resize")) {
    auto size = w->inner_size();
    if (size && (size->width != w->last_size_.width || size->height != w->last_size_.height)) {
      w->last_size_ = *size;
      w->emit("resize", {{"width", size->width}, {"height", size->height}});
    }
  }
  return FALSE;
}

gboolean ShellWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  // Before the web view takes the focus with the window, which a screen reader says of it.
  say_web_view_enabled(GTK_WIDGET(w->view_));
  if (w->listening_.contains("focus")) w->emit("focus", true);
  return FALSE;
}

gboolean ShellWindow::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  if (w->listening_.contains("focus")) w->emit("focus", false);
  return FALSE;
}

// The page may only ever show our own origin: every navigation elsewhere, in any frame, is
// refused, so a foreign page can only be one the shell itself loaded.
gboolean ShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (is_own_origin(uri) || is_inert_address(uri)) return FALSE;
  if (w->allow_foreign_) {
    w->allow_foreign_ = false;
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void ShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document has none of the old one's event listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<ShellWindow*>(self)->listening_.clear();
}

// A web process that crashed or ran out of memory leaves an empty window that no key or click
// brings back; the page is loaded again in a new one, as the "Try again" of a failed start does.
// The short wait before it paces a page that ends its web process at once, and lets the program's
// other helpers that ended with it (a signal to the process group) be seen to have ended. It does
// not keep WebKitGTK 2.50 from aborting the program when a new web process ends before it has sent
// its process id (within the first fraction of a second of its start, longer on a busy machine): no
// wait before the start changes that.
void ShellWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || w->reload_timeout_ || w->lost_view_) return;
  const char* what = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
  const auto wait = w->recoveries_.admit(Recoveries::Clock::now());
  if (!wait) {
    std::fprintf(stderr, "The page's web process %s again; the page is not loaded again.\n", what);
    w->give_up(what);
    return;
  }
  std::fprintf(stderr, "The page's web process %s; the page is loaded again.\n", what);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*wait).count();
  w->reload_timeout_ = g_timeout_add(static_cast<guint>(ms), on_reload_due, w);
}

gboolean ShellWindow::on_reload_due(gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  w->reload_timeout_ = 0;
  w->app_.before_reload([w, alive = std::weak_ptr<bool>(w->alive_)] {
    if (alive.lock()) webkit_web_view_load_uri(w->view(), w->start_uri_.c_str());
  });
  return G_SOURCE_REMOVE;
}

// The page drew the window's caption and every control in it: what stays is a picture in which
// nothing answers, Close included. The window says instead what happened, in a line of its own,
// and the program gives it back the desktop's frame, whose Close still works.
void ShellWindow::give_up(const char* what_happened) {
  const std::string text = std::string("The page ") + what_happened +
                           " too often and is not loaded again. Restarting " + app_.context().product_name +
                           " may help.";
  GtkWidget* line = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(line), TRUE);
  gtk_label_set_justify(GTK_LABEL(line), GTK_JUSTIFY_CENTER);
  gtk_widget_set_margin_start(line, 24);
  gtk_widget_set_margin_end(line, 24);
  // The line takes the keyboard focus, so that a screen reader says it as the window gets the
  // focus, and reads it when asked where it is or to read all. Only a label that can be selected
  // takes the focus; the line looks the same all the same: it does not select its whole text as it
  // takes the focus (no other label of the program takes the focus), and draws no text cursor.
  gtk_label_set_selectable(GTK_LABEL(line), TRUE);
  g_object_set(gtk_widget_get_settings(line), "gtk-label-select-on-focus", FALSE, nullptr);
  GObjectPtr<GtkCssProvider> no_cursor(gtk_css_provider_new());
  gtk_css_provider_load_from_data(no_cursor.get(), "label { caret-color: transparent; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(line), GTK_STYLE_PROVIDER(no_cursor.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  lost_view_ = share(view_);
  gtk_container_remove(GTK_CONTAINER(window()), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window()), line);
  gtk_widget_show(line);
  gtk_widget_grab_focus(line);
  app_.page_lost();
}

namespace {

// Long enough for a busy window manager to answer, short enough that one which never does
// keeps the window from the screen only briefly.
constexpr guint kFrameWaitMs = 1500;

GdkAtom frame_extents_atom() { return gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"); }

// A decorated X11 window under a manager that tells frame sizes in advance.
bool frame_is_coming(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!GDK_IS_X11_DISPLAY(display) || !gtk_window_get_decorated(window)) return false;
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  return gdk_x11_screen_supports_net_wm_hint(screen, frame_extents_atom()) &&
         gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS"));
}

bool has_frame_extents(GdkWindow* gdk) {
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  const bool found = gdk_property_get(gdk, frame_extents_atom(), gdk_atom_intern_static_string("CARDINAL"), 0, 4, FALSE,
                                      &type, &format, &length, &data);
  const Owned<guchar, g_free> owned(data);
  return found && owned;
}

// Asks the manager to put the frame sizes it will use on the not yet mapped window.
void request_frame_extents(GdkWindow* gdk) {
  GdkDisplay* display = gdk_window_get_display(gdk);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(gdk);
  event.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_REQUEST_FRAME_EXTENTS");
  event.xclient.format = 32;
  XSendEvent(xdisplay, GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_window_get_screen(gdk))), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(xdisplay);
}

}  // namespace

void ShellWindow::when_framed(std::function<void()> ready) {
  gtk_widget_realize(GTK_WIDGET(window()));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window()));
  if (!gdk || !frame_is_coming(window()) || has_frame_extents(gdk)) {
    ready();
    return;
  }
  on_framed_ = std::move(ready);
  gdk_window_set_events(gdk, static_cast<GdkEventMask>(gdk_window_get_events(gdk) | GDK_PROPERTY_CHANGE_MASK));
  g_signal_connect(window(), "property-notify-event", G_CALLBACK(on_property_notify), this);
  frame_timeout_ = g_timeout_add(
      kFrameWaitMs,
      +[](gpointer self) -> gboolean {
        auto* w = static_cast<ShellWindow*>(self);
        w->frame_timeout_ = 0;
        w->framed();
        return G_SOURCE_REMOVE;
      },
      this);
  request_frame_extents(gdk);
}

gboolean ShellWindow::on_property_notify(GtkWidget*, GdkEventProperty* event, gpointer self) {
  if (event->atom == frame_extents_atom() && event->state == GDK_PROPERTY_NEW_VALUE) {
    static_cast<ShellWindow*>(self)->framed();
  }
  return FALSE;
}

void ShellWindow::framed() {
  if (frame_timeout_) {
    g_source_remove(frame_timeout_);
    frame_timeout_ = 0;
  }
  if (!on_framed_) return;
  auto ready = std::move(on_framed_);
  on_framed_ = nullptr;
  ready();
}

void ShellWindow::set_listening(const std::string& event, bool on) {
  if (on) {
    listening_.insert(event);
    if (event == "resize") last_size_ = inner_size().value_or(Size{});
  } else {
    listening_.erase(event);
  }
}

void ShellWindow::emit(const std::string& event, const nlohmann::json& payload) {
  nlohmann::json message = {{"event", event}, {"payload", payload}};
  std::string script = "window.__corvaneBridgeEvent && window.__corvaneBridgeEvent(" + quote_json(message.dump()) + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
}

std::expected<Monitor, std::string> ShellWindow::monitor_facts(GdkMonitor* monitor) const {
  if (!monitor) return std::unexpected("no monitor");
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const double s = gdk_monitor_get_scale_factor(monitor);
  Monitor m;
  m.scale = s;
  m.work_x = static_cast<int>(area.x * s);
  m.work_y = static_cast<int>(area.y * s);
  m.work_width = to_physical(area.width, s);
  m.work_height = to_physical(area.height, s);
  return m;
}

std::expected<Monitor, std::string> ShellWindow::current_monitor() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window()));
  if (!gdk) return std::unexpected("the window is not realised");
  return monitor_facts(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk));
}

std::expected<Monitor, std::string> ShellWindow::primary_monitor() const {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window()));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor_facts(monitor);
}

std::expected<Size, std::string> ShellWindow::inner_size() const {
  int w = 0;
  int h = 0;
  gtk_window_get_size(window(), &w, &h);
  return Size{to_physical(w, scale()), to_physical(h, scale())};
}

std::expected<Size, std::string> ShellWindow::outer_size() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window()));
  if (!gdk) return std::unexpected("the window is not realised");
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);

  auto inner = inner_size();
  Size outer{to_physical(frame.width, scale()), to_physical(frame.height, scale())};
  // Before the window manager has framed the window its extents can lag behind the size.
  outer.width = std::max(outer.width, inner->width);
  outer.height = std::max(outer.height, inner->height);
  return outer;
}

std::expected<void, std::string> ShellWindow::set_inner_size(Size size) {
  const double s = scale();
  gtk_window_resize(window(), std::max(1, static_cast<int>(size.width / s)),
                    std::max(1, static_cast<int>(size.height / s)));
  return {};
}

std::expected<void, std::string> ShellWindow::set_position(int x, int y) {
  const double s = scale();
  gtk_window_move(window(), static_cast<int>(x / s), static_cast<int>(y / s));
  return {};
}

std::expected<void, std::string> ShellWindow::maximise() {
  gtk_window_maximize(window());
  return {};
}

std::expected<GObjectPtr<GtkWindow>, std::string> ShellWindow::gtk_window() const {
  if (!window()) return std::unexpected("the window has no toolkit window");
  return share(window());
}

// ---- The window operations the page may call ----------------------------------------------

namespace {

using OperationResult = std::expected<nlohmann::json, std::string>;

std::optional<double> number_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_number()) return std::nullopt;
  return args[key].get<double>();
}

bool has_state(ShellWindow& w, GdkWindowState flag) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window()));
  return gdk && (gdk_window_get_state(gdk) & flag) != 0;
}

OperationResult size_record(const std::expected<Size, std::string>& size) {
  if (!size) return std::unexpected(size.error());
  return nlohmann::json{{"width", size->width}, {"height", size->height}};
}

// Two numbers under `first` and `second`, or the refusal.
std::expected<std::pair<double, double>, std::string> two_numbers(const nlohmann::json& args, const char* first,
                                                                  const char* second) {
  auto a = number_arg(args, first);
  auto b = number_arg(args, second);
  if (!a || !b) return std::unexpected("two numbers are needed");
  return std::pair{*a, *b};
}

// An action: runs `act` on the toolkit window and answers null.
template <void (*Act)(GtkWindow*)>
OperationResult action(ShellWindow& w, const nlohmann::json&) {
  Act(w.window());
  return nullptr;
}

// A yes/no query on the toolkit window.
template <gboolean (*Ask)(GtkWindow*)>
OperationResult query(ShellWindow& w, const nlohmann::json&) {
  return static_cast<bool>(Ask(w.window()));
}

void toggle_maximised(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

struct WindowOperation {
  std::string_view name;
  OperationResult (*run)(ShellWindow&, const nlohmann::json& args);
};

// Every operation the page can reach through `window.<name>`, once the page rights allow it.
const WindowOperation kWindowOperations[] = {
    {"minimise", action<gtk_window_iconify>},
    {"maximise", action<gtk_window_maximize>},
    {"unmaximise", action<gtk_window_unmaximize>},
    {"toggleMaximise", action<toggle_maximised>},
    {"close", action<gtk_window_close>},
    {"startMove", [](ShellWindow& w, const nlohmann::json& args) { return w.start_drag(false, args); }},
    {"startResize", [](ShellWindow& w, const nlohmann::json& args) { return w.start_drag(true, args); }},
    {"setSize",
     [](ShellWindow& w, const nlohmann::json& args) -> OperationResult {
       auto size = two_numbers(args, "width", "height");
       if (!size) return std::unexpected(size.error());
       gtk_window_resize(w.window(), std::max(1, static_cast<int>(size->first)),
                         std::max(1, static_cast<int>(size->second)));
       return nullptr;
     }},
    {"setMinSize",
     [](ShellWindow& w, const nlohmann::json& args) -> OperationResult {
       auto size = two_numbers(args, "width", "height");
       if (!size) return std::unexpected(size.error());
       GdkGeometry hints{};
       hints.min_width = static_cast<int>(size->first);
       hints.min_height = static_cast<int>(size->second);
       gtk_window_set_geometry_hints(w.window(), nullptr, &hints, GDK_HINT_MIN_SIZE);
       return nullptr;
     }},
    {"setPosition",
     [](ShellWindow& w, const nlohmann::json& args) -> OperationResult {
       auto place = two_numbers(args, "x", "y");
       if (!place) return std::unexpected(place.error());
       gtk_window_move(w.window(), static_cast<int>(place->first), static_cast<int>(place->second));
       return nullptr;
     }},
    {"isMaximised", query<gtk_window_is_maximized>},
    {"isMinimised",
     [](ShellWindow& w, const nlohmann::json&) -> OperationResult { return has_state(w, GDK_WINDOW_STATE_ICONIFIED); }},
    {"isFullscreen",
     [](ShellWindow& w, const nlohmann::json&) -> OperationResult {
       return has_state(w, GDK_WINDOW_STATE_FULLSCREEN);
     }},
    {"isFocused", query<gtk_window_is_active>},
    {"isVisible",
     [](ShellWindow& w, const nlohmann::json&) -> OperationResult {
       return static_cast<bool>(gtk_widget_is_visible(GTK_WIDGET(w.window())));
     }},
    {"isDecorated", query<gtk_window_get_decorated>},
    {"isResizable", query<gtk_window_get_resizable>},
    {"innerSize", [](ShellWindow& w, const nlohmann::json&) { return size_record(w.inner_size()); }},
    {"outerSize", [](ShellWindow& w, const nlohmann::json&) { return size_record(w.outer_size()); }},
    {"scaleFactor", [](ShellWindow& w, const nlohmann::json&) -> OperationResult { return w.scale(); }},
    {"title",
     [](ShellWindow& w, const nlohmann::json&) -> OperationResult {
       const char* title = gtk_window_get_title(w.window());
       return std::string(title ? title : "");
     }},
    {"theme",
     [](ShellWindow&, const nlohmann::json&) -> OperationResult {
       gboolean dark = FALSE;
       g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
       return dark ? "dark" : "light";
     }},
};

const WindowOperation* find_window_operation(std::string_view name) {
  for (const auto& operation : kWindowOperations) {
    if (operation.name == name) return &operation;
  }
  return nullptr;
}

std::string unknown_operation(std::string_view name) {
  return "window." + quoted_name(name) + " is not an operation of this shell";
}

}  // namespace

// A move (`resize` false) or resize drag from the pointer press that led to the call.
std::expected<nlohmann::json, std::string> ShellWindow::start_drag(bool resize, const nlohmann::json& args) {
  if (!last_press_) return std::unexpected("no pointer press to start from");
  guint button = 1;
  gdk_event_get_button(last_press_.get(), &button);
  double x = 0;
  double y = 0;
  gdk_event_get_root_coords(last_press_.get(), &x, &y);
  const guint32 time = gdk_event_get_time(last_press_.get());
  if (!resize) {
    gtk_window_begin_move_drag(window(), static_cast<int>(button), static_cast<int>(x), static_cast<int>(y), time);
    return nullptr;
  }
  static const std::map<std::string, GdkWindowEdge> kEdges = {
      {"North", GDK_WINDOW_EDGE_NORTH},
      {"South", GDK_WINDOW_EDGE_SOUTH},
      {"East", GDK_WINDOW_EDGE_EAST},
      {"West", GDK_WINDOW_EDGE_WEST},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
      {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
  };
  std::string direction = args.is_object() && args.contains("direction") && args["direction"].is_string()
                              ? args["direction"].get<std::string>()
                              : "";
  auto edge = kEdges.find(direction);
  if (edge == kEdges.end()) return std::unexpected("unknown resize direction");
  gtk_window_begin_resize_drag(window(), edge->second, static_cast<int>(button), static_cast<int>(x),
                               static_cast<int>(y), time);
  return nullptr;
}

namespace {

OperationResult run_operation(ShellWindow* window, const std::string& name, const nlohmann::json& args) {
  const WindowOperation* operation = find_window_operation(name);
  if (!operation) return std::unexpected(unknown_operation(name));
  if (!window) return std::unexpected("the window is not open");
  return operation->run(*window, args);
}

}  // namespace

std::expected<nlohmann::json, std::string> ShellWindow::operate(const std::string& name, const nlohmann::json& args) {
  return run_operation(this, name, args);
}

// ---- The application ----------------------------------------------------------------------

void GtkShellApp::create_web_context() {
  // Persistent storage in the application's own folders, so local storage survives restarts
  // and never mixes with another WebKit program's.
  const GText data(g_build_filename(g_get_user_data_dir(), identifier().c_str(), nullptr));
  const GText cache(g_build_filename(g_get_user_cache_dir(), identifier().c_str(), nullptr));
  auto manager =
      adopt(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                     data.get(), "base-cache-directory", cache.get(), nullptr)));
  web_context_ = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  webkit_web_context_set_sandbox_enabled(web_context(), TRUE);
  webkit_web_context_set_cache_model(web_context(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(web_context(), scheme.c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

GObjectPtr<WebKitUserContentManager> GtkShellApp::make_content_manager() {
  auto owned = adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* content = owned.get();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, kBridgeWorld);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), this);
  content_managers_.push_back(share(content));

  std::string relay = kRelayJs;
  relay.replace(relay.find("@BRIDGE_KEY@"), 12, bridge_key_);
  const UserScriptPtr relay_script(webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                    kBridgeWorld, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, relay_script.get());
  for (const auto& source : context().page_scripts) {
    const UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
  }
  return owned;
}

// Files are decoded on a worker; the request is finished back on the main thread.
void GtkShellApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkShellApp*>(self);
  // Shared so the worker's copy of the closure never drops the last reference off the main
  // thread: the reply closure runs there and holds its own.
  std::shared_ptr<WebKitURISchemeRequest> pending = share(request);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  rt::post_worker([pending = std::move(pending), uri = std::move(uri), context = app->shared_context()]() mutable {
    auto response = std::make_shared<serving::Response>(serving::serve(*context, uri));
    rt::run_on_main([request = std::move(pending), response] {
      const std::size_t size = response->body.size();
      auto body = std::make_unique<std::string>(std::move(response->body));
      const GBytesPtr bytes(g_bytes_new_with_free_func(
          body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body.get()));
      body.release();  // now the bytes' to free
      auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
      auto reply = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
      webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response->status), nullptr);
      webkit_uri_scheme_response_set_content_type(reply.get(), response->content_type.c_str());
      HeadersPtr headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
      soup_message_headers_append(headers.get(), "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
      soup_message_headers_append(headers.get(), "Content-Type", response->content_type.c_str());
      if (response->policy)
        soup_message_headers_append(headers.get(), "Content-Security-Policy", response->policy->c_str());
      // The response takes the headers over.
      webkit_uri_scheme_response_set_http_headers(reply.get(), headers.release());
      webkit_uri_scheme_request_finish_with_response(request.get(), reply.get());
    });
  });
}

gboolean GtkShellApp::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                 gpointer self) {
  auto* app = static_cast<GtkShellApp*>(self);
  if (!jsc_value_is_string(message)) return FALSE;
  // As bytes, with their length: a text argument that follows the call (below) may hold NULs.
  const Owned<GBytes, g_bytes_unref> bytes(jsc_value_to_string_as_bytes(message));
  gsize size = 0;
  const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
  app->handle_message(std::string_view(data ? data : "", data ? size : 0), jsc_value_get_context(message), reply);
  return TRUE;
}

void GtkShellApp::handle_message(std::string_view payload, JSCContext* js, WebKitScriptMessageReply* reply) {
  const bool local = window_ && is_own_origin(webkit_web_view_get_uri(window_->view()));
  // Commands are refused before their arguments are read: a foreign page's at once, and one
  // longer than the command could accept by its length alone.
  auto admit = [this, local](std::string_view kind, std::string_view name,
                             std::size_t size) -> std::optional<std::string> {
    if (kind != "command") return std::nullopt;
    if (!local) return "Command " + quoted_name(name) + " not allowed by ACL";
    return limit_ ? limit_(name, size) : std::nullopt;
  };
  // A call without this process's key did not come through our bridge: it gets no answer.
  auto message = bridge_message::read(payload, bridge_key_, message_bound_, admit);
  if (!message) return;
  const auto id = message->id;
  const std::string& kind = message->kind;
  const std::string& name = message->name;

  // The references move into the closure that runs on the main thread, so the last one is
  // never dropped on the worker that answered.
  std::shared_ptr<WebKitScriptMessageReply> owned_reply =
      Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>(webkit_script_message_reply_ref(reply));
  std::shared_ptr<JSCContext> owned_js = share(js);
  // Either way of answering (one at most) hands the envelope to the page on the main thread.
  // A text reply follows its envelope after a line feed, unescaped, as long texts do in
  // requests.
  struct Target {
    std::shared_ptr<WebKitScriptMessageReply> reply;
    std::shared_ptr<JSCContext> js;
  };
  auto target = std::make_shared<Target>(Target{std::move(owned_reply), std::move(owned_js)});
  auto answer = [target](std::string envelope) {
    auto deliver = [reply = std::move(target->reply), js = std::move(target->js), envelope = std::move(envelope)] {
      const Owned<GBytes, g_bytes_unref> bytes(g_bytes_new_static(envelope.data(), envelope.size()));
      auto value = adopt(jsc_value_new_string_from_bytes(js.get(), bytes.get()));
      webkit_script_message_reply_return_value(reply.get(), value.get());
    };
    if (g_main_context_is_owner(g_main_context_default())) {
      deliver();
    } else {
      rt::run_on_main(std::move(deliver));
    }
  };
  const std::string head = "{\"id\":" + std::to_string(id);
  Responder responder(
      [answer, head](bool ok, std::string text) {
        answer(head +
               (ok ? ",\"ok\":true,\"value\":" + text + "}" : ",\"ok\":false,\"error\":" + quote_json(text) + "}"));
      },
      [answer, head](std::string text) { answer(head + ",\"ok\":true,\"raw\":true}\n" + text); });

  if (message->refusal) {
    responder.reject(std::move(*message->refusal));
    return;
  }
  if (kind == "command") {
    if (message->too_deep) {
      responder.reject(args::nested_too_deep(name));
      return;
    }
    Invocation call;
    call.name = name;
    call.args = std::move(message->args);
    call.ill_formed = std::move(message->ill_formed);
    call.app = this;
    call.window = window_.get();
    call.responder = std::move(responder);
    if (!handler_ || !handler_(call)) {
      if (call.responder) call.responder.reject("Command " + quoted_name(name) + " not found");
    }
    return;
  }

  const std::string operation = kind + "." + name;
  const std::string named = quoted_name(operation);
  if (!local || !window_ || !context().rights.allows(window_->label(), operation)) {
    responder.reject(named + " not allowed by the page rights");
    return;
  }
  if (message->too_deep) {
    responder.reject(args::nested_too_deep(operation));
    return;
  }
  const nlohmann::json args = message->args.value_or(nlohmann::json::object());
  if (kind == "event") {
    const std::string event =
        args.is_object() && args.contains("event") && args["event"].is_string() ? args["event"].get<std::string>() : "";
    if (event != "resize" && event != "focus") {
      responder.reject("unknown event " + quoted_name(event));
      return;
    }
    window_->set_listening(event, name == "listen");
    responder.resolve(nullptr);
    return;
  }
  if (kind == "window") {
    auto result = window_->operate(name, args);
    if (result) {
      responder.resolve(*result);
    } else {
      responder.reject(result.error());
    }
    return;
  }
  responder.reject(named + " is not an operation of this shell");
}

std::optional<FilePath> GtkShellApp::show_file_dialog(const FileDialogRequest& request) {
  if (!file_dialogs_) return std::nullopt;
  using Answer = std::optional<FilePath>;
  auto [done, answer] = rt::pending<Answer>();
  rt::run_on_main([this, request, done]() {
    const bool save = request.kind == FileDialogKind::Save;
    GtkWindow* parent = window_ ? window_->window() : nullptr;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title ? request.title->c_str() : (save ? "Save File" : "Open File"), parent,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.directory) gtk_file_chooser_set_current_folder(chooser, request.directory->c_str());
    if (save && request.file_name) gtk_file_chooser_set_current_name(chooser, request.file_name->c_str());
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, (ext == "*" ? ext : "*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // The open dialog holds itself and the waiting caller; both go with the answer.
    struct Open {
      rt::Completer<Answer> done;
      GObjectPtr<GtkFileChooserNative> dialog;
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* open = static_cast<Open*>(data);
          Answer chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (auto file = adopt(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d)))) {
              if (GText path{g_file_get_path(file.get())}) {
                chosen = FilePath::local(path.get());
              } else if (GText uri{g_file_get_uri(file.get())}) {
                chosen = FilePath::uri(uri.get());
              }
            }
          }
          open->done.complete(std::move(chosen));
          auto last = std::move(open->dialog);
        }),
        new Open{done, adopt(dialog)}, +[](gpointer data, GClosure*) { delete static_cast<Open*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return answer.join();
}

GtkShellApp::~GtkShellApp() {
  window_.reset();
  for (const auto& content : content_managers_) g_signal_handlers_disconnect_by_data(content.get(), this);
}

void GtkShellApp::first_turn() {
  // The web context waits for the proxy: where the web process reaches the accessibility bus is
  // settled before it starts.
  AssistiveBus::start(identifier(), [this](std::unique_ptr<AssistiveBus> bus) {
    assistive_bus_ = std::move(bus);
    create_web_context();
    if (assistive_bus_) assistive_bus_->admit(web_context());
    open_window();
  });
}

void GtkShellApp::before_reload(std::function<void()> load) {
  if (assistive_bus_) {
    assistive_bus_->revive(std::move(load));
  } else {
    load();
  }
}

void GtkShellApp::open_window() {
  // The window's first load starts the web process.
  auto create = [this] { window_ = std::make_unique<ShellWindow>(*this, context().window); };
  if (assistive_bus_) {
    assistive_bus_->serve(create);
  } else {
    create();
  }
  // The setup step sizes the window against its frame, so it waits until the frame is known;
  // the window is shown once it has its size and place.
  window_->when_framed([this] {
    if (setup_) {
      auto result = setup_(*this);
      if (!result) {
        std::fprintf(stderr, "Failed to setup app: %s\n", result.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
      }
    }
    window_->show();
  });
}

int GtkShellApp::run() {
  g_idle_add_full(
      G_PRIORITY_HIGH,
      +[](gpointer self) -> gboolean {
        static_cast<GtkShellApp*>(self)->first_turn();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  // The program may end without running destructors: the proxy and its folder go now.
  assistive_bus_.reset();
  return 0;
}

}  // namespace

std::vector<std::string_view> window_operations() {
  std::vector<std::string_view> names;
  for (const auto& operation : kWindowOperations) names.push_back(operation.name);
  return names;
}

std::string version_text() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

Builder::Builder() = default;
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::file_dialog_module() {
  file_dialogs_ = true;
  return *this;
}
Builder& Builder::command_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
Builder& Builder::command_limit(CommandLimit limit) {
  limit_ = std::move(limit);
  return *this;
}
Builder& Builder::message_bound(std::size_t bytes) {
  message_bound_ = bytes;
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::page_lost(PageLostHook hook) {
  page_lost_ = std::move(hook);
  return *this;
}

std::expected<std::unique_ptr<Running>, std::string> Builder::build(Context context) {
  GError* failure = nullptr;
  int argc = 0;
  char** argv = nullptr;
  const bool started = gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &failure);
  const ErrorPtr error(failure);
  if (!started) {
    std::string message = "Failed to initialize gtk backend!: ";
    message += error ? error->message : "the display could not be opened";
    return std::unexpected(message);
  }
  // The window's class names the application as its desktop entry and icon do, whatever the
  // executable happens to be called, so launchers and docks match the window to them.
  if (!context.identifier.empty()) gdk_set_program_class(context.identifier.c_str());
  auto app = std::make_unique<GtkShellApp>(std::move(context), std::move(handler_), std::move(limit_), message_bound_,
                                           std::move(setup_), std::move(page_lost_), file_dialogs_);
  for (auto& add : state_) add(*app);
  return std::unique_ptr<Running>(std::move(app));
}

namespace testing {

void load_foreign_html(App& app, const std::string& html, const std::string& base_uri) {
  auto* window = dynamic_cast<ShellWindow*>(app.window("main"));
  if (!window) return;
  window->allow_next_foreign_load();
  webkit_web_view_load_html(window->view(), html.c_str(), base_uri.c_str());
}

void watch_title(App& app, std::function<void(const std::string&)> callback) {
  if (auto* shell_app = dynamic_cast<GtkShellApp*>(&app)) shell_app->title_watcher = std::move(callback);
}

std::expected<nlohmann::json, std::string> run_window_operation(App& app, const std::string& name,
                                                                const nlohmann::json& args) {
  return run_operation(dynamic_cast<ShellWindow*>(app.window("main")), name, args);
}

}  // namespace testing
}  // namespace shell
