/*
 * Shows GTK dialogs, opens addresses with the default handler and reveals files in the file
 * manager. Dialogs and reveals return before their outcome is known: the caller's done function
 * travels in a heap record passed to GTK or GIO as a plain pointer, and the callback takes that
 * record back into a unique_ptr, reports the outcome and frees it. A reveal passes its record
 * through a chain of such callbacks, so exactly one step owns it at a time.
 */
#include "host/gtk/gtk_backend.h"

#include <cctype>
#include <filesystem>
#include <memory>
#include <vector>

#include "host/page_scripts.h"

namespace quillfern::host::gtk {
namespace {

// "mp4" -> "*.[mM][pP]4": GTK's patterns are case-sensitive, file names here are not.
std::string any_case_pattern(const std::string& extension) {
  // Without this case "*" would need a dot in the name and leave out files that have no extension.
  if (extension == "*") return "*";
  std::string p = "*.";
  // Unsigned, because std::isalpha is undefined for negative char values.
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // A wildcard inside brackets stands for itself, so "a*b" becomes "*.[aA][*][bB]".
      p += '[';
      p += static_cast<char>(c);
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

// What the response handler needs once show_file_dialog has returned.
struct FileDialogCall {
  FileDialogRequest request;
  std::function<void(Answer)> done;
};

void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialogCall> call(static_cast<FileDialogCall*>(data));
  // Stays unset for a response other than accept, such as cancel or closing the dialog;
  // file_dialog_answer can thus tell a cancelled dialog from a list of picks.
  std::optional<std::vector<std::string>> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    picked.emplace();
    // The caller owns both the list and each name in it, so each name is freed after it has been
    // copied and the list itself at the end.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      picked->push_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  call->done(file_dialog_answer(call->request, picked));
  // A native chooser is not a widget: the reference from gtk_file_chooser_native_new is held until
  // here, and dropping it releases the dialog.
  g_object_unref(dialog);
}

struct MessageDialogCall {
  MessageDialogRequest request;
  std::function<void(Answer)> done;
};

void on_message_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageDialogCall> call(static_cast<MessageDialogCall*>(data));
  // These are the two codes that show_message_dialog gives its confirming button. Closing the
  // window yields another code and counts as a refusal.
  bool accepted = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  call->done(message_dialog_answer(call->request, accepted));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Launches synchronously, so the calling thread waits. The message belongs to the GError and is
// copied before the error is freed.
Status launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = error ? error->message : "no handler";
  if (error) g_error_free(error);
  return fail(text);
}

}  // namespace

void GtkBackend::post_event(std::string name, std::string payload_json) {
  // The event is handed over as script text through queue_, with no direct GTK call here, because
  // the caller may be on any thread.
  queue_->post_script(event_delivery_script(name, payload_json));
}

void GtkBackend::show_file_dialog(FileDialogRequest request, std::function<void(Answer)> done) {
  // Saving wins over directory when both are set.
  GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = request.title;
  if (title.empty()) title = request.save ? "Save File" : request.directory ? "Select Folder" : "Open File";
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), window_, action, request.save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple && !request.save);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, request.save);
  // Without a folder to start in the chooser shows "Recent", where a folder cannot be chosen:
  // a folder chooser then starts in the home folder.
  bool placed = false;
  // A folder becomes the starting place. When saving, "/home/u/clip.mov" is split into the folder
  // "/home/u" and the proposed name "clip.mov", whether or not the file exists. When opening, an
  // existing file is preselected and a missing one falls back to its parent folder. The error_code
  // forms keep an unreadable path from throwing.
  if (request.default_path) {
    std::error_code ec;
    std::filesystem::path p(*request.default_path);
    if (std::filesystem::is_directory(p, ec)) {
      placed = gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (request.save) {
      if (p.has_parent_path()) placed = gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (std::filesystem::exists(p, ec)) {
      placed = gtk_file_chooser_set_filename(chooser, p.c_str());
    } else if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec)) {
      placed = gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    }
  }
  if (!placed && request.directory) gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  for (const FileFilter& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // The request is moved away here, so everything that reads it must come before. From now on the
  // response handler owns the record.
  auto* call = new FileDialogCall{std::move(request), std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkBackend::show_message_dialog(MessageDialogRequest request, std::function<void(Answer)> done) {
  using B = MessageDialogRequest::Buttons;
  // The kind comes before the buttons: a yes/no request of kind "error" keeps the error type, and
  // only one that is neither error nor warning becomes a question.
  GtkMessageType type = request.kind == "error"     ? GTK_MESSAGE_ERROR
                        : request.kind == "warning" ? GTK_MESSAGE_WARNING
                        : request.buttons == B::YesNo ? GTK_MESSAGE_QUESTION
                                                      : GTK_MESSAGE_INFO;
  // The message goes in as an argument of "%s", so a percent sign in it, as in "50% done", is not
  // read as a format. No stock buttons are requested, because the labels can be set by the
  // request.
  GtkWidget* dialog = gtk_message_dialog_new(window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.empty() ? app_name_.c_str() : request.title.c_str());
  if (request.buttons != B::Ok) {
    std::string cancel = request.cancel_label.value_or(request.buttons == B::YesNo ? "_No" : "_Cancel");
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), request.buttons == B::YesNo ? GTK_RESPONSE_NO : GTK_RESPONSE_CANCEL);
  }
  std::string ok = request.ok_label.value_or(request.buttons == B::YesNo ? "_Yes" : "_OK");
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), request.buttons == B::YesNo ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
  // The confirming button is the default, so Enter accepts.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), request.buttons == B::YesNo ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
  auto* call = new MessageDialogCall{std::move(request), std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_dialog_response), call);
  gtk_widget_show(dialog);
}

Status GtkBackend::open_with_system(const std::string& url) {
  // GIO starts the default handler's program directly with the address as one argument.
  return launch_uri(url);
}

namespace {

// One "Show in folder": the file manager's own interface selects the item; without one (no
// session bus, no such service, an error), the folder opens with the default handler. Every step
// is asynchronous, so the main thread never waits for the bus or the launcher.
struct RevealCall {
  // Used for error texts and to find the parent folder; file_uri is what the file manager
  // receives.
  std::string path;
  std::string file_uri;
  std::function<void(Status)> done;
};

// Last step of the fallback; its outcome is the one reported to the caller.
void reveal_opened_folder(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) return call->done(Status{});
  std::string text = error ? error->message : "no handler";
  if (error) g_error_free(error);
  call->done(fail("Failed to reveal " + call->path + ": " + text));
}

void reveal_open_folder(std::unique_ptr<RevealCall> call) {
  std::filesystem::path folder = std::filesystem::path(call->path).parent_path();
  gchar* folder_uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (!folder_uri) return call->done(fail("Failed to reveal " + call->path + ": not a local path"));
  std::string uri = folder_uri;
  g_free(folder_uri);
  // release() hands the record to reveal_opened_folder; keeping it in the unique_ptr would free it
  // before that callback runs.
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, reveal_opened_folder, call.release());
}

void reveal_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // The error's text is dropped, because opening the folder is tried next and reports its own
  // result.
  if (error) g_error_free(error);
  if (reply) {
    g_variant_unref(reply);
    return call->done(Status{});
  }
  reveal_open_folder(std::move(call));
}

void reveal_with_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (error) g_error_free(error);
  if (!bus) return reveal_open_folder(std::move(call));
  // The "^as" format reads an array of C strings up to the null entry and copies them, so this
  // local array may go out of scope while the call is pending.
  const gchar* uris[] = {call->file_uri.c_str(), nullptr};
  // Without an answer within 5000 milliseconds the call fails, and reveal_shown goes on to open
  // the folder instead.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, reveal_shown, call.release());
  // Drops the reference from g_bus_get_finish; the pending call keeps the connection alive by
  // itself.
  g_object_unref(bus);
}

}  // namespace

void GtkBackend::reveal_in_folder(const std::string& path, std::function<void(Status)> done) {
  // The conversion fails for a path that is not absolute; done is then called before this function
  // returns. Otherwise it is called from a later callback.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return done(fail("Failed to reveal " + path + ": not a local path"));
  // The record copies the URI into a std::string, so the GLib string can be freed right after.
  auto* call = new RevealCall{path, uri, std::move(done)};
  g_free(uri);
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, reveal_with_bus, call);
}

}  // namespace quillfern::host::gtk
