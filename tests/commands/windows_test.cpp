/*
 * Checks how a note gets its window: where it opens, when an open one is focused instead, and what
 * a saved placement changes. Requests start as JSON text, are decoded as a command's argument and
 * go to the command together with a fake window host and the test database. A placement passes
 * from `save` to a later `open` through that database, so a case has to save before it opens. What
 * the host was asked to do is read back from its lists.
 */
#include "commands/windows.h"

#include <set>

#include "command_fixture.h"

namespace vellumark::commands {
namespace {

using testing::ElementsAre;

// Records the requests; windows are "open" once opened until closed.
class FakeWindows : public WindowHost {
 public:
  // Notes the label even when no such window is open, so `focused` counts attempts and not
  // successes.
  Result<bool> focus_if_open(const std::string& label) override {
    focused.push_back(label);
    return open_labels.count(label) != 0;
  }
  Status open_note_window(const NoteWindowSpec& spec) override {
    opened.push_back(spec);
    open_labels.insert(spec.label);
    return ok_status();
  }
  // `erase` gives the number of labels removed, 0 or 1, so closing a window that is not open
  // answers false and is no error.
  Result<bool> close_if_open(const std::string& label) override { return open_labels.erase(label) != 0; }
  // The comparisons are strict: a window that only touches an edge is off the monitor. With x -300
  // and width 320 the right edge is at 20, which counts as on it; with x -3000 and width 300 it is
  // at -2700, which does not.
  bool intersects_a_monitor(int32_t x, int32_t y, int32_t width, int32_t height) override {
    // One 1280 x 800 monitor at the origin.
    return x < 1280 && y < 800 && x + width > 0 && y + height > 0;
  }

  std::set<std::string> open_labels;
  std::vector<std::string> focused;
  std::vector<NoteWindowSpec> opened;
};

class WindowCommands : public CommandTest {
 protected:
  // Wraps the text the way a call carries its argument, so decoding is tested too. A decoding
  // error is returned before the command runs.
  Status open(const std::string& request_json) {
    auto request =
        decode_argument<OpenNoteWindowRequest>(R"({"request":)" + request_json + "}", "open_note_window", "request");
    if (!request.ok()) return request.error();
    return open_note_window(runtime_, windows_, db(), std::move(request).value());
  }
  Status save(const std::string& request_json) {
    auto request =
        decode_argument<WindowPositionUpdate>(R"({"request":)" + request_json + "}", "save_window_position", "request");
    if (!request.ok()) return request.error();
    return save_window_position(runtime_, db(), std::move(request).value());
  }

  FakeWindows windows_;
};

TEST_F(WindowCommands, OpensAtTheDefaultPlacementThenFocusesInsteadOfDuplicating) {
  ASSERT_TRUE(open(R"({"noteId":"a b/ü"})").ok());
  // The same request as a list, its fields given by order. The window is open by now, so nothing
  // is added to `opened`.
  ASSERT_TRUE(open(R"(["a b/ü"])").ok());
  EXPECT_THAT(windows_.opened,
              ElementsAre(NoteWindowSpec{"note-a b/ü", "/?noteId=a%20b%2F%C3%BC", "Vellumark", 100, 100, 350, 400}));
  // Both calls tried to focus first; the first found no window and went on to open one.
  EXPECT_EQ(windows_.focused.size(), 2u);
}

TEST_F(WindowCommands, ReopensAtTheSavedPlacement) {
  ASSERT_TRUE(save(R"({"noteId":"n","x":200,"y":150,"width":300,"height":500})").ok());
  ASSERT_TRUE(open(R"({"noteId":"n"})").ok());
  // Without this the next `open` would only focus the window, and the second placement would never
  // be used.
  ASSERT_TRUE(close_note_window(windows_, "n").ok());
  ASSERT_TRUE(close_note_window(windows_, "n").ok()) << "closing a note without a window changes nothing";
  ASSERT_TRUE(save(R"({"noteId":"n","x":-300,"y":20,"width":320,"height":420})").ok());
  ASSERT_TRUE(open(R"({"noteId":"n"})").ok());
  EXPECT_THAT(windows_.opened, ElementsAre(NoteWindowSpec{"note-n", "/?noteId=n", "Vellumark", 200, 150, 300, 500},
                                           NoteWindowSpec{"note-n", "/?noteId=n", "Vellumark", -300, 20, 320, 420}));
}

TEST_F(WindowCommands, PlacementOnNoMonitorOpensAtTheDefault) {
  ASSERT_TRUE(save(R"({"noteId":"n","x":-3000,"y":150,"width":300,"height":500})").ok());
  ASSERT_TRUE(open(R"({"noteId":"n"})").ok());
  EXPECT_THAT(windows_.opened, ElementsAre(NoteWindowSpec{"note-n", "/?noteId=n", "Vellumark", 100, 100, 350, 400}));
}

TEST_F(WindowCommands, SaveAlwaysWritesOnTopAndNoDisplay) {
  // The row starts with 0 and 5 in its last two columns, so the save has to replace both to give
  // the values expected below.
  exec("INSERT INTO window_placements VALUES ('n', 1, 2, 3, 4, 0, 5)");
  ASSERT_TRUE(save(R"({"noteId":"n","x":-10,"y":-20,"width":30,"height":40})").ok());
  EXPECT_EQ(**db::get_window_placement(db(), "n"), (db::WindowPlacement{"n", -10, -20, 30, 40, true, std::nullopt}));
  // A placement can be saved for an id that has no note.
  EXPECT_TRUE(save(R"({"noteId":"no-such-note","x":0,"y":0,"width":1,"height":1})").ok());
}

TEST_F(WindowCommands, ArgumentErrorsNameKeyAndCommand) {
  // A fraction is refused, not rounded to a whole pixel.
  Status refused = save(R"({"noteId":"n","x":1.5,"y":0,"width":1,"height":1})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().message(),
      "invalid args `request` for command `save_window_position`: invalid type: floating point `1.5`, expected i32");
}

}  // namespace
}  // namespace vellumark::commands
