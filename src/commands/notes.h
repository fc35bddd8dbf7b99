// The note commands: reading, creating, changing and deleting notes.
//
// Store work runs on the runtime's blocking pool and is awaited, so call these from a command task,
// never from the main thread. A change and the outbox entry that queues it for the notes web
// service are written in one transaction: either both happen or neither does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/records.h"
#include "db/database.h"
#include "runtime/runtime.h"
#include "sync/versions.h"

namespace vellumark::commands {

// The text a delete from a window that is behind is refused with.
inline constexpr std::string_view kNotDeletedChangedElsewhere =
    "This note was changed elsewhere, so it was not deleted.";

// The window a note call came from, as the call arrived, and the views this program keeps of its
// windows, which the answer updates.
struct CallingWindow {
  // Call it when the call arrives, before the call waits for anything.
  static CallingWindow arriving(sync::versions::WindowViews& views, std::string_view label);

  sync::versions::WindowViews& views;
  sync::versions::WindowViews::Arrival arrival;
};

// Every note, most recently updated first, archived and deleted ones included. The rows are handed
// over as the store reads them, for write_note_responses to answer as NoteResponses: converting
// every note of a large store first cost more than writing the answer. The list is the library's
// view of every note; a note window's own list load records nothing, since a note window changes
// only its note, as get_note showed it.
Result<std::vector<db::Note>> get_all_notes(runtime::Runtime& runtime, const db::Database& db,
                                            const CallingWindow& window);

// One note, or nullopt when no note has that identifier.
Result<std::optional<NoteResponse>> fetch_note_response(runtime::Runtime& runtime, const db::Database& db,
                                                        std::string id);

// One note as a note window loads it, or nullopt. The window's view is then the note as read.
Result<std::optional<NoteResponse>> get_note(runtime::Runtime& runtime, const db::Database& db,
                                             const CallingWindow& window, std::string note_id);

// Writes a new note (or overwrites the note with the request's identifier) with version 1 and
// queues a "create" entry holding the web service's create body. The calling window's view is the
// note as created.
Result<NoteResponse> create_note(runtime::Runtime& runtime, const db::Database& db, const CallingWindow& window,
                                 CreateNoteCommand request);

// Writes the request's present fields over the stored note, sets its version to the request's
// version plus one and queues an "update" entry holding only what the request carried; answers the
// note as written.
//
// A save from a window that is behind (the note was written since the window was answered with
// it, or the window holds no view of it) holds a version this device may have guessed, which the
// service may have given another change: sent, it would overwrite that change unseen. Such a save
// is kept as a conflict copy of the note with the request's fields, and the answer is the note as
// stored, which the window holds from then on. A save from a window that showed a note removed
// since (deleted elsewhere) writes it again under its id, merged over what the window showed, and
// queues its create: an edit beats a delete.
Result<SavedNote> update_note(runtime::Runtime& runtime, const db::Database& db, const CallingWindow& window,
                              UpdateNoteCommand request);

// Removes the note and its items and queues a "delete" entry with the note's stored version. From a
// window that is behind, the note stays, and the call fails with kNotDeletedChangedElsewhere: the
// change the window never showed beats the delete, as it would on the service.
Status delete_note(runtime::Runtime& runtime, const db::Database& db, const CallingWindow& window,
                   std::string note_id);

}  // namespace vellumark::commands
