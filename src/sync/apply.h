// Writing what the notes web service holds into the note store.
//
// Each operation is one transaction: it either changes everything it names or, on failure, nothing,
// and returns the failed step's error unchanged ("Failed to upsert note", "Failed to enqueue
// mutation", the database's own text for the checklist items, ...); a transaction that cannot
// begin or commit fails with "Failed to upsert note". Both forms of each operation
// do the same; the Connection form runs as a savepoint inside a transaction the caller holds.
// Thread-safe as the store is.
#pragma once

#include <optional>
#include <string>

#include "api/records.h"
#include "base/result.h"
#include "db/database.h"

namespace vellumark::sync {

// Makes the service's note the local one: its row as "synced" with the service's version, texts,
// flags and times (a note already stored keeps its own created_at), exactly its checklist items,
// and its sync version record with that version and, as its pushed version, `pushed`.
//
// A service note carrying a deletion time is not stored: the local note, its items and its record
// are removed instead. This device keeps no soft-deleted notes, and the library lists every stored
// one.
Status apply_server_note(const db::Database& db, const api::ApiNote& server);
// `pushed` is the version of this device's change the note answers, when it answers one, so the
// record is written once.
Status apply_server_note(db::Connection& connection, const api::ApiNote& server,
                         std::optional<int32_t> pushed = std::nullopt);

// Settles a local edit that the service's newer note beats. In one transaction: reads the local
// note of the service note's id with its items, writes the service's note (apply_server_note),
// writes the local text as a new "pending" note titled "{title} (conflict copy)" with the local
// items under new ids, queues its create (items included), and removes the note's queued "create"
// and "update" entries, parked ones too: their content now lives in the copy.
//
// Returns the copy's id, or nullopt when no note of that id is stored here (then nothing is
// written). Logs "Handling conflict for note {}" as a warning first.
Result<std::optional<std::string>> handle_conflict(const db::Database& db, const api::ApiNote& server);
Result<std::optional<std::string>> handle_conflict(db::Connection& connection, const api::ApiNote& server);

}  // namespace vellumark::sync
