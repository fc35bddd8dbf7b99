#include "platform/main_thread.h"

#include <glib.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace platform {
namespace {

std::atomic<std::thread::id> g_main_thread{};

// One piece of posted work. Its idle source owns it and deletes it when the source goes; whichever
// comes first, the run or the end of the loop, takes it out of g_waiting and does its part.
struct Posted {
  std::function<void()> run;
  std::function<void()> dropped;  // may be empty
};

std::mutex g_mutex;
bool g_loop_ended = false;    // GUARDED_BY(g_mutex)
std::set<Posted*> g_waiting;  // GUARDED_BY(g_mutex): neither run nor dropped yet

void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::error("A task posted to the main thread failed: {}", e.what());
  } catch (...) {
    log::error("A task posted to the main thread failed");
  }
}

void drop(Posted& posted) {
  std::function<void()> run = std::move(posted.run);
  std::function<void()> dropped = std::move(posted.dropped);
  if (dropped) run_guarded(dropped);
}

gboolean run_cb(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  {
    std::lock_guard lock(g_mutex);
    if (g_waiting.erase(posted) == 0) return G_SOURCE_REMOVE;  // dropped when the loop ended
  }
  run_guarded(posted->run);
  return G_SOURCE_REMOVE;
}

void destroy_cb(gpointer data) { delete static_cast<Posted*>(data); }

void post_later(std::function<void()> fn, std::function<void()> dropped) {
  auto* posted = new Posted{std::move(fn), std::move(dropped)};
  {
    std::lock_guard lock(g_mutex);
    if (!g_loop_ended) {
      // Not g_main_context_invoke: from a worker it runs the function right there, on the worker,
      // whenever the main loop is not running at that moment.
      g_waiting.insert(posted);
      GSource* source = g_idle_source_new();
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      g_source_set_callback(source, run_cb, posted, destroy_cb);
      g_source_attach(source, g_main_context_default());
      g_source_unref(source);
      return;
    }
  }
  drop(*posted);
  delete posted;
}

}  // namespace

void set_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool is_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) { detail::post_to_main(std::move(fn), nullptr); }

void post_to_main_later(std::function<void()> fn) { post_later(std::move(fn), nullptr); }

void detail::post_to_main(std::function<void()> fn, std::function<void()> dropped) {
  if (is_main_thread()) {
    run_guarded(fn);
    return;
  }
  post_later(std::move(fn), std::move(dropped));
}

void main_loop_started() {
  std::lock_guard lock(g_mutex);
  g_loop_ended = false;
}

void main_loop_ended() {
  std::vector<Posted*> waiting;
  {
    std::lock_guard lock(g_mutex);
    g_loop_ended = true;
    waiting.assign(g_waiting.begin(), g_waiting.end());
    g_waiting.clear();
  }
  // Their sources stay attached until the default context runs again, if ever; they then find
  // nothing to do.
  for (Posted* posted : waiting) drop(*posted);
}

}  // namespace platform
