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

namespace vellumark::commands {

// Every note, most recently updated first, archived and deleted ones included. The rows are handed
// over as the store reads them, for write_note_responses to answer as NoteResponses: converting
// every note of a large store first cost more than writing the answer.
Result<std::vector<db::Note>> get_all_notes(runtime::Runtime& runtime, const db::Database& db);

// One note, or nullopt when no note has that identifier.
Result<std::optional<NoteResponse>> fetch_note_response(runtime::Runtime& runtime, const db::Database& db,
                                                        std::string id);

// One note as a note window loads it, or nullopt. The window then holds the note as it stands, so
// its saves go into the note again even after the sync wrote another device's change over it.
Result<std::optional<NoteResponse>> get_note(runtime::Runtime& runtime, const db::Database& db, std::string note_id);

// Writes a new note (or overwrites the note with the request's identifier) with version 1 and
// queues a "create" entry holding the web service's create body.
Result<NoteResponse> create_note(runtime::Runtime& runtime, const db::Database& db, CreateNoteCommand request);

// Writes the request's present fields over the stored note, sets its version to the request's
// version plus one and queues an "update" entry holding only what the request carried; answers the
// note as written.
//
// A save from a window that has not loaded its note since the sync wrote the service's note over it
// holds a version this device guessed, which the service may have given another device's change:
// sent, it would overwrite that change unseen. Such a save is kept as a conflict copy of the note
// with the request's fields, and the answer is the note as it stands.
Result<NoteResponse> update_note(runtime::Runtime& runtime, const db::Database& db, UpdateNoteCommand request);

// Removes the note and its items and queues a "delete" entry with the note's stored version.
Status delete_note(runtime::Runtime& runtime, const db::Database& db, std::string note_id);

}  // namespace vellumark::commands
