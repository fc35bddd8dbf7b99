/*
 * Drives a window's page by running small scripts in it, and writes pictures of it as PNG files.
 * The input helpers first wait until the wanted element exists, then look it up again in a second
 * script, and report a miss both as a test failure and as false. Both kinds of snapshot go through
 * write_snapshot, which turns WebKit's asynchronous call into a blocking one by waiting for a flag
 * its callback sets. Creating a note builds on click and recognises the new window by comparing
 * window labels before and after.
 */
#include "page_actions.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "program.h"

namespace vellumark::page_actions {

namespace fs = std::filesystem;
using nlohmann::json;
using program_test::page;
using program_test::wait_for;

bool click(platform::Window& window, const std::string& selector, int index) {
  // Dumping the selector as JSON makes it a quoted, escaped script literal: .edit-btn with index 0
  // gives document.querySelectorAll(".edit-btn")[0]. An index past the end gives undefined, which
  // does not count as shown.
  const std::string shown = "document.querySelectorAll(" + json(selector).dump() + ")[" + std::to_string(index) + "]";
  if (!wait_for(window, shown, selector + " in " + window.label())) return false;
  // The page may have redrawn since the wait, so the script checks for the element again. The
  // index travels as a string, hence Number(index).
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
  // The prototype's own setter bypasses a value property defined on the element itself, as React
  // does to track changes; assigning field.value directly could make such a view ignore the event.
  // The setter throws on an element of another type, so textareas and inputs each need their own
  // prototype.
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

// Reads the page as it stands, without waiting; no match gives an empty list.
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

// A part of the visible page, in CSS pixels.
struct Clip {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1;  // device pixels per CSS pixel
};

// Carries one request: write_snapshot fills in file and clip, snapshot_cb answers through error
// and done. An empty error means the picture was written.
struct SnapshotState {
  bool done = false;
  std::string file;
  std::optional<Clip> clip;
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
    // Without a clip this is the whole surface itself, not a second reference, so only a separate
    // cut-out is destroyed on its own below.
    cairo_surface_t* written = surface;
    if (state->clip) {
      const Clip& clip = *state->clip;
      // The surface is measured in device pixels: at scale 2, a box at (10, 20) of 100 by 50 is
      // cut at (20, 40) as 200 by 100.
      written = cairo_surface_create_for_rectangle(surface, clip.x * clip.scale, clip.y * clip.scale,
                                                   clip.width * clip.scale, clip.height * clip.scale);
    }
    if (cairo_surface_write_to_png(written, state->file.c_str()) != CAIRO_STATUS_SUCCESS) state->error = "not written";
    if (written != surface) cairo_surface_destroy(written);
    cairo_surface_destroy(surface);
  }
  // Set last and on failure too, so the waiting caller sees the finished result and a failed
  // snapshot also ends its wait.
  state->done = true;
}

void write_snapshot(platform::Window& window, const std::string& name, std::optional<Clip> clip) {
  SnapshotState state;
  const fs::path file = artifacts() / (name + ".png");
  // A name such as page-recovery/library needs its folder made before cairo can open the file.
  fs::create_directories(file.parent_path());
  state.file = file.string();
  state.clip = clip;
  webkit_web_view_get_snapshot(window.web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr, snapshot_cb, &state);
  platform::harness::wait_until([&] { return state.done; }, "the snapshot of " + window.label());
  EXPECT_EQ(state.error, "") << name;
}

}  // namespace

void snapshot(platform::Window& window, const std::string& name) { write_snapshot(window, name, std::nullopt); }

void snapshot_element(platform::Window& window, const std::string& selector, const std::string& name) {
  // The box is relative to the viewport, as is the visible-region snapshot, so no scroll offset is
  // added. The array's order must match the fields of Clip.
  json box = page(window,
                  "const element = document.querySelector(selector);"
                  "if (!element) return null;"
                  "const r = element.getBoundingClientRect();"
                  "return [r.x, r.y, r.width, r.height, window.devicePixelRatio];",
                  {{"selector", selector}});
  ASSERT_TRUE(box.is_array()) << "no " << selector << " in " << window.label();
  write_snapshot(window, name,
                 Clip{box[0].get<double>(), box[1].get<double>(), box[2].get<double>(), box[3].get<double>(),
                      box[4].get<double>()});
}

CreatedNote create_from_library(program_test::Program& program, platform::Window& library, const std::string& button) {
  // Taken before the click, so that a note window already open is not mistaken for the new one.
  const std::vector<std::string> known = program.app().window_labels();
  if (!click(library, button)) return {};
  std::string label;
  platform::harness::wait_until(
      [&] {
        for (const std::string& open : program.app().window_labels()) {
          if (open.starts_with("note-") && std::find(known.begin(), known.end(), open) == known.end()) label = open;
        }
        return !label.empty();
      },
      "a new note window");
  if (label.empty()) return {};
  // The identifier is the label without its prefix: note-42 gives 42.
  return {label.substr(std::string_view("note-").size()), program.window(label)};
}

}  // namespace vellumark::page_actions
