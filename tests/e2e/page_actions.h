// Acting on a page as a user would, and keeping pictures of what it shows. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/window.h"
#include "program.h"

namespace vellumark::page_actions {

// Clicks the `index`th element matching `selector` once the page shows it; false when it never does.
bool click(platform::Window& window, const std::string& selector, int index = 0);

// Types `text` into the `index`th field matching `selector`, as the browser reports typing: the
// field's value changes and an input event follows.
bool type(platform::Window& window, const std::string& selector, const std::string& text, int index = 0);

// The text of every element matching `selector`.
std::vector<std::string> texts(platform::Window& window, const std::string& selector);

// One window's page as the engine draws it, transparent corners included, written to
// test-artifacts/{name}.png. A picture of the whole screen would show the windows of other tests
// running on the same display.
void snapshot(platform::Window& window, const std::string& name);

// A note made by one of the library's create buttons: its identifier and its window.
struct CreatedNote {
  std::string id;
  platform::Window* window = nullptr;  // nullptr when no note window opened
};

// Clicks `button` in the library and waits for the note window that opens.
CreatedNote create_from_library(program_test::Program& program, platform::Window& library, const std::string& button);
// The same for the first element matching `selector` alone, cut out of the window's picture.
// `name` may hold folders below test-artifacts/.
void snapshot_element(platform::Window& window, const std::string& selector, const std::string& name);

}  // namespace vellumark::page_actions
