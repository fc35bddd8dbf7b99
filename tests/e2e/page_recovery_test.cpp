// The windows' shared web process ends under the running program (as a crash of the renderer
// would end it): the library and an open note window load their pages again, draw them, and work
// together as before. Pictures go to test-artifacts/page-recovery/.
#include <cairo.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "page_actions.h"
#include "program.h"

namespace vellumark {
namespace {

using nlohmann::json;
using page_actions::click;
using page_actions::create_from_library;
using page_actions::CreatedNote;
using page_actions::snapshot;
using page_actions::type;
using platform::Window;
using program_test::Program;
using program_test::wait_for;

// How many colours the picture test-artifacts/{name}.png holds, up to 64: a page drawn with its
// text and borders holds many, a blank one a single one.
size_t colours_in(const std::string& name) {
  const std::filesystem::path file = std::filesystem::path(VELLUMARK_ARTIFACTS) / (name + ".png");
  cairo_surface_t* picture = cairo_image_surface_create_from_png(file.c_str());
  std::set<uint32_t> colours;
  if (cairo_surface_status(picture) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(picture);
    const unsigned char* data = cairo_image_surface_get_data(picture);
    const int stride = cairo_image_surface_get_stride(picture);
    for (int y = 0; y < cairo_image_surface_get_height(picture) && colours.size() < 64; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
      for (int x = 0; x < cairo_image_surface_get_width(picture); ++x) colours.insert(row[x]);
    }
  }
  cairo_surface_destroy(picture);
  return colours.size();
}

// Marks the document the window shows now, so that a new one can be told from it.
bool mark_page(Window& window) { return program_test::page(window, "window.__old = true; return true;") == true; }

TEST(PageRecovery, LibraryAndNoteWindowComeBackWhenTheirWebProcessEnds) {
  Result<int> status = program_test::run([](Program& program) {
    Window* library = program.window("main");
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(program.settled("main"));
    const CreatedNote created = create_from_library(program, *library, ".create-actions .primary-button");
    ASSERT_NE(created.window, nullptr);
    Window& note = *created.window;
    ASSERT_TRUE(click(note, ".edit-btn"));
    ASSERT_TRUE(type(note, ".title-input", "Before"));
    ASSERT_TRUE(click(note, ".save-btn"));
    ASSERT_TRUE(wait_for(note, "document.querySelector('.note-title')?.textContent === 'Before'", "the saved note"));
    ASSERT_TRUE(program.settled("main"));
    ASSERT_TRUE(mark_page(*library));
    ASSERT_TRUE(mark_page(note));

    webkit_web_view_terminate_web_process(library->web_view());
    ASSERT_TRUE(wait_for(*library,
                         "!window.__old && document.querySelector('.note-card-title')?.textContent === 'Before'",
                         "the library loaded again with its card"));
    ASSERT_TRUE(wait_for(note, "!window.__old && document.querySelector('.note-title')?.textContent === 'Before'",
                         "the note window loaded again with its note"));
    ASSERT_TRUE(program.settled("main"));
    ASSERT_TRUE(program.settled(note.label()));
    snapshot(*library, "page-recovery/library");
    snapshot(note, "page-recovery/note");
    EXPECT_GT(colours_in("page-recovery/library"), 10u);
    EXPECT_GT(colours_in("page-recovery/note"), 10u);

    // The new pages call the program and hear each other: a save in the note window reaches the
    // library's card through "notes-changed".
    ASSERT_TRUE(click(note, ".edit-btn"));
    ASSERT_TRUE(type(note, ".title-input", "After"));
    ASSERT_TRUE(click(note, ".save-btn"));
    EXPECT_TRUE(wait_for(*library, "document.querySelector('.note-card-title')?.textContent === 'After'",
                         "the library's card after the save"));
    EXPECT_EQ(program_test::query(program.database(), "SELECT title FROM notes WHERE id = ?1", {created.id}),
              (json{{{"title", "After"}}}));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

}  // namespace
}  // namespace vellumark
