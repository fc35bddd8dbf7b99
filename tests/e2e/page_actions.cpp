#include "page_actions.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include "program.h"

namespace vellumark::page_actions {

namespace fs = std::filesystem;
using nlohmann::json;
using program_test::page;
using program_test::wait_for;

bool click(platform::Window& window, const std::string& selector, int index) {
  const std::string shown = "document.querySelectorAll(" + json(selector).dump() + ")[" + std::to_string(index) + "]";
  if (!wait_for(window, shown, selector + " in " + window.label())) return false;
  json clicked = page(window,
                      "const element = document.querySelectorAll(selector)[Number(index)];"
                      "if (!element) return false;"
                      "element.click();"
                      "return true;",
                      {{"selector", selector}, {"index", std::to_string(index)}});
  EXPECT_EQ(clicked, true) << "no " << selector << " #" << index << " in " << window.label();
  return clicked == true;
}

bool type(platform::Window& window, const std::string& selector, const std::string& text, int index) {
  const std::string field = "document.querySelectorAll(" + json(selector).dump() + ")[" + std::to_string(index) + "]";
  if (!wait_for(window, field, selector + " in " + window.label())) return false;
  json typed = page(window,
                    "const field = document.querySelectorAll(selector)[Number(index)];"
                    "if (!field) return false;"
                    "const prototype = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype"
                    "                                                      : HTMLInputElement.prototype;"
                    "Object.getOwnPropertyDescriptor(prototype, 'value').set.call(field, text);"
                    "field.dispatchEvent(new Event('input', { bubbles: true }));"
                    "return true;",
                    {{"selector", selector}, {"text", text}, {"index", std::to_string(index)}});
  EXPECT_EQ(typed, true) << "no " << selector << " #" << index << " in " << window.label();
  // The view keeps what was typed only once its state took it.
  return typed == true &&
         wait_for(window, field + "?.value === " + json(text).dump(), "the field to hold what was typed");
}

std::vector<std::string> texts(platform::Window& window, const std::string& selector) {
  json found = page(window, "return [...document.querySelectorAll(selector)].map((e) => e.textContent);",
                    {{"selector", selector}});
  return found.is_array() ? found.get<std::vector<std::string>>() : std::vector<std::string>{};
}

namespace {

fs::path artifacts() {
  fs::path folder = VELLUMARK_ARTIFACTS;
  fs::create_directories(folder);
  return folder;
}

struct SnapshotState {
  bool done = false;
  std::string file;
  std::string error;
};

void snapshot_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<SnapshotState*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    state->error = error != nullptr ? error->message : "no snapshot";
    g_clear_error(&error);
  } else {
    if (cairo_surface_write_to_png(surface, state->file.c_str()) != CAIRO_STATUS_SUCCESS) state->error = "not written";
    cairo_surface_destroy(surface);
  }
  state->done = true;
}

}  // namespace

void snapshot(platform::Window& window, const std::string& name) {
  SnapshotState state;
  state.file = (artifacts() / (name + ".png")).string();
  webkit_web_view_get_snapshot(window.web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr, snapshot_cb, &state);
  platform::harness::wait_until([&] { return state.done; }, "the snapshot of " + window.label());
  EXPECT_EQ(state.error, "") << name;
}

}  // namespace vellumark::page_actions
