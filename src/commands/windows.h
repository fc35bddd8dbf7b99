// The note-window commands: open a note in a window of its own, close it, remember its placement.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "commands/records.h"
#include "db/database.h"
#include "runtime/runtime.h"

namespace vellumark::commands {

// Whether `label` is a note window's: "note-" and the note identifier.
bool is_note_window(std::string_view label);

// A note window to create. Position and size are logical pixels; for these frameless windows the
// outer and inner size are the same.
struct NoteWindowSpec {
  std::string label;  // "note-" and the note identifier, verbatim
  std::string page;   // "/?noteId=" and the percent-encoded identifier
  std::string title;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;

  bool operator==(const NoteWindowSpec&) const = default;
};

// What the note-window commands need of the desktop. The desktop layer implements it (carrying each
// request to the main thread); tests fake it. Called from command tasks.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Gives the window the focus and brings it to the front; false when no window has the label.
  virtual Result<bool> focus_if_open(const std::string& label) = 0;
  // Creates a frameless, transparent, resizable, focused window showing the page.
  virtual Status open_note_window(const NoteWindowSpec& spec) = 0;
  // Closes the window; false when no window has the label.
  virtual Result<bool> close_if_open(const std::string& label) = 0;
  // Whether the logical rectangle shows at least partly on some monitor.
  virtual bool intersects_a_monitor(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
};

inline constexpr int32_t kDefaultNoteWindowX = 100;
inline constexpr int32_t kDefaultNoteWindowY = 100;
inline constexpr int32_t kDefaultNoteWindowWidth = 350;
inline constexpr int32_t kDefaultNoteWindowHeight = 400;

std::string note_window_label(const std::string& note_id);
// The note window's page address, its identifier percent-encoded (all but the unreserved characters).
std::string note_window_page(const std::string& note_id);

// Focuses the note's window when it is open; otherwise opens one at the note's saved placement, or at
// the default one when there is none or it lies on no monitor.
Status open_note_window(runtime::Runtime& runtime, WindowHost& windows, const db::Database& db,
                        OpenNoteWindowRequest request);
// Closes the note's window when it is open.
Status close_note_window(WindowHost& windows, const std::string& note_id);
// Stores where the note's window stands and how large it is, as the page reported it.
Status save_window_position(runtime::Runtime& runtime, const db::Database& db, WindowPositionUpdate request);

}  // namespace vellumark::commands
