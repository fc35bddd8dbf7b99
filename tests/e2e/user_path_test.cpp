// The user's whole path through the running program, acting on the real page as a user would:
// creating notes from the library, editing them in their own windows, ticking items, moving,
// closing and reopening a window, deleting from the library, and what each step leaves in notes.db.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "page_actions.h"
#include "pointer.h"
#include "program.h"

namespace vellumark {
namespace {

using nlohmann::json;
using page_actions::click;
using page_actions::create_from_library;
using page_actions::CreatedNote;
using page_actions::snapshot;
using page_actions::texts;
using page_actions::type;
using platform::Window;
using program_test::page;
using program_test::Placement;
using program_test::placement_of;
using program_test::Program;
using program_test::query;
using program_test::wait_for;

// --- acting on a page ---------------------------------------------------------------------------

// Answers the program's confirmation dialogs over `window`, as a user would press OK or Cancel,
// and keeps their texts.
class Dialogs {
 public:
  explicit Dialogs(Window& window)
      : parent_(window.gtk_window()), user_([this](const Shown& shown) {
          asked.push_back(shown.message);
          all_the_programs_own = all_the_programs_own && shown.title == "Vellumark" &&
                                 shown.buttons == std::vector<std::string>{"Cancel", "OK"} && shown.modal &&
                                 shown.parent == parent_;
          return confirm ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL;
        }) {}

  bool confirm = true;
  std::vector<std::string> asked;
  // Each was the program's own: titled "Vellumark", with Cancel and OK, modal over the window.
  bool all_the_programs_own = true;

 private:
  using Shown = platform::harness::DialogAnswerer::Shown;
  void* parent_;
  platform::harness::DialogAnswerer user_;
};

// Waits until the page has saved the window's placement, in logical pixels, after its 500 ms pause.
bool await_saved_placement(Program& program, const std::string& note_id, const Placement& expected) {
  const json row = {{{"x", expected.x},
                     {"y", expected.y},
                     {"width", expected.width},
                     {"height", expected.height},
                     {"always_on_top", 1}}};
  return platform::harness::wait_until(
      [&] {
        return query(program.database(),
                     "SELECT x, y, width, height, always_on_top FROM window_placements WHERE note_id = ?1",
                     {note_id}) == row;
      },
      "the placement " + row.dump() + " in notes.db");
}

// Moves the window as the desktop does when the user drags it, and waits for its saved placement.
bool move_and_await_saved_placement(Program& program, Window& window, const std::string& note_id,
                                    const Placement& expected) {
  gtk_window_move(window.gtk_window(), expected.x, expected.y);
  return await_saved_placement(program, note_id, expected);
}

// The note's outbox entries, oldest first, with their payloads read as JSON.
json outbox(Program& program, const std::string& note_id) {
  json rows =
      query(program.database(),
            "SELECT operation, payload, version FROM pending_mutations WHERE note_id = ?1 ORDER BY rowid", {note_id});
  for (json& row : rows) row["payload"] = json::parse(row["payload"].get<std::string>());
  return rows;
}

json note_row(Program& program, const std::string& note_id) {
  return query(program.database(), "SELECT type, title, content, color, version, sync_state FROM notes WHERE id = ?1",
               {note_id});
}

// --- the paths -----------------------------------------------------------------------------------

// Beyond ASCII, as users write: every layer from the page to notes.db must keep it byte for byte.
constexpr const char* kTitle = "Weekly plan · Zürich 🗓";

// `text` as a JavaScript string literal.
std::string js(const std::string& text) { return json(text).dump(); }

constexpr const char* kCardTitles = ".notes-grid .note-card .note-card-title";

TEST(UserPath, TextNoteFromCreationToDeletion) {
  Result<int> status = program_test::run([](Program& program) {
    Window* library = program.window("main");
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(wait_for(*library, "document.querySelector('.library-window .empty-state')", "the empty library"));
    ASSERT_TRUE(program.settled("main"));

    // "New note" creates a text note and opens its window, in view mode.
    const CreatedNote created = create_from_library(program, *library, ".create-actions .primary-button");
    Window* note = created.window;
    ASSERT_NE(note, nullptr);
    const std::string id = created.id;
    ASSERT_TRUE(wait_for(*note,
                         "document.querySelector('.sticky-note.color-sand .note-text')?.textContent === "
                         "'Double-click to edit...'",
                         "the new note in view mode"));
    EXPECT_EQ(note_row(program, id), (json{{{"type", "text"},
                                            {"title", ""},
                                            {"content", ""},
                                            {"color", "sand"},
                                            {"version", 1},
                                            {"sync_state", "pending"}}}));
    const json create_entry = {
        {"operation", "create"},
        {"payload", {{"id", id}, {"type", "text"}, {"title", ""}, {"content", ""}, {"color", "sand"}}},
        {"version", 1}};
    EXPECT_EQ(outbox(program, id), json::array({create_entry}));
    EXPECT_TRUE(
        wait_for(*library, "document.querySelectorAll('.notes-grid .note-card').length === 1", "the new note's card"));

    // Edit the title and the text, then save.
    const size_t library_loads = program.commands().sent("main", "get_all_notes");
    ASSERT_TRUE(click(*note, ".edit-btn"));
    EXPECT_TRUE(wait_for(*note, "document.activeElement?.classList.contains('title-input')",
                         "the title field to take the focus"));
    ASSERT_TRUE(type(*note, ".title-input", kTitle));
    ASSERT_TRUE(type(*note, ".content-input", "Call Anna\nBook the room"));
    snapshot(*note, "e2e-note-editing");
    ASSERT_TRUE(click(*note, ".save-btn"));
    ASSERT_TRUE(wait_for(*note,
                         "document.querySelector('.note-title')?.textContent === " + js(kTitle) +
                             " && "
                             "document.querySelector('.note-text')?.textContent === 'Call Anna\\nBook the room'",
                         "the saved note in view mode"));
    EXPECT_EQ(note_row(program, id), (json{{{"type", "text"},
                                            {"title", kTitle},
                                            {"content", "Call Anna\nBook the room"},
                                            {"color", "sand"},
                                            {"version", 2},
                                            {"sync_state", "pending"}}}));
    const json update_entry = {
        {"operation", "update"},
        {"payload", {{"title", kTitle}, {"content", "Call Anna\nBook the room"}, {"version", 1}}},
        {"version", 1}};
    EXPECT_EQ(outbox(program, id), json::array({create_entry, update_entry}));

    // The library heard "notes-changed" and reloaded.
    EXPECT_TRUE(
        wait_for(*library,
                 "document.querySelector('.note-card-title')?.textContent === " + js(kTitle) +
                     " && "
                     "document.querySelector('.note-card-preview')?.textContent === 'Call Anna\\nBook the room'",
                 "the edited note on its card"));
    EXPECT_GT(program.commands().sent("main", "get_all_notes"), library_loads);

    // Move the window beside the library; the page saves where it went.
    ASSERT_TRUE(move_and_await_saved_placement(program, *note, id, {850, 120, 350, 400}));
    snapshot(*library, "e2e-library");
    snapshot(*note, "e2e-note-window");

    // Close it from its own Close button, and reopen it from its card where it was.
    ASSERT_TRUE(click(*note, ".close-btn"));
    ASSERT_TRUE(program.window_gone("note-" + id));
    // A double click sends two requests for the one window.
    EXPECT_EQ(page(*library,
                   "const card = document.querySelector('.notes-grid .note-card'); card.click(); card.click();"
                   "return true;"),
              true);
    note = program.window("note-" + id);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(placement_of(*note), (Placement{850, 120, 350, 400}));
    ASSERT_TRUE(platform::harness::wait_until([&] { return program.commands().idle(); }, "both requests to end"));
    EXPECT_EQ(program.commands().sent("main", "open_note_window"), 3u);
    EXPECT_EQ(program.app().window_labels().size(), 2u) << "one library, one note window";
    EXPECT_TRUE(
        wait_for(*note, "document.querySelector('.note-title')?.textContent === " + js(kTitle), "the reopened note"));

    // Delete it from its card: Cancel keeps it, OK deletes it and closes its window.
    Dialogs dialogs(*library);
    dialogs.confirm = false;
    ASSERT_TRUE(click(*library, ".notes-grid .note-card .card-delete-btn"));
    EXPECT_EQ(program.commands().sent("main", "delete_note"), 0u);
    EXPECT_EQ(program.app().find_window("note-" + id), note) << "cancelling the deletion opens or closes nothing";
    dialogs.confirm = true;
    ASSERT_TRUE(click(*library, ".notes-grid .note-card .card-delete-btn"));
    EXPECT_EQ(dialogs.asked,
              std::vector<std::string>(2, std::string("Delete “") + kTitle + "”? This cannot be undone."));
    EXPECT_TRUE(dialogs.all_the_programs_own);
    ASSERT_TRUE(program.window_gone("note-" + id));
    EXPECT_TRUE(wait_for(*library,
                         "document.querySelectorAll('.notes-grid .note-card').length === 0 && "
                         "document.querySelector('.empty-state h2')?.textContent === 'No notes found'",
                         "the library without the note"));
    EXPECT_EQ(note_row(program, id), json::array());
    EXPECT_EQ(outbox(program, id),
              json::array({create_entry, update_entry,
                           json{{"operation", "delete"}, {"payload", json::object()}, {"version", 2}}}));
    EXPECT_EQ(query(program.database(), "SELECT x, y FROM window_placements WHERE note_id = ?1", {id}),
              (json{{{"x", 850}, {"y", 120}}}))
        << "a deleted note's placement stays";
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

TEST(UserPath, NoteWindowDraggedByItsStrip) {
  Result<int> status = program_test::run([](Program& program) {
    Window* library = program.window("main");
    ASSERT_NE(library, nullptr);
    const CreatedNote created = create_from_library(program, *library, ".create-actions .primary-button");
    Window* note = created.window;
    ASSERT_NE(note, nullptr);
    const std::string id = created.id;
    ASSERT_TRUE(wait_for(*note, "document.querySelector('.drag-handle')", "the note's header"));

    // Out of the way of the windows that other tests open on the same display.
    gtk_window_resize(note->gtk_window(), 300, 120);
    ASSERT_TRUE(move_and_await_saved_placement(program, *note, id, {880, 570, 300, 120}));
    gtk_window_present(note->gtk_window());

    json strip = page(*note,
                      "const r = document.querySelector('.drag-handle').getBoundingClientRect();"
                      "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
    ASSERT_TRUE(strip.is_array()) << strip;
    const double scale = note->scale_factor();
    const int x = note->outer_position().x + static_cast<int>(strip[0].get<int>() * scale);
    const int y = note->outer_position().y + static_cast<int>(strip[1].get<int>() * scale);

    // The page asks for the drag when the press reaches it; the pointer moves only after that.
    page(*note,
         "document.querySelector('.drag-handle').addEventListener('mousedown', () => { window.pressed = true; });"
         "return null;");
    pointer::move_to(x, y);
    pointer::press(true);
    ASSERT_TRUE(wait_for(*note, "window.pressed === true", "the press to reach the strip"));
    pointer::move_to(x + 30, y + 20);
    pointer::move_to(x + 60, y + 40);
    EXPECT_TRUE(platform::harness::wait_until(
        [&] {
          return placement_of(*note) == Placement{940, 610, 300, 120};
        },
        "the window to follow the pointer"));
    pointer::press(false);
    EXPECT_TRUE(await_saved_placement(program, id, {940, 610, 300, 120}));

    // Dropped, the window takes clicks again: Edit opens edit mode.
    json edit = page(*note,
                     "const r = document.querySelector('.edit-btn').getBoundingClientRect();"
                     "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
    ASSERT_TRUE(edit.is_array()) << edit;
    pointer::move_to(note->outer_position().x + static_cast<int>(edit[0].get<int>() * scale),
                     note->outer_position().y + static_cast<int>(edit[1].get<int>() * scale));
    // The drag's pointer grab ends on its own time after the release; until then the page sees no
    // pointer at all. Pressed once the page sees the pointer over Edit, the click reaches it.
    ASSERT_TRUE(wait_for(*note, "document.querySelector('.edit-btn').matches(':hover')", "the pointer over Edit"));
    pointer::press(true);
    pointer::press(false);
    EXPECT_TRUE(
        wait_for(*note, "document.activeElement?.classList.contains('title-input')", "edit mode from a click on Edit"));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

TEST(UserPath, ChecklistItemsAddedThenTicked) {
  Result<int> status = program_test::run([](Program& program) {
    Window* library = program.window("main");
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(program.settled("main"));

    // "New checklist" opens a checklist without items, ready to edit.
    const CreatedNote created = create_from_library(program, *library, ".create-actions .secondary-button");
    Window* note = created.window;
    ASSERT_NE(note, nullptr);
    const std::string id = created.id;
    ASSERT_TRUE(wait_for(*note, "document.querySelector('.checklist-editor') && document.querySelector('.title-input')",
                         "the checklist editor"));

    ASSERT_TRUE(type(*note, ".title-input", "Packing"));
    const std::vector<std::string> items = {"Passport", "Charger", "Socks"};
    for (size_t i = 0; i < items.size(); ++i) {
      ASSERT_TRUE(click(*note, ".add-item-btn"));
      ASSERT_TRUE(type(*note, ".checklist-text-input", items[i], static_cast<int>(i)));
    }
    snapshot(*note, "e2e-checklist-editing");
    ASSERT_TRUE(click(*note, ".save-btn"));
    ASSERT_TRUE(wait_for(*note, "document.querySelectorAll('.checklist li').length === 3", "the saved checklist"));
    EXPECT_EQ(texts(*note, ".checklist li span"), items);

    json rows =
        query(program.database(),
              "SELECT id, text, completed, position FROM checklist_items WHERE note_id = ?1 ORDER BY position", {id});
    ASSERT_EQ(rows.size(), 3u);
    json saved_items = json::array();
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]["text"], items[i]);
      EXPECT_EQ(rows[i]["completed"], 0);
      EXPECT_EQ(rows[i]["position"], i);
      saved_items.push_back({{"id", rows[i]["id"]}, {"text", items[i]}, {"completed", false}, {"position", i}});
    }
    EXPECT_EQ(note_row(program, id)[0]["version"], 2);

    // Tick "Charger" in view mode: the whole list goes, with nothing else but the version.
    ASSERT_TRUE(click(*note, ".checklist li input[type=checkbox]", 1));
    ASSERT_TRUE(wait_for(*note, "document.querySelectorAll('.checklist li')[1].classList.contains('checked')",
                         "the ticked row"));
    ASSERT_TRUE(platform::harness::wait_until([&] { return note_row(program, id)[0]["version"] == 3; },
                                              "the tick in notes.db"));
    EXPECT_EQ(query(program.database(), "SELECT text FROM checklist_items WHERE note_id = ?1 AND completed = 1", {id}),
              (json{{{"text", "Charger"}}}));
    json ticked_items = saved_items;
    ticked_items[1]["completed"] = true;
    EXPECT_EQ(
        outbox(program, id),
        (json{{{"operation", "create"},
               {"payload", {{"id", id}, {"type", "checklist"}, {"title", ""}, {"content", ""}, {"color", "sand"}}},
               {"version", 1}},
              {{"operation", "update"},
               {"payload", {{"title", "Packing"}, {"checklistItems", saved_items}, {"version", 1}}},
               {"version", 1}},
              {{"operation", "update"},
               {"payload", {{"checklistItems", ticked_items}, {"version", 2}}},
               {"version", 2}}}));

    // The library's card follows through "notes-changed".
    EXPECT_TRUE(wait_for(*library,
                         "JSON.stringify([...document.querySelectorAll('.checklist-preview-item input')]"
                         ".map((box) => box.checked)) === '[false,true,false]'",
                         "the ticked item on the card"));
    EXPECT_EQ(texts(*library, kCardTitles), std::vector<std::string>{"Packing"});
    snapshot(*library, "e2e-library-checklist");

    // Resized and moved, the window's last placement is saved once.
    gtk_window_resize(note->gtk_window(), 380, 440);
    ASSERT_TRUE(move_and_await_saved_placement(program, *note, id, {850, 120, 380, 440}));
    snapshot(*note, "e2e-checklist-window");

    // Deleted from its own window: the window closes and the library drops the card on the event.
    Dialogs dialogs(*note);
    ASSERT_TRUE(click(*note, ".sticky-note-header .delete-btn"));
    EXPECT_EQ(dialogs.asked, std::vector<std::string>{"Delete “Packing”? This cannot be undone."});
    EXPECT_TRUE(dialogs.all_the_programs_own);
    ASSERT_TRUE(program.window_gone("note-" + id));
    EXPECT_TRUE(wait_for(*library, "document.querySelectorAll('.notes-grid .note-card').length === 0",
                         "the library without the checklist"));
    EXPECT_EQ(query(program.database(), "SELECT id FROM checklist_items WHERE note_id = ?1", {id}), json::array());
    EXPECT_EQ(outbox(program, id).back(), (json{{"operation", "delete"}, {"payload", json::object()}, {"version", 3}}));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// A long checklist in the default 350 x 400 note window: its rows never cover "+ Add item", Save or
// Cancel, Save and Cancel stay in view, and the checklist scrolls to its last row, where all of them
// can be clicked.
TEST(UserPath, LongChecklistStaysUsableInTheDefaultWindow) {
  Result<int> status = program_test::run([](Program& program) {
    Window* library = program.window("main");
    ASSERT_NE(library, nullptr);
    const CreatedNote created = create_from_library(program, *library, ".create-actions .secondary-button");
    Window* note = created.window;
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(placement_of(*note), (Placement{100, 100, 350, 400}));
    ASSERT_TRUE(wait_for(*note, "document.querySelector('.checklist-editor')", "the checklist editor"));
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(click(*note, ".add-item-btn"));
      ASSERT_TRUE(wait_for(*note,
                           "document.querySelectorAll('.checklist-edit-row').length === " + std::to_string(i + 1),
                           "row " + std::to_string(i + 1)));
    }
    json layout = page(*note,
                       "const content = document.querySelector('.sticky-note-content');"
                       "const list = document.querySelector('.checklist-editor');"
                       "const rows = [...document.querySelectorAll('.checklist-edit-row')];"
                       "const [add, save, cancel] = ['.add-item-btn', '.save-btn', '.cancel-btn']"
                       "  .map((selector) => document.querySelector(selector));"
                       // In the column's order, each element ends before the next begins, and the
                       // checklist, which holds the rows and + Add item, before Save.
                       "const column = [...rows, add];"
                       "const overlapping = column.slice(1).filter((element, i) =>"
                       "  column[i].getBoundingClientRect().bottom > element.getBoundingClientRect().top);"
                       "const listAboveSave = list.getBoundingClientRect().bottom <= save.getBoundingClientRect().top;"
                       // Shown whole in the box that scrolls it, and a click at its centre reaches it.
                       "const clickable = (element) => {"
                       "  const area = (element.closest('.checklist-editor') ?? content).getBoundingClientRect();"
                       "  const r = element.getBoundingClientRect();"
                       "  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                       "  return r.top >= area.top && r.bottom <= area.bottom && hit !== null && element.contains(hit);"
                       "};"
                       "const atTheStart = [save, cancel].map(clickable);"
                       "const everyRow = rows.every((row) => {"
                       "  row.scrollIntoView({ block: 'nearest' });"
                       "  return clickable(row);"
                       "});"
                       "list.scrollTop = 0;"
                       "list.scrollTop = list.scrollHeight;"
                       "return {"
                       "  overlapping: overlapping.length,"
                       "  listAboveSave,"
                       "  atTheStart,"
                       "  everyRow,"
                       "  scrolled: list.scrollTop > 0,"
                       "  atTheEnd: [rows[rows.length - 1], add, save, cancel].map(clickable),"
                       "};");
    EXPECT_EQ(layout, (json{{"overlapping", 0},
                            {"listAboveSave", true},
                            {"atTheStart", {true, true}},
                            {"everyRow", true},
                            {"scrolled", true},
                            {"atTheEnd", {true, true, true, true}}}))
        << "at the start: Save, Cancel; at the end: the last row, + Add item, Save, Cancel";
    snapshot(*note, "e2e-long-checklist");
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// At 480 px wide and below, the library hides its secondary buttons ("New checklist").
TEST(UserPath, NarrowLibraryHidesItsSecondaryButtons) {
  Result<int> status = program_test::run([](Program& program) {
    Window* library = program.window("main");
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(wait_for(*library, "document.querySelector('.create-actions .secondary-button')", "New checklist"));
    auto shown_at = [&](int width) {
      gtk_window_resize(library->gtk_window(), width, 600);
      EXPECT_TRUE(wait_for(*library, "window.innerWidth === " + std::to_string(width), "the library at that width"));
      return page(*library,
                  "return getComputedStyle(document.querySelector('.create-actions .secondary-button')).display "
                  "!== 'none';");
    };
    EXPECT_EQ(shown_at(481), true);
    EXPECT_EQ(shown_at(480), false);
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// What the user leaves behind is there at the next start: the notes, the window's place and the
// library's sidebar setting.
TEST(UserPath, NotesAndSettingsOutliveARestart) {
  std::string id;
  json migrations;
  Result<int> first = program_test::run([&](Program& program) {
    Window* library = program.window("main");
    ASSERT_NE(library, nullptr);
    migrations = query(program.database(), "SELECT version, applied_at FROM schema_migrations ORDER BY version");
    const CreatedNote created = create_from_library(program, *library, ".create-actions .primary-button");
    Window* note = created.window;
    ASSERT_NE(note, nullptr);
    id = created.id;
    ASSERT_TRUE(wait_for(*note, "document.querySelector('.edit-btn')", "the new note in view mode"));
    ASSERT_TRUE(click(*note, ".edit-btn"));
    ASSERT_TRUE(type(*note, ".title-input", "Still here"));
    ASSERT_TRUE(click(*note, ".save-btn"));
    ASSERT_TRUE(
        wait_for(*note, "document.querySelector('.note-title')?.textContent === 'Still here'", "the saved note"));
    ASSERT_TRUE(move_and_await_saved_placement(program, *note, id, {600, 300, 350, 400}));
    ASSERT_TRUE(click(*library, ".sidebar-toggle"));
    ASSERT_TRUE(
        wait_for(*library, "document.querySelector('.library-window.sidebar-collapsed')", "the sidebar collapsed"));
    EXPECT_EQ(page(*library, "return localStorage.getItem('vellumark-sidebar');"), "collapsed");
  });
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_FALSE(id.empty());

  Result<int> second = program_test::run([&](Program& program) {
    Window* library = program.window("main");
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(query(program.database(), "SELECT version, applied_at FROM schema_migrations ORDER BY version"),
              migrations)
        << "the second start applies no migration";
    EXPECT_TRUE(wait_for(*library, "document.querySelector('.library-window.sidebar-collapsed')",
                         "the sidebar as the user left it"));
    ASSERT_TRUE(wait_for(*library, "document.querySelector('.note-card-title')?.textContent === 'Still here'",
                         "the note on its card"));
    ASSERT_TRUE(click(*library, ".notes-grid .note-card"));
    Window* note = program.window("note-" + id);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(placement_of(*note), (Placement{600, 300, 350, 400}));
    EXPECT_TRUE(wait_for(*note, "document.querySelector('.note-title')?.textContent === 'Still here'", "the note"));
  });
  ASSERT_TRUE(second.ok()) << second.error().message();
}

}  // namespace
}  // namespace vellumark
