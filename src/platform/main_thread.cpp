#include "platform/main_thread.h"

#include <glib.h>

#include <atomic>
#include <exception>
#include <thread>

#include "platform/log.h"

namespace platform {
namespace {

std::atomic<std::thread::id> g_main_thread{};

gboolean run_cb(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    log::error("A task posted to the main thread failed: {}", e.what());
  } catch (...) {
    log::error("A task posted to the main thread failed");
  }
  return G_SOURCE_REMOVE;
}

void destroy_cb(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void set_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool is_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) {
  if (is_main_thread()) {
    auto* owned = new std::function<void()>(std::move(fn));
    run_cb(owned);
    destroy_cb(owned);
    return;
  }
  post_to_main_later(std::move(fn));
}

void post_to_main_later(std::function<void()> fn) {
  // Not g_main_context_invoke: from a worker it runs the function right there, on the worker,
  // whenever the main loop is not running at that moment.
  auto* owned = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_cb, owned, destroy_cb);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace platform
