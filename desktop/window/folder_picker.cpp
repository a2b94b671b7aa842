/*
 * Shows GTK's native file chooser without blocking and delivers the choice as JSON.
 * show_open_dialog returns once the dialog is on its way to the screen; on_response later builds
 * the result, calls `done` and releases the heap-allocated PickerRequest that links the two.
 */
#include "desktop/window/folder_picker.hpp"

namespace brindle::desktop {
namespace {

struct PickerRequest {
  GtkFileChooserNative* dialog;
  bool multiple;
  std::function<void(nlohmann::json)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<PickerRequest*>(data);
  // Stays null unless the user accepted, and also when a single choice yields no file name.
  nlohmann::json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    // GTK hands over both the list and its strings, so each name is copied into the JSON and then
    // freed, and the list after them.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    nlohmann::json paths = nlohmann::json::array();
    for (GSList* f = files; f; f = f->next) {
      paths.push_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    if (request->multiple)
      result = paths;
    else if (!paths.empty())
      result = paths.front();
  }
  // `done` is stored in the request, so it has to run before the delete. The unref gives back the
  // reference from gtk_file_chooser_native_new, which GTK does not drop by itself.
  request->done(std::move(result));
  g_object_unref(request->dialog);
  delete request;
}

} // namespace

void show_open_dialog(GtkWindow* parent, const DialogOpenOptions& options,
                      std::function<void(nlohmann::json)> done) {
  const GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title =
      options.title.empty() ? (options.directory ? "Select Folder" : "Open") : options.title;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent, action, options.directory ? "_Select" : "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
  if (options.default_path)
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options.default_path->c_str());
  // on_response frees this, so the request must not be used after the dialog has answered.
  auto* request = new PickerRequest{dialog, options.multiple, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

} // namespace brindle::desktop
