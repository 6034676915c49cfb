// "dialog": the native file and folder chooser (through the desktop portal
// where there is one).
#include <filesystem>
#include <memory>

#include <gtk/gtk.h>

#include "vorel/plugins/plugin.hpp"
#include "vorel/window/window_core.hpp"

namespace vorel {

namespace {

struct OpenOptions {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string default_path;
  nlohmann::json filters;  // [{name, extensions: [...]}]
};

OpenOptions read_options(const nlohmann::json& args) {
  const nlohmann::json* o = &args;
  // The options may be nested or flat: `{"options": {"multiple": true}}` and `{"multiple": true}`
  // read the same. An `options` that is not an object is ignored and the outer object is read.
  if (args.is_object() && args.contains("options") && args["options"].is_object()) o = &args["options"];
  OpenOptions out;
  if (!o->is_object()) return out;
  // `value` falls back only when the key is absent; a value that is not a boolean throws and so
  // rejects the call. A mistyped title or path below is just ignored.
  out.directory = o->value("directory", false);
  out.multiple = o->value("multiple", false);
  if (auto t = string_arg(*o, "title")) out.title = *t;
  if (auto p = string_arg(*o, "defaultPath")) out.default_path = *p;
  if (o->contains("filters") && (*o)["filters"].is_array()) out.filters = (*o)["filters"];
  return out;
}

// Runs once the user has answered, long after `handle` returned. It owns the Resolver behind
// `data` and the dialog's creation reference, and releases both, so it must run only once for a
// dialog.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Resolver> resolver(static_cast<Resolver*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (response != GTK_RESPONSE_ACCEPT) {
    // Cancelling or closing is an ordinary answer, null, not an error.
    resolver->resolve(nullptr);
  } else if (gtk_file_chooser_get_select_multiple(chooser)) {
    nlohmann::json paths = nlohmann::json::array();
    // The caller owns both the list and each name in it. The JSON array copies a name before it is
    // freed.
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) {
      paths.push_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    resolver->resolve(paths);
  } else {
    char* file = gtk_file_chooser_get_filename(chooser);
    // GTK gives null when the choice has no local path; the page then gets null, as after a
    // cancel.
    resolver->resolve(file ? nlohmann::json(file) : nlohmann::json(nullptr));
    g_free(file);
  }
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
}

class DialogPlugin : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }

  bool handle(PluginInvocation& call) override {
    if (call.command != "open") return false;
    auto options = read_options(call.args);
    GtkWindow* parent = call.window.core() ? call.window.core()->window : nullptr;
    auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = !options.title.empty() ? options.title : options.directory ? "Select Folder" : "Open File";
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), parent, action, options.directory ? "_Select" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    // A directory opens as the current folder, any other path is preselected: `/tmp` shows its
    // contents, `/tmp/a.txt` shows `/tmp` with the file chosen. The error code keeps a path that
    // cannot be examined from throwing; it is treated as a file name.
    if (!options.default_path.empty()) {
      std::error_code ec;
      if (std::filesystem::is_directory(options.default_path, ec))
        gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
      else
        gtk_file_chooser_set_filename(chooser, options.default_path.c_str());
    }
    // Filters stay null when the page gave none. Extensions come without a dot or star, so `png`
    // becomes `*.png`.
    if (options.filters.is_array() && !options.directory) {
      for (auto& f : options.filters) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
        if (f.contains("extensions") && f["extensions"].is_array())
          for (auto& ext : f["extensions"])
            if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
      }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The answer comes after this call has ended, so the handler gets its own heap copy of the
    // resolver and frees it.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Resolver(call.resolver));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return true;
  }
};

}  // namespace

std::shared_ptr<Plugin> dialog_plugin() { return std::make_shared<DialogPlugin>(); }

}  // namespace vorel
