// The note commands: reading, creating, changing and deleting notes.
//
// Store work runs on the runtime's blocking pool and is awaited, so call these from a command task,
// never from the main thread. A change and the outbox entry that queues it for the notes web
// service are written in one transaction: either both happen or neither does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "commands/records.h"
#include "db/database.h"
#include "runtime/runtime.h"
#include "sync/versions.h"

namespace vellumark::commands {

// Every note, most recently updated first, archived and deleted ones included. The rows are handed
// over as the store reads them, for write_note_responses to answer as NoteResponses: converting
// every note of a large store first cost more than writing the answer.
Result<std::vector<db::Note>> get_all_notes(runtime::Runtime& runtime, const db::Database& db);

// One note, or nullopt when no note has that identifier.
Result<std::optional<NoteResponse>> fetch_note_response(runtime::Runtime& runtime, const db::Database& db,
                                                        std::string id);

// The window a note call came from (its label, as the platform knows it), what it held when the
// call arrived, and the views this program keeps of its windows, which the answer updates.
struct CallingWindow {
  // Takes what the window holds now: call it when the call arrives, before the call waits for
  // anything.
  static CallingWindow arriving(sync::versions::WindowViews& views, std::string label);

  // The window's view of the note when the call arrived; nullopt when it loaded none here.
  std::optional<sync::versions::WindowView> view_of(std::string_view note_id) const;

  sync::versions::WindowViews& views;
  std::string label;
  sync::versions::WindowViews::Held held;
};

// One note as a note window loads it, or nullopt. The window's view is then the note as read.
Result<std::optional<NoteResponse>> get_note(runtime::Runtime& runtime, const db::Database& db,
                                             const CallingWindow& window, std::string note_id);

// Writes a new note (or overwrites the note with the request's identifier) with version 1 and
// queues a "create" entry holding the web service's create body.
Result<NoteResponse> create_note(runtime::Runtime& runtime, const db::Database& db, CreateNoteCommand request);

// Writes the request's present fields over the stored note, sets its version to the request's
// version plus one and queues an "update" entry holding only what the request carried; answers the
// note as written.
//
// A save from a window that is behind (the sync wrote over the note since the window loaded it or
// was answered) holds a version this device guessed, which the service may have given another
// device's change: sent, it would overwrite that change unseen. Such a save is kept as a conflict
// copy of the note with the request's fields, and the answer is the note as stored, which the
// window holds from then on.
Result<SavedNote> update_note(runtime::Runtime& runtime, const db::Database& db, const CallingWindow& window,
                              UpdateNoteCommand request);

// Removes the note and its items and queues a "delete" entry with the note's stored version. From a
// window that is behind, the note stays as the sync wrote it: the other device's change, which the
// window never showed, beats the delete, as it would on the service.
Status delete_note(runtime::Runtime& runtime, const db::Database& db, const CallingWindow& window,
                   std::string note_id);

}  // namespace vellumark::commands
