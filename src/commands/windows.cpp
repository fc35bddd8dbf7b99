/*
 * Opens, focuses and closes note windows and stores their placement. The note identifier yields
 * both the label by which the host finds a window and the page address that carries the
 * identifier. Opening tries focus first, then reads the stored placement, then creates the window;
 * the first failure ends the command and is returned.
 */
#include "commands/windows.h"

#include "base/percent_encoding.h"
#include "db/repository.h"

namespace vellumark::commands {
namespace {

constexpr const char* kProductName = "Vellumark";
constexpr std::string_view kNoteWindowPrefix = "note-";

}  // namespace

bool is_note_window(std::string_view label) { return label.starts_with(kNoteWindowPrefix); }

std::string note_window_label(const std::string& note_id) { return std::string(kNoteWindowPrefix) + note_id; }

// Encoding keeps an identifier such as "a&b" one query value: "/?noteId=a%26b".
std::string note_window_page(const std::string& note_id) { return "/?noteId=" + percent_encode(note_id); }

Status open_note_window(runtime::Runtime& runtime, WindowHost& windows, const db::Database& db,
                        OpenNoteWindowRequest request) {
  const std::string label = note_window_label(request.note_id);
  auto focused = windows.focus_if_open(label);
  if (!focused.ok()) return std::move(focused).error();
  if (*focused) return ok_status();

  auto placement = runtime.run_blocking([db, id = request.note_id] { return db::get_window_placement(db, id); });
  if (!placement.ok()) return std::move(placement).error();

  NoteWindowSpec spec{label,
                      note_window_page(request.note_id),
                      kProductName,
                      kDefaultNoteWindowX,
                      kDefaultNoteWindowY,
                      kDefaultNoteWindowWidth,
                      kDefaultNoteWindowHeight};
  // Position and size are taken together or not at all: a placement on a monitor since unplugged
  // would put the window out of sight, so all four defaults stay.
  if (const auto& saved = *placement;
      saved && windows.intersects_a_monitor(saved->x, saved->y, saved->width, saved->height)) {
    spec.x = saved->x;
    spec.y = saved->y;
    spec.width = saved->width;
    spec.height = saved->height;
  }
  return windows.open_note_window(spec);
}

Status close_note_window(WindowHost& windows, const std::string& note_id) {
  // A window that is not open counts as success; only the host's error is passed on.
  auto closed = windows.close_if_open(note_window_label(note_id));
  if (!closed.ok()) return std::move(closed).error();
  return ok_status();
}

Status save_window_position(runtime::Runtime& runtime, const db::Database& db, WindowPositionUpdate request) {
  return runtime.run_blocking([&] {
    return db::upsert_window_placement(
        db, db::WindowPlacement{request.note_id, request.x, request.y, request.width, request.height,
                                /*always_on_top=*/true, /*display_index=*/std::nullopt});
  });
}

}  // namespace vellumark::commands
