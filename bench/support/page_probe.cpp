// A measurement probe that the page benchmarks preload into the program they start
// (LD_PRELOAD=libvellumark_page_probe.so), so the program itself carries no measuring code and is
// measured exactly as it ships. It does nothing unless VELLUMARK_BENCH_PROBE_FD names the write end
// of the pipe the benchmark reads.
//
// It stands in front of webkit_web_view_load_uri, which every window of the program (and of the
// bare web view it is compared with) calls once to show its page. Before passing the call on it
// adds to that view's content manager a script run at document start that reports, once per page:
//   "library"  the library window is in the document (.library-window),
//   "cards"    at least one note card is,
//   "note"     a note window shows its note (.sticky-note, no longer loading),
// each after the frame that first shows it has been painted. Every report is written as a line
// "<mark> <CLOCK_MONOTONIC nanoseconds>" when it reaches the UI process.
//
// VELLUMARK_BENCH_CONTROL_FD, when set, is read for commands from the benchmark:
//   "click <n>"  writes "click <time>" and clicks the library's n-th note card (0 first).
#include <dlfcn.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

constexpr const char* kHandlerName = "vellumarkBench";
constexpr const char* kInstalledKey = "vellumark-bench-probe";

// The frame that shows a change is painted once its animation callbacks have run; a task queued
// from one of them runs after that painting.
constexpr const char* kProbeScript = R"js(
(() => {
  const marks = [
    ["library", ".library-window"],
    ["cards", ".note-card"],
    ["note", ".sticky-note:not(.loading)"],
  ];
  const seen = new Set();
  const report = (mark) => window.webkit.messageHandlers.vellumarkBench.postMessage(mark);
  const afterPaint = (done) =>
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = done;
      channel.port2.postMessage(null);
    });
  const observer = new MutationObserver(() => {
    for (const [mark, selector] of marks) {
      if (seen.has(mark) || document.querySelector(selector) === null) continue;
      seen.add(mark);
      afterPaint(() => report(mark));
    }
    if (seen.size === marks.length) observer.disconnect();
  });
  observer.observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["class"] });
})();
)js";

int probe_fd = -1;
int control_fd = -1;
WebKitWebView* library_view = nullptr;  // the first view that loaded a page without a note

int fd_from_environment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  const long fd = std::strtol(text, &end, 10);
  if (*end != '\0' || fd < 0) return -1;
  // The program's own children (WebKit's web and network processes) must not hold the pipes.
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

// Runs when the library is loaded, before main(). The variables are removed so that the program's
// child processes start without the probe.
__attribute__((constructor)) void read_environment() {
  probe_fd = fd_from_environment("VELLUMARK_BENCH_PROBE_FD");
  control_fd = fd_from_environment("VELLUMARK_BENCH_CONTROL_FD");
  unsetenv("LD_PRELOAD");
  unsetenv("VELLUMARK_BENCH_PROBE_FD");
  unsetenv("VELLUMARK_BENCH_CONTROL_FD");
}

void write_mark(const std::string& mark) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long nanoseconds = static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
  const std::string line = mark + " " + std::to_string(nanoseconds) + "\n";
  // One write of a short line to a pipe is atomic; a failed write only loses the report.
  [[maybe_unused]] ssize_t written = write(probe_fd, line.data(), line.size());
}

gboolean mark_received_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  if (jsc_value_is_string(value)) {
    char* mark = jsc_value_to_string(value);
    write_mark(mark);
    g_free(mark);
  }
  JSCValue* nothing = jsc_value_new_undefined(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, nothing);
  g_object_unref(nothing);
  return TRUE;
}

void click_card(long index) {
  if (library_view == nullptr) return;
  const std::string script = "document.querySelectorAll('.note-card')[" + std::to_string(index) + "].click();";
  write_mark("click");
  webkit_web_view_evaluate_javascript(library_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean control_cb(gint fd, GIOCondition condition, gpointer) {
  static std::string pending;
  char buffer[256];
  const ssize_t n = (condition & G_IO_IN) != 0 ? read(fd, buffer, sizeof buffer) : 0;
  if (n <= 0) return G_SOURCE_REMOVE;
  pending.append(buffer, static_cast<size_t>(n));
  for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
    const std::string command = pending.substr(0, end);
    pending.erase(0, end + 1);
    if (command.rfind("click ", 0) == 0) click_card(std::strtol(command.c_str() + 6, nullptr, 10));
  }
  return G_SOURCE_CONTINUE;
}

void install_probe(WebKitWebView* view, const char* uri) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  if (content == nullptr || g_object_get_data(G_OBJECT(content), kInstalledKey) != nullptr) return;
  g_object_set_data(G_OBJECT(content), kInstalledKey, GINT_TO_POINTER(1));

  WebKitUserScript* script = webkit_user_script_new(kProbeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(mark_received_cb), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

  if (library_view == nullptr && uri != nullptr && std::string(uri).find("noteId=") == std::string::npos) {
    library_view = view;
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&library_view));
    if (control_fd >= 0) g_unix_fd_add(control_fd, G_IO_IN, control_cb, nullptr);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  using LoadUri = void (*)(WebKitWebView*, const gchar*);
  static const auto real = reinterpret_cast<LoadUri>(dlsym(RTLD_NEXT, "webkit_web_view_load_uri"));
  if (probe_fd >= 0) install_probe(view, uri);
  real(view, uri);
}
