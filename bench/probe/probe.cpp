// A measuring probe for the real program, loaded only by the benchmarks (LD_PRELOAD); it is
// never part of the program or of its page. It adds one script to the page (the file named by
// CORVANE_PROBE_SCRIPT, run at document start in the page's own world), gives that script a
// message channel whose messages are appended, one per line, to CORVANE_PROBE_OUT, watches
// the GTK main loop with a 50 ms timer, and mirrors the page's title into the window title, so
// a start-up script that waits for a window title sees the page's own moment.
//
// It wraps two WebKit entry points the program calls once each: the content manager's
// creation (to add the script and the channel) and the first load of the web view.

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

FILE* out = nullptr;

void write_line(const char* kind, const std::string& text) {
  if (!out) return;
  std::fprintf(out, "%s %s\n", kind, text.c_str());
  std::fflush(out);
}

std::string read_file(const char* path) {
  std::string text;
  if (FILE* f = std::fopen(path, "rb")) {
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

template <typename F>
F next_symbol(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (!symbol) {
    std::fprintf(stderr, "probe: %s not found\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(symbol);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  write_line("page", text ? text : "");
  g_free(text);
}

// The GTK main loop's own lateness, measured as the page's is: a tick expected every 50 ms,
// reported once a second for that second.
struct LoopWatch {
  gint64 started = 0;
  gint64 last = 0;
  double longest_ms = 0;
  double blocked_ms = 0;
  int ticks = 0;
};
LoopWatch loop;

gboolean on_tick(gpointer) {
  const gint64 now = g_get_monotonic_time();
  const double late_ms = (now - loop.last) / 1000.0 - 50.0;
  if (late_ms > 20.0) loop.blocked_ms += late_ms;
  if (late_ms > loop.longest_ms) loop.longest_ms = late_ms;
  loop.last = now;
  if (++loop.ticks % 20 == 0) {
    char line[160];
    std::snprintf(line, sizeof line, "{\"elapsed\":%.1f,\"longest\":%.1f,\"blocked\":%.1f}",
                  (now - loop.started) / 1000.0, loop.longest_ms, loop.blocked_ms);
    write_line("ui", line);
    loop.longest_ms = 0;
    loop.blocked_ms = 0;
  }
  return G_SOURCE_CONTINUE;
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  const char* title = webkit_web_view_get_title(view);
  if (GTK_IS_WINDOW(top) && title && *title) gtk_window_set_title(GTK_WINDOW(top), title);
}

__attribute__((constructor)) void start() {
  // WebKit's own processes inherit the environment; they have nothing to probe.
  unsetenv("LD_PRELOAD");
  if (const char* path = std::getenv("CORVANE_PROBE_OUT")) out = std::fopen(path, "a");
}

}  // namespace

extern "C" WebKitUserContentManager* webkit_user_content_manager_new() {
  static auto real = next_symbol<WebKitUserContentManager* (*)()>("webkit_user_content_manager_new");
  WebKitUserContentManager* manager = real();
  const char* path = std::getenv("CORVANE_PROBE_SCRIPT");
  if (!path) return manager;
  const char* options = std::getenv("CORVANE_PROBE_OPTIONS");
  const std::string source =
      "(function (probeOptions) {\n" + read_file(path) + "\n})(" + (options && *options ? options : "{}") + ");\n";
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(manager, "script-message-received::corvaneProbe", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, "corvaneProbe");
  return manager;
}

extern "C" void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  static auto real = next_symbol<void (*)(WebKitWebView*, const gchar*)>("webkit_web_view_load_uri");
  static bool first = true;
  if (first) {
    first = false;
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
    if (out) {
      loop.started = loop.last = g_get_monotonic_time();
      g_timeout_add(50, on_tick, nullptr);
    }
  }
  real(view, uri);
}
