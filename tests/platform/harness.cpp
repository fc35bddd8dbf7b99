/*
 * Runs a real App and drives it from inside its own main loop. The setup hook queues the test body
 * as an idle callback, and when the body returns the windows are closed so that the app's run can
 * end. Calls into a page go through eval, which starts a script and turns the loop in wait_until
 * until a completion callback has stored the result. Dialogs are caught by a hook on GTK's map
 * signal and answered from the same loop, so they get their answer while a test is waiting for its
 * page.
 */
#include "harness.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace platform::harness {
namespace {

constexpr guint kTimeLimitSeconds = 30;

constexpr const char* kShell = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>page</title></head>
<body><p id="root">page</p></body></html>
)";

// Calls the bridge while its script runs, and then marks the title, so that a test can tell when
// the call has been sent.
constexpr const char* kCallsOnLoad = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>loading</title>
<script>
  window.__VELLUMARK__.invoke("probe", "{}").then(
    (value) => { document.title = "answered:" + JSON.stringify(value); },
    (error) => { document.title = "rejected:" + error; });
  document.title = "sent";
</script></head><body></body></html>
)";

// A module script, as the real page loads it: served as JavaScript, with CORS, from our origin.
constexpr const char* kModulePage = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>loading</title>
<script type="module" crossorigin src="/assets/app.js"></script>
<link rel="stylesheet" crossorigin href="/assets/app.css"></head><body></body></html>
)";
constexpr const char* kModuleScript =
    R"(document.title = "module ran:" + typeof crypto.randomUUID();)";  // needs a secure context

// One private data and cache folder for the whole test process, removed when the process ends. The
// path lives in the remover itself: a function-local static would be destroyed before it.
struct PrivateFolders {
  ~PrivateFolders() {
    // The error_code form reports a failed removal here instead of throwing it out of a
    // destructor.
    std::error_code ignored;
    if (used && !path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;  // empty until first asked for
  bool used = false;           // a run used it: remove it at the end
} g_private_folders;

// Creates the folder on the first call and returns the same path afterwards. The two XDG variables
// are set for the whole process, so all later runs in it share these folders.
const std::filesystem::path& private_folders() {
  if (g_private_folders.path.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vellumark-platform-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs this writable string.
    const char* made = mkdtemp(pattern.data());
    std::filesystem::path path = made != nullptr ? made : pattern;
    setenv("XDG_DATA_HOME", (path / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (path / "cache").c_str(), 1);
    g_private_folders.path = std::move(path);
  }
  return g_private_folders.path;
}

void close_all(App& app) {
  for (const std::string& label : app.window_labels()) {
    // Looked up afresh for each label, so a window that has gone in the meantime is skipped.
    if (Window* window = app.find_window(label)) window->close();
  }
}

// Carries a script's outcome from eval_done_cb to eval. Once done is set, a filled json means
// success and an empty one means that error holds the reason.
struct EvalState {
  bool done = false;
  std::optional<std::string> json;
  std::string error;
};

void eval_done_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<EvalState*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    state->error = error != nullptr ? error->message : "no result";
    g_clear_error(&error);
  } else {
    gchar* json = jsc_value_to_json(value, 0);
    // A value with no JSON form, such as undefined, gives no text. Storing "null" keeps json
    // filled, which is how eval tells success from failure.
    state->json = json != nullptr ? json : "null";
    g_free(json);
    g_object_unref(value);
  }
  state->done = true;
}

// The answerer now alive, or null. The signal hook is installed without user data and finds its
// answerer here.
DialogAnswerer* g_answerer = nullptr;

// GTK marks a button's shortcut letter with an underscore, so "_Cancel" is compared as "Cancel".
// Every underscore goes, not just the first.
std::string without_mnemonic(const char* label) {
  std::string text = label != nullptr ? label : "";
  std::erase(text, '_');
  return text;
}

}  // namespace

// Runs when any widget is mapped: a message dialog that shows is noted and answered from the main
// loop's next iteration, as a user would press its button once it is on the screen.
struct DialogHook {
  // The return value decides whether the hook stays installed: FALSE would remove it after one
  // widget, so each path returns TRUE. The first signal value is the widget being mapped.
  static gboolean mapped(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    auto* widget = static_cast<GObject*>(g_value_get_object(&values[0]));
    if (g_answerer == nullptr || !GTK_IS_MESSAGE_DIALOG(widget)) return TRUE;
    GtkWindow* box = GTK_WINDOW(widget);
    DialogAnswerer::Shown shown;
    shown.title = gtk_window_get_title(box) != nullptr ? gtk_window_get_title(box) : "";
    gchar* message = nullptr;
    g_object_get(box, "text", &message, nullptr);
    shown.message = message != nullptr ? message : "";
    g_free(message);
    // Asked for in a fixed order, not in the order on screen, so that tests can compare with
    // {"Cancel", "OK"}. A button the dialog lacks is left out: an alert gives {"OK"}.
    for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK}) {
      GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), response);
      if (button != nullptr) shown.buttons.push_back(without_mnemonic(gtk_button_get_label(GTK_BUTTON(button))));
    }
    shown.modal = gtk_window_get_modal(box);
    shown.parent = gtk_window_get_transient_for(box);
    // Decided before the record is moved into the list on the next line, since the decision reads
    // it.
    const int response = g_answerer->decide_(shown);
    g_answerer->shown.push_back(std::move(shown));
    if (response == GTK_RESPONSE_NONE) return TRUE;  // left open

    // Holds its own reference to the dialog, so the pointer stays valid even if the dialog is
    // destroyed before the idle callback runs. That callback gives up the reference and frees the
    // struct.
    struct Press {
      GtkDialog* box;
      int response;
    };
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* press = static_cast<Press*>(data);
          gtk_dialog_response(press->box, press->response);
          g_object_unref(press->box);
          delete press;
          return G_SOURCE_REMOVE;
        },
        new Press{GTK_DIALOG(g_object_ref(box)), response});
    return TRUE;
  }
};

DialogAnswerer::DialogAnswerer(int response) : DialogAnswerer([response](const Shown&) { return response; }) {}

DialogAnswerer::DialogAnswerer(Decision decide) : decide_(std::move(decide)) {
  g_answerer = this;
  // Hooked on GtkWidget's signal, so it fires for every widget in the process; the callback
  // filters out all but message dialogs.
  hook_ = g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, DialogHook::mapped, nullptr, nullptr);
}

// Lifetimes must not overlap: a second answerer would take over g_answerer, and the first to end
// would clear it for both.
DialogAnswerer::~DialogAnswerer() {
  g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), hook_);
  g_answerer = nullptr;
}

TestPages::TestPages()
    : files_{{"/index.html", kShell},
             {"/calls-on-load.html", kCallsOnLoad},
             {"/module.html", kModulePage},
             {"/assets/app.js", kModuleScript},
             {"/assets/app.css", "body { margin: 0; }"},
             {"/dot.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>)"}} {}

// Keys start with a slash, unlike the page name in a window definition. The map's transparent
// comparison lets find take the string_view without building a string.
std::optional<std::string> TestPages::get(std::string_view key) const {
  auto it = files_.find(key);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

WindowDefinition window(std::string label, std::string page) {
  WindowDefinition definition;
  definition.label = std::move(label);
  definition.page = std::move(page);
  definition.title = "Vellumark";
  return definition;
}

AppContext context(std::vector<WindowDefinition> windows, Authority authority) {
  AppContext context;
  context.identifier = "com.example.vellumark-test";
  context.product.name = "Vellumark";
  context.product.version = "0.1.0";
  // Filled by position, as is fatal below, so the order of these values has to follow the order of
  // the fields.
  context.names = {
      "vellumark", "localhost", "__VELLUMARK__", "vellumark", "vellumark://window-moved", "vellumark://window-resized"};
  context.fatal = {101, "Failed to setup app: ", "Failed to setup app: error encountered during setup hook: "};
  context.windows = std::move(windows);
  context.assets = std::make_shared<TestPages>();
  context.authority = std::move(authority);
  return context;
}

Authority grant_all(std::vector<std::string> patterns) {
  Authority authority;
  for (const char* call : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
                           "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|scale_factor",
                           "plugin:window|close", "plugin:window|start_dragging", "plugin:opener|open_url"}) {
    // The flag true limits each grant to local pages. A call missing from the list above stays
    // ungranted even with the pattern "*".
    authority.allowed[call] = {GrantEntry{true, patterns}};
  }
  // The grant for open_url is not enough by itself: an empty opener scope refuses every address.
  authority.opener.allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  return authority;
}

Result<int> run(App& app, std::function<void(App&)> body, SetupHook hook) {
  // Done before the app starts, so that the private folders are already in the environment when it
  // runs.
  private_folders();
  g_private_folders.used = true;
  struct Session {
    App& app;
    std::function<void(App&)> body;
  } session{app, std::move(body)};
  app.set_setup_hook([hook = std::move(hook), &session](App& a) -> Status {
    Status status = hook ? hook(a) : ok_status();
    // Queued and not called directly, because start-up is still going on inside the setup hook.
    // Waits in the body turn this same loop again from within; GLib does not dispatch a source
    // that is still running, so the body is not started a second time.
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* s = static_cast<Session*>(data);
          s->body(s->app);
          // Reached after a failed ASSERT as well, since that returns only from the body.
          close_all(s->app);
          return G_SOURCE_REMOVE;
        },
        &session);
    return status;
  });
  return app.run();
}

bool wait_until(const std::function<bool()>& done, const std::string& what) {
  bool expired = false;
  // The timer also wakes the loop. Each iteration blocks until something happens, so on a quiet
  // loop the limit would otherwise never be noticed.
  guint timer = g_timeout_add_seconds(
      kTimeLimitSeconds,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  // A timer that has fired is already removed, and removing it again would make GLib complain. One
  // still pending has to go, because it points at the local expired.
  if (!expired) g_source_remove(timer);
  // Asked once more, since the condition may have come true in the same iteration in which the
  // timer fired. done is thus called repeatedly and must bear that.
  bool ok = done();
  if (!ok) ADD_FAILURE() << "timed out waiting for " << what;
  return ok;
}

Result<nlohmann::json> eval(Window& window, const std::string& body,
                            const std::map<std::string, std::string>& arguments) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : arguments) {
    // Passed as a C string, so a value would be cut at a NUL. The script sees each one as a string
    // variable of that name.
    g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
  }
  EvalState state;
  webkit_web_view_call_async_javascript_function(window.web_view(), body.c_str(), static_cast<gssize>(body.size()),
                                                 g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
                                                 eval_done_cb, &state);
  if (!wait_until([&] { return state.done; }, "the page to run: " + body)) return Error("timed out");
  if (!state.json) return Error(state.error);
  return nlohmann::json::parse(*state.json);
}

void expect_main_window_settings(Window& window) {
  GtkWindow* gtk = window.gtk_window();
  EXPECT_STREQ(gtk_window_get_title(gtk), "Vellumark");
  int width = 0;
  int height = 0;
  gtk_window_get_size(gtk, &width, &height);
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 600);
  EXPECT_TRUE(gtk_window_get_decorated(gtk));
  EXPECT_TRUE(gtk_window_get_resizable(gtk));
  // Starts at a value the check rejects, so the check cannot pass unless the property was really
  // read.
  GtkWindowPosition placement = GTK_WIN_POS_CENTER;
  g_object_get(gtk, "window-position", &placement, nullptr);
  EXPECT_EQ(placement, GTK_WIN_POS_NONE) << "the system places the main window; it is not centred";
  EXPECT_STREQ(webkit_web_view_get_uri(window.web_view()), "vellumark://localhost/index.html");
}

bool wait_page_ready(Window& window) {
  // Each try is an eval with a wait of its own, nested in this one. An error while the page is
  // still loading counts as not ready, and the next loop iteration leads to another try.
  return wait_until(
      [&] {
        Result<nlohmann::json> ready = eval(window,
                                            "return location.href.startsWith('vellumark://localhost/') && "
                                            "document.readyState === 'complete' && "
                                            "typeof window.__VELLUMARK__ === 'object';");
        return ready.ok() && *ready == true;
      },
      "the page of window " + window.label());
}

// Both texts are encoded once more as JSON strings and decoded in the page, so the args "{}" reach
// the bridge as the two-character text {} and not as an object. The script catches a rejection
// itself: a refused command returns ok false with the page's error, while a failed eval means that
// the script did not run to its end and is reported as a test failure.
PageAnswer invoke(Window& window, const std::string& cmd, const std::string& args) {
  // Handed over as JSON text, so that any text gets through whole, a NUL included.
  Result<nlohmann::json> answer =
      eval(window,
           "try { return { ok: true, value: await window.__VELLUMARK__.invoke(JSON.parse(cmd), JSON.parse(args)) }; }"
           "catch (e) { return { ok: false, error: e }; }",
           {{"cmd", nlohmann::json(cmd).dump()}, {"args", nlohmann::json(args).dump()}});
  if (!answer.ok()) {
    ADD_FAILURE() << "invoke " << cmd << ": " << answer.error().message();
    return {};
  }
  PageAnswer result;
  result.ok = answer->at("ok").get<bool>();
  if (result.ok) {
    // A property that is undefined is left out of the JSON, so a command that returns nothing has
    // no "value" key and reads as null.
    result.value = answer->contains("value") ? answer->at("value") : nlohmann::json();
  } else {
    result.error = answer->contains("error") ? answer->at("error") : nlohmann::json();
  }
  return result;
}

}  // namespace platform::harness
