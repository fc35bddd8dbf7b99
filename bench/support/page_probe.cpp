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
//
// VELLUMARK_BENCH_PROFILE, when set to a non-empty value, adds a second script that runs in every
// page before the program's own bridge, so that it sees the page's calls as they leave and come
// back. It notes, with the page's own clock, each command sent and answered, the parsing of every
// large answer, each commit of the page's views, and every mark the page sets (performance.mark),
// and reports them in batches, away from the moments it measures. Each becomes a mark
// "<page>:<event>" (page "library" or "note") at the time it happened in the page.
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
#include <string_view>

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

// Runs at document start before every other script of the page. Times are the page's clock since
// the epoch in milliseconds, which the probe turns into the benchmark's clock.
constexpr const char* kProfileScript = R"js(
(() => {
  const reporter = window.webkit.messageHandlers.vellumarkBench;
  const channel = window.webkit.messageHandlers.vellumark;
  if (!reporter || !channel) return;
  const page = new URLSearchParams(location.search).get("noteId") ? "note" : "library";
  const now = () => performance.timeOrigin + performance.now();
  const events = [];
  const note = (event, time = now()) => events.push(`${page}:${event}@${time}`);
  const flush = () => {
    if (events.length > 0) reporter.postMessage("profile\n" + events.splice(0).join("\n"));
  };
  setInterval(flush, 700);
  note("start");

  // A large answer is parsed by the bridge right after it arrives: the parse is charged to it.
  let answering = "";
  const post = channel.postMessage.bind(channel);
  channel.postMessage = (call) => {
    const cmd = call && call.cmd;
    note(`${cmd}:sent`);
    const reply = post(call);
    reply.then((text) => {
      note(`${cmd}:answered`);
      answering = cmd;
      if (typeof text === "string" && text.length >= 4096) note(`${cmd}:kib=${text.length >> 10}`);
    }, () => note(`${cmd}:rejected`));
    return reply;
  };
  const parse = JSON.parse;
  JSON.parse = function (text, reviver) {
    if (typeof text !== "string" || text.length < 4096) return parse.call(this, text, reviver);
    const start = now();
    const value = parse.call(this, text, reviver);
    note(`${answering}:parse-start`, start);
    note(`${answering}:parse-end`);
    return value;
  };

  // The UI library reports each commit to a developer-tools hook when one is present.
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    renderers: new Map(),
    inject: (renderer) => 1,
    onCommitFiberRoot: () => note("commit"),
    onCommitFiberUnmount: () => {},
    onPostCommitFiberRoot: () => {},
    checkDCE: () => {},
  };

  // How long the page stays busy after a click.
  addEventListener("click", () => {
    note("click-dispatch");
    setTimeout(() => note("click-task"), 0);
    requestAnimationFrame(() => note("click-frame"));
  }, true);

  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) note(entry.name, performance.timeOrigin + entry.startTime);
  }).observe({ entryTypes: ["mark"] });
})();
)js";

int probe_fd = -1;
int control_fd = -1;
bool profiling = false;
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
  const char* profile = std::getenv("VELLUMARK_BENCH_PROFILE");
  profiling = profile != nullptr && *profile != '\0';
  unsetenv("LD_PRELOAD");
  unsetenv("VELLUMARK_BENCH_PROBE_FD");
  unsetenv("VELLUMARK_BENCH_CONTROL_FD");
}

long long clock_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void write_mark_at(const std::string& mark, long long monotonic_ns) {
  const std::string line = mark + " " + std::to_string(monotonic_ns) + "\n";
  // One write of a short line to a pipe is atomic; a failed write only loses the report.
  [[maybe_unused]] ssize_t written = write(probe_fd, line.data(), line.size());
}

void write_mark(const std::string& mark) { write_mark_at(mark, clock_ns(CLOCK_MONOTONIC)); }

// A batch of "<page>:<event>@<epoch milliseconds>" lines from the profile script. The page's clock
// is the wall clock; the offset to the monotonic one is taken now.
void write_profile(const std::string& batch) {
  const long long offset = clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_MONOTONIC);
  size_t start = batch.find('\n');
  while (start != std::string::npos) {
    const size_t end = batch.find('\n', start + 1);
    const std::string line = batch.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    start = end;
    const size_t at = line.rfind('@');
    if (at == std::string::npos) continue;
    const double epoch_ms = std::strtod(line.c_str() + at + 1, nullptr);
    const long long time = static_cast<long long>(epoch_ms * 1e6) - offset;
    write_mark_at(line.substr(0, at), time);
  }
}

gboolean mark_received_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  if (jsc_value_is_string(value)) {
    char* mark = jsc_value_to_string(value);
    if (std::string_view(mark).starts_with("profile\n")) {
      write_profile(mark);
    } else {
      write_mark(mark);
    }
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

// The program adds its bridge to each window's content manager before the window loads its page;
// the profile script goes in first so that it runs before the bridge.
extern "C" __attribute__((visibility("default"))) void webkit_user_content_manager_add_script(
    WebKitUserContentManager* content, WebKitUserScript* script) {
  using AddScript = void (*)(WebKitUserContentManager*, WebKitUserScript*);
  static const auto real = reinterpret_cast<AddScript>(dlsym(RTLD_NEXT, "webkit_user_content_manager_add_script"));
  constexpr const char* kProfiledKey = "vellumark-bench-profiled";
  if (profiling && probe_fd >= 0 && g_object_get_data(G_OBJECT(content), kProfiledKey) == nullptr) {
    g_object_set_data(G_OBJECT(content), kProfiledKey, GINT_TO_POINTER(1));
    WebKitUserScript* profile = webkit_user_script_new(kProfileScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    real(content, profile);
    webkit_user_script_unref(profile);
  }
  real(content, script);
}

extern "C" __attribute__((visibility("default"))) void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  using LoadUri = void (*)(WebKitWebView*, const gchar*);
  static const auto real = reinterpret_cast<LoadUri>(dlsym(RTLD_NEXT, "webkit_web_view_load_uri"));
  if (probe_fd >= 0) install_probe(view, uri);
  real(view, uri);
}
