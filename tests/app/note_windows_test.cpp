// Note windows of the running program: where they open, reopening at the saved placement, focusing
// an open one, and "notes-changed" from a note window's page reaching the library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "program.h"
#include "sync/versions.h"

namespace vellumark {
namespace {

using nlohmann::json;
using platform::Window;
using platform::harness::invoke;
using platform::harness::PageAnswer;
using program_test::create_note;
using program_test::open_note_window;
using program_test::Placement;
using program_test::placement_of;
using program_test::Program;

// One run covers the whole life of a placement: the first open with nothing saved, the close, a
// save made while no window is open, and the second open. Only the order makes the last check
// meaningful: were the save sent while the note window's page could still store its own geometry,
// either write might win.
TEST(NoteWindows, OpenAtTheDefaultPlacementThenAtTheSavedOne) {
  Result<int> status = program_test::run([](Program& program) {
    Window* main = program.window("main");
    ASSERT_NE(main, nullptr);
    const std::string id = create_note(*main, "Placed");
    const std::string label = "note-" + id;

    PageAnswer opened = open_note_window(*main, id);
    ASSERT_TRUE(opened.ok) << opened.error;
    EXPECT_EQ(opened.value, nullptr);
    Window* note = program.window(label);
    ASSERT_NE(note, nullptr);
    // With no placement stored for the note, the window gets the defaults: 100,100 for the
    // position and 350 x 400 for the size. The same four numbers are expected below when a saved
    // position is unusable.
    EXPECT_EQ(placement_of(*note), (Placement{100, 100, 350, 400}));
    EXPECT_FALSE(gtk_window_get_decorated(note->gtk_window()));
    EXPECT_EQ(gtk_window_get_focus(note->gtk_window()), GTK_WIDGET(note->web_view())) << "ready for typing";
    EXPECT_STREQ(gtk_window_get_title(note->gtk_window()), "Vellumark");
    EXPECT_EQ(std::string(webkit_web_view_get_uri(note->web_view())), "vellumark://localhost/?noteId=" + id);
    // The page loads and fetches its note on its own schedule after the open has been answered, so
    // its title is waited for instead of checked once.
    EXPECT_TRUE(program_test::wait_for(*note,
                                       "document.querySelector('.sticky-note .note-title')?.textContent === 'Placed'",
                                       "the note window to show its note"));

    PageAnswer closed = invoke(*main, "close_note_window", json{{"noteId", id}}.dump());
    ASSERT_TRUE(closed.ok) << closed.error;
    ASSERT_TRUE(program.window_gone(label));
    // Closing a note whose window has already gone must be answered as a success, so a caller need
    // not know whether the window is still there.
    PageAnswer closed_again = invoke(*main, "close_note_window", json{{"noteId", id}}.dump());
    EXPECT_TRUE(closed_again.ok) << closed_again.error;
    // Whatever the closed page was saving has landed; this save is the last one.
    ASSERT_TRUE(platform::harness::wait_until([&] { return program.commands().idle(); }, "the commands to end"));
    // Sent from the library on behalf of the note, as the note's own window is closed. The numbers
    // all differ from the defaults, so a field that was lost or swapped on the way would show.
    PageAnswer saved =
        invoke(*main, "save_window_position",
               json{{"request", {{"noteId", id}, {"x", 200}, {"y", 150}, {"width", 300}, {"height", 500}}}}.dump());
    ASSERT_TRUE(saved.ok) << saved.error;

    ASSERT_TRUE(open_note_window(*main, id).ok);
    // The pointer is looked up again because the earlier one belonged to the window that was
    // closed; only the label carries over from one opening to the next.
    note = program.window(label);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(placement_of(*note), (Placement{200, 150, 300, 500}));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// One row of the table: what is stored, and where the window must then appear. The name serves as
// the failure trace and as the note id, so it has to be unique within the table, or a later row
// would find the earlier row's window already open.
struct SavedPlacement {
  const char* name;
  Placement saved;
  Placement opened;
};

// The test display is one 1280 x 800 screen.
TEST(NoteWindows, SavedPlacementsAsTheyOpen) {
  // First row: from x -100 a width of 320 leaves 220 pixels on the screen, so it is kept. Second:
  // 700 + 300 runs to 1000, past the bottom at 800, but the top 100 pixels show, so it is kept
  // too. Third: nothing overlaps the screen, and both position and size fall back to the defaults,
  // not the position alone.
  const SavedPlacement kPlacements[] = {
      {"LeftOfTheScreenEdge", {-100, 50, 320, 380}, {-100, 50, 320, 380}},
      {"PartlyBelowTheScreen", {900, 700, 300, 300}, {900, 700, 300, 300}},
      // Out of every monitor's reach a frameless window could not be dragged back.
      {"OnNoMonitor", {5000, 4000, 300, 300}, {100, 100, 350, 400}},
  };
  Result<int> status = program_test::run([&](Program& program) {
    Window* main = program.window("main");
    ASSERT_NE(main, nullptr);
    for (const SavedPlacement& row : kPlacements) {
      SCOPED_TRACE(row.name);
      // No note is created under these ids. Saving a placement and opening a window must both work
      // from the id alone, which keeps the rows free of any other data.
      const json request = {{"noteId", row.name},
                            {"x", row.saved.x},
                            {"y", row.saved.y},
                            {"width", row.saved.width},
                            {"height", row.saved.height}};
      PageAnswer saved = invoke(*main, "save_window_position", json{{"request", request}}.dump());
      ASSERT_TRUE(saved.ok) << saved.error;
      ASSERT_TRUE(open_note_window(*main, row.name).ok);
      Window* note = program.window(std::string("note-") + row.name);
      ASSERT_NE(note, nullptr);
      EXPECT_EQ(placement_of(*note), row.opened);
    }
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// The id is built to break a page address that carries it unescaped: the space and plus can be
// confused in a query, "&noteId=x" would read as a second parameter, and everything from "#" on
// would be cut off as a fragment. The final letter is outside ASCII.
TEST(NoteWindows, IdentifierWithReservedCharactersReachesItsPage) {
  Result<int> status = program_test::run([](Program& program) {
    Window* main = program.window("main");
    ASSERT_NE(main, nullptr);
    const std::string id = "a b+c&noteId=x#y/é";
    PageAnswer created = invoke(
        *main, "create_note",
        json{{"request", {{"id", id}, {"type", "text"}, {"title", "Odd"}, {"content", ""}, {"color", "mint"}}}}.dump());
    ASSERT_TRUE(created.ok) << created.error;
    ASSERT_TRUE(open_note_window(*main, id).ok);
    Window* note = program.window("note-" + id);
    ASSERT_NE(note, nullptr);
    // Colour and title together show that the page looked up the full id; a shortened or altered
    // one would not find this mint note.
    EXPECT_TRUE(program_test::wait_for(
        *note, "document.querySelector('.sticky-note.color-mint .note-title')?.textContent === 'Odd'",
        "the note in its window"));
    // The label, unlike the address, holds the id exactly as it is, with nothing escaped, and the
    // page must see the same label as the program does.
    EXPECT_EQ(program_test::page(*note, "return window.__VELLUMARK__.label;"), "note-" + id);
    PageAnswer drag = invoke(*note, "plugin:window|start_dragging");
    EXPECT_TRUE(drag.ok) << "the label holds the note windows' grant: " << drag.error;
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// What a note window was answered with is kept while it is open, and goes with it.
TEST(NoteWindows, AClosedWindowsViewsGoWithIt) {
  // The note's title on the page proves that the window has been answered with the note, so a view
  // must be held under its label by then. Without that wait the first check could run too early,
  // and the last ones would prove nothing about removal.
  Result<int> status = program_test::run([](Program& program) {
    Window* main = program.window("main");
    ASSERT_NE(main, nullptr);
    const std::string id = create_note(*main, "Viewed");
    const std::string label = "note-" + id;
    ASSERT_TRUE(open_note_window(*main, id).ok);
    Window* note = program.window(label);
    ASSERT_NE(note, nullptr);
    ASSERT_TRUE(program_test::wait_for(*note, "document.querySelector('.note-title')?.textContent === 'Viewed'",
                                       "the note in its window"));
    auto views = program.app().state<sync::versions::WindowViews>("windowViews", "test");
    ASSERT_TRUE(views.ok());
    EXPECT_NE((*views)->arrive(label).view_of(id), nullptr);
    ASSERT_TRUE(invoke(*main, "close_note_window", json{{"noteId", id}}.dump()).ok);
    ASSERT_TRUE(program.window_gone(label));
    // Checked only after the window has gone, with the library's entry as the counterpart: closing
    // one window must clear its own label's views and leave those of the others.
    EXPECT_EQ((*views)->arrive(label).held, nullptr);
    EXPECT_NE((*views)->arrive("main").held, nullptr) << "the library's stay";
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// The call's task runs to its end when its window has gone; only the answer is dropped.
TEST(NoteWindows, DeleteSentByAWindowThatClosesAtOnceStillHappens) {
  Result<int> status = program_test::run([](Program& program) {
    Window* main = program.window("main");
    ASSERT_NE(main, nullptr);
    const std::string id = create_note(*main, "Gone");
    ASSERT_TRUE(open_note_window(*main, id).ok);
    Window* note = program.window("note-" + id);
    ASSERT_NE(note, nullptr);
    // A window deletes its note as it showed it.
    ASSERT_TRUE(program_test::wait_for(*note, "document.querySelector('.note-title')?.textContent === 'Gone'",
                                       "the note in its window"));
    // The delete is sent without awaiting it, and the close is put off to a later turn, so that
    // the script can return its null before the page goes away.
    program_test::page(*note,
                       "window.__VELLUMARK__.invoke('delete_note', JSON.stringify({ noteId: id }));"
                       "setTimeout(() => window.__VELLUMARK__.invoke('plugin:window|close', '{}'), 0);"
                       "return null;",
                       {{"id", id}});
    ASSERT_TRUE(program.window_gone("note-" + id));
    // The log still counts the answer under the closed window's label, which makes it the one sign
    // that the delete has finished; the database is read only after that.
    ASSERT_TRUE(platform::harness::wait_until(
        [&] { return program.commands().answered_count("note-" + id, "delete_note") == 1; }, "the delete to end"));
    EXPECT_EQ(program_test::query(program.database(), "SELECT id FROM notes WHERE id = ?1", {id}), json::array());
    // Rowid order is the order of queuing: the create must stay ahead of the delete, and the
    // delete must be there exactly once.
    EXPECT_EQ(program_test::query(program.database(),
                                  "SELECT operation FROM pending_mutations WHERE note_id = ?1 ORDER BY rowid", {id}),
              (json{{{"operation", "create"}}, {{"operation", "delete"}}}));
    // A deleted note is answered as a success with null, not as an error.
    PageAnswer read = invoke(*main, "get_note", json{{"noteId", id}}.dump());
    EXPECT_TRUE(read.ok) << "the program goes on serving: " << read.error;
    EXPECT_EQ(read.value, nullptr);
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// The page reports physical pixels and note windows open at logical ones; on a display scaled by 2
// a window must come back where it was, not twice as far.
TEST(NoteWindows, PlacementKeptInLogicalPixelsOnAScaledDisplay) {
  setenv("GDK_SCALE", "2", 1);  // read when the display opens, in this test's own process
  Result<int> status = program_test::run([](Program& program) {
    Window* main = program.window("main");
    ASSERT_NE(main, nullptr);
    const std::string id = create_note(*main, "Scaled");
    const std::string label = "note-" + id;
    ASSERT_TRUE(open_note_window(*main, id).ok);
    Window* note = program.window(label);
    ASSERT_NE(note, nullptr);
    ASSERT_EQ(note->scale_factor(), 2.0);
    // Physical pixels are twice the logical defaults here: 100 becomes 200, 350 becomes 700 and
    // 400 becomes 800.
    EXPECT_EQ(invoke(*note, "plugin:window|outer_position").value, (json{{"x", 200}, {"y", 200}}));
    EXPECT_EQ(invoke(*note, "plugin:window|outer_size").value, (json{{"width", 700}, {"height", 800}}));

    // GTK moves windows in logical pixels, so the page sees this as 300, 80. The stored row must
    // be back at 150, 40, with the size unchanged.
    gtk_window_move(note->gtk_window(), 150, 40);
    const json saved = {{{"x", 150}, {"y", 40}, {"width", 350}, {"height", 400}}};
    // Nothing here asks for a save: the move alone has to lead to one, some time later, hence the
    // polling of the table.
    ASSERT_TRUE(platform::harness::wait_until(
        [&] {
          return program_test::query(program.database(),
                                     "SELECT x, y, width, height FROM window_placements WHERE note_id = ?1",
                                     {id}) == saved;
        },
        "the placement in logical pixels"));

    ASSERT_TRUE(invoke(*main, "close_note_window", json{{"noteId", id}}.dump()).ok);
    ASSERT_TRUE(program.window_gone(label));
    ASSERT_TRUE(open_note_window(*main, id).ok);
    note = program.window(label);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(placement_of(*note), (Placement{150, 40, 350, 400}));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// The library window closed by the desktop leaves the note windows working; the program ends with
// the last of them.
TEST(NoteWindows, ProgramEndsWithItsLastWindow) {
  // Declared outside the run because it is checked after the program has ended, when the window
  // list can no longer be asked for.
  std::vector<std::string> open_after_library_closed;
  Result<int> status = program_test::run([&](Program& program) {
    Window* main = program.window("main");
    ASSERT_NE(main, nullptr);
    const std::string id = create_note(*main, "Last");
    ASSERT_TRUE(open_note_window(*main, id).ok);
    Window* note = program.window("note-" + id);
    ASSERT_NE(note, nullptr);

    gtk_window_close(main->gtk_window());  // as the title bar's close button does
    ASSERT_TRUE(program.window_gone("main"));
    open_after_library_closed = program.app().window_labels();
    PageAnswer saved =
        invoke(*note, "update_note", json{{"request", {{"id", id}, {"title", "Still"}, {"version", 1}}}}.dump());
    EXPECT_TRUE(saved.ok) << saved.error;
    // The event is sent with no library left to receive it, and the page's promise must still
    // resolve for "sent" to come back.
    EXPECT_EQ(program_test::page(*note, "await window.__VELLUMARK__.emit('notes-changed'); return 'sent';"), "sent");

    // Closes from its own page without awaiting an answer: the window may be gone before one could come.
    const char* close_js = "window.__VELLUMARK__.invoke('plugin:window|close', '{}');";
    webkit_web_view_evaluate_javascript(note->web_view(), close_js, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    platform::harness::wait_until([&] { return program.app().window_labels().empty(); }, "the last window to close");
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(open_after_library_closed.size(), 1u);
}

TEST(NoteWindows, OpeningAnOpenNoteFocusesItsWindow) {
  Result<int> status = program_test::run([](Program& program) {
    Window* main = program.window("main");
    ASSERT_NE(main, nullptr);
    const std::string id = create_note(*main, "Focus");
    const std::string label = "note-" + id;
    ASSERT_TRUE(open_note_window(*main, id).ok);
    Window* note = program.window(label);
    ASSERT_NE(note, nullptr);
    // Marks this page, so that a reloaded or second page would show.
    program_test::page(*note, "window.firstPage = true; return null;");

    // Other windows on the display may take the focus at any time, so what counts is that the note
    // window became active after the call, not that it still is.
    gtk_window_present(main->gtk_window());
    // The signal below reports changes only. If the note window were still active when the command
    // arrived, focusing it would change nothing and the wait would fail.
    ASSERT_TRUE(platform::harness::wait_until([&] { return !gtk_window_is_active(note->gtk_window()); },
                                              "the note window to lose the focus"));
    bool became_active = false;
    // Connected before the command is sent, so that an activation during the call is not missed.
    // The lambda captures nothing, as a C callback requires, and reaches the flag through the data
    // pointer; the plus sign turns it into a plain function pointer for the cast.
    gulong watch = g_signal_connect(note->gtk_window(), "notify::is-active",
                                    G_CALLBACK(+[](GtkWindow* window, GParamSpec*, gpointer data) {
                                      if (gtk_window_is_active(window)) *static_cast<bool*>(data) = true;
                                    }),
                                    &became_active);
    PageAnswer again = open_note_window(*main, id);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value, nullptr);
    EXPECT_TRUE(platform::harness::wait_until([&] { return became_active; }, "the note window to take the focus"));
    g_signal_handler_disconnect(note->gtk_window(), watch);
    EXPECT_THAT(program.app().window_labels(), testing::UnorderedElementsAre("main", label));
    // The same window object and the mark set earlier on the page together rule out both a
    // replacement window and a reload, either of which would keep the label.
    EXPECT_EQ(program.app().find_window(label), note);
    EXPECT_EQ(program_test::page(*note, "return window.firstPage === true;"), true);
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// The id "scratch" names no note; its window is needed only as a second page that can create one
// and announce it.
TEST(NoteWindows, NotesChangedFromANoteWindowReloadsTheLibrary) {
  Result<int> status = program_test::run([](Program& program) {
    Window* main = program.window("main");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(program_test::wait_for(*main, "document.querySelector('.library-window .empty-state')",
                                       "the library's empty grid"));
    ASSERT_TRUE(open_note_window(*main, "scratch").ok);
    Window* note = program.window("note-scratch");
    ASSERT_NE(note, nullptr);
    // Both pages have loaded what they load at start, so nothing in flight can show a later note.
    ASSERT_TRUE(program.settled("main"));
    ASSERT_TRUE(program.settled("note-scratch"));
    // Taken once both pages have settled, this is the baseline for the last check. One more load
    // than this means that the event caused exactly one reload, and that creating the note caused
    // none by itself.
    const size_t loads = program.commands().sent("main", "get_all_notes");

    const std::string id = create_note(*note, "From elsewhere");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(program_test::page(*note, "await window.__VELLUMARK__.emit('notes-changed'); return null;"), nullptr);
    EXPECT_TRUE(program_test::wait_for(
        *main, "[...document.querySelectorAll('.note-card-title')].some((t) => t.textContent === 'From elsewhere')",
        "the new note in the library's grid"));
    EXPECT_EQ(program.commands().sent("main", "get_all_notes"), loads + 1);
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

}  // namespace
}  // namespace vellumark
