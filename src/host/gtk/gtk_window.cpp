#include "host/gtk/gtk_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/log.h"
#include "host/app_config.h"
#include "host/assets.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_drop.h"
#include "host/page_scripts.h"
#include "host/permissions.h"
#include "platform/paths.h"

namespace quillfern::host::gtk {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::host::gtk";

struct Window {
  const AppConfig* config = nullptr;
  std::shared_ptr<GtkBackend> backend;
  std::shared_ptr<Host> host;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The page and everything it loads, from the compiled-in assets, on quillfern://localhost/.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri || g_strcmp0(g_uri_get_host(uri), "localhost") != 0) {
    if (uri) g_uri_unref(uri);
    return finish_not_found(request);
  }
  std::optional<ServedAsset> served = serve_asset(*w->config->assets, g_uri_get_path(uri), w->config->csp);
  g_uri_unref(uri);
  if (!served) return finish_not_found(request);

  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
  if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Main thread: hands one answer to the page's pending promise, as the JSON text of the envelope,
// which the page's transport parses. A text crosses to the page's process as it is; a value made
// here from the JSON would be built as objects in this process and copied over field by field,
// which for the 5.6 MiB start-up list of 10,000 jobs took the window seconds.
void send_reply(JSCContext* context, WebKitScriptMessageReply* reply, const Answer& answer) {
  std::string envelope;
  if (answer.ok && json::accept(answer.text)) {
    envelope = "{\"ok\":" + answer.text + "}";
  } else {
    std::string error = answer.ok ? "The answer was not JSON" : answer.text;
    envelope = json{{"err", error}}.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  JSCValue* value = jsc_value_new_string(context, envelope.c_str());
  if (value) {
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, "The answer could not be passed to the page");
  }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  JSCContext* context = jsc_value_get_context(value);
  char* text = jsc_value_to_json(value, 0);
  json message = text ? json::parse(text, nullptr, false) : json();
  g_free(text);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    send_reply(context, reply, Answer{false, "The page sent a call without a command name"});
    return TRUE;
  }
  std::string cmd = message["cmd"].get<std::string>();
  json args = message.contains("args") ? message["args"] : json::object();

  const char* page = webkit_web_view_get_uri(w->view);
  CallOrigin origin{"main", page && classify_navigation(page, kAppOrigin) == Navigation::Allow};

  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  std::shared_ptr<MainQueue> queue = w->backend->queue();
  Resolver resolver(cmd, [queue, context, reply](Answer answer) {
    // Answers and events share the one FIFO to the main thread, so they reach the page in order.
    queue->post([context, reply, answer = std::move(answer)] {
      send_reply(context, reply, answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  w->host->dispatch(std::move(cmd), std::move(args), origin, std::move(resolver));
  return TRUE;
}

// The page never leaves the app's origin: outside addresses that the opener scope allows go to the
// system's handler (on a user's click), everything else is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* w = static_cast<Window*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  Navigation n = classify_navigation(target, kAppOrigin);
  if (n == Navigation::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (n == Navigation::OpenExternally && webkit_navigation_action_is_user_gesture(action)) {
    if (Status s = w->host->open_url(target); !s) log::warn(kTarget, "Failed to open {}: {}", url_for_log(target), s.error());
  } else {
    log::warn(kTarget, "Refused navigation to {}", url_for_log(target));
  }
  return TRUE;
}

void start_page(Window& w) {
  std::string start = std::string(kAppOrigin) + "/";
  webkit_web_view_load_uri(w.view, start.c_str());
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->backend->detach();
  w->view = nullptr;
  gtk_main_quit();
}

WebKitWebView* make_view(Window& w) {
  std::filesystem::path data_dir = platform::app_data_dir();
  platform::ensure_private_dir(data_dir);
  // The page's storage (the debug log among it) lives in the app's data folder and survives restarts.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (data_dir / "webview").c_str(), "base-cache-directory", (data_dir / "webview-cache").c_str(),
      nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve_scheme, &w, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string signal = std::string("script-message-with-reply-received::") + kMessageHandlerName;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandlerName, nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(page_script(PageTransport::WebKitMessage).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  // The page copies its debug log to the clipboard after awaiting the host for the system facts,
  // by which time the click no longer counts as the user's gesture; the engine refuses such a
  // write unless scripts may use the clipboard.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // With host logging at debug level the page's console (policy violations included) goes to
  // standard output.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, log::enabled(log::Level::Debug, kTarget));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  return view;
}

// Without a GPU render node (a virtual machine, a remote or virtual X display) the web engine's
// DMA-BUF renderer has no hardware to draw with, and its fallback held the page's first frame
// back for about a second; the shared-memory renderer draws at once there. A value the user set
// for the variable is kept. Called before the toolkit starts any thread.
void prefer_shared_memory_rendering_without_gpu() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return;
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace

// Shown before any window of the agent exists (another agent holds the data folder): in the
// window's dark theme, titled with the agent's name, since a bare dialog says nothing of who
// refuses to start.
void show_startup_error(const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  g_set_application_name(kProductName);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kProductName);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

int run_window(HostOptions options, const AppConfig& config) {
  prefer_shared_memory_rendering_without_gpu();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Failed to setup app: cannot open the display\n");
    return 1;
  }
  // The page is dark; the pop-up of a <select> and other native menus are drawn by the toolkit,
  // in its theme rather than the page's, so ask for the theme's dark variant to match.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());

  Window w;
  w.config = &config;
  w.backend = std::make_shared<GtkBackend>(config.product_name);
  w.host = Host::create(std::move(options), config, w.backend);
  // The page starts loading first: the web engine starts its own processes for it, which takes
  // most of the time before the first frame, and the set-up below runs meanwhile. Scheme requests
  // and page calls are only handled by the main loop, which starts after the set-up, so the page's
  // first call finds the state in place.
  w.view = make_view(w);
  g_object_ref_sink(w.view);
  start_page(w);
  // The store, the settings and the crash recovery: a store that cannot be opened ends the program
  // before any window is shown.
  if (Status s = w.host->run_setup(); !s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    gtk_widget_destroy(GTK_WIDGET(w.view));
    g_object_unref(w.view);
    return 1;
  }

  const WindowConfig& main = config.main_window();
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w.window);
  gtk_window_set_title(window, main.title.c_str());
  gtk_window_set_default_size(window, main.width, main.height);
  GdkGeometry hints{};
  hints.min_width = main.min_width;
  hints.min_height = main.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (main.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, main.resizable);
  if (!config.icon.rgba.empty()) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(config.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, config.icon.width,
                                               config.icon.height, config.icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_object_unref(w.view);  // the window holds the view now
  if (main.drag_drop) take_file_drops(GTK_WIDGET(w.view), w.host.get());
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), &w);
  w.backend->attach(window, w.view);

  gtk_widget_show_all(w.window);
  gtk_window_present(window);
  gtk_main();
  w.host->shutdown();
  return 0;
}

}  // namespace quillfern::host::gtk
