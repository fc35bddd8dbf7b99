// Writing what the notes web service holds into the note store.
//
// Each operation is one transaction (a savepoint inside a transaction the caller holds): it either
// changes everything it names or, on failure, nothing, and returns the failed step's error unchanged
// ("Failed to upsert note", "Failed to enqueue mutation", the database's own text for the checklist
// items, ...); a transaction that cannot begin or commit fails with "Failed to upsert note".
// Thread-safe as the store is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/result.h"
#include "db/database.h"
#include "db/records.h"

namespace vellumark::sync {

// Whose change the service's note is known to hold.
struct Holding {
  // The version this device's accepted entry was made from, when the note is the service's answer
  // to that very request; none when nothing proves the note holds a change of this device.
  std::optional<int32_t> own_entry_version;

  static Holding own_change(int32_t entry_version) { return Holding{entry_version}; }
  static Holding seen() { return Holding{std::nullopt}; }
};

// Makes the service's note the local one: its row as "synced" with the service's version, texts,
// flags and times (a note already stored keeps its own created_at), exactly its checklist items,
// and its version record as `holding` says. Written through the store's one note writer, so every
// window that showed other content than the service's is behind it.
//
// A service note carrying a deletion time is not stored: the local note and its items go, and the
// record keeps the version of the deleted note the service holds; a window still showing it saves
// it again, and brings it back on the service from that version. This device keeps no
// soft-deleted notes, and the library lists every stored one.
Status apply_server_note(db::Connection& connection, const api::ApiNote& server, Holding holding);
Status apply_server_note(const db::Database& db, const api::ApiNote& server, Holding holding);

// The title of the conflict copy of a note titled `title`: "{title} (conflict copy)".
std::string conflict_copy_title(std::string_view title);

// Keeps `local` (its texts, colour and items as they stand in it) as a new "pending" note titled
// conflict_copy_title(its title), its items under new ids, and queues its create (items included)
// for `account`, or when none is given for the account signed in now. Returns the copy's id.
Result<std::string> write_conflict_copy(db::Connection& connection, const db::Note& local,
                                        std::optional<std::string> account = std::nullopt);

// Settles a local edit that the service's newer note beats. In one transaction: reads the local
// note of the service note's id with its items, keeps it in a conflict copy, writes the service's
// note, and removes every entry queued for the note, parked ones too: the content of its creates
// and updates now lives in the copy, and its deletes were made before it was made again here. The
// copy's create is queued for the account of the newest of those entries that has one, since the
// copy holds the note as that change left it; else for `account` (a run passes its own), as
// write_conflict_copy says.
//
// Returns the copy's id, or nullopt when no note of that id is stored here (then nothing is
// written). Logs "Handling conflict for note {}" as a warning first.
Result<std::optional<std::string>> handle_conflict(const db::Database& db, const api::ApiNote& server,
                                                   std::optional<std::string> account = std::nullopt);
Result<std::optional<std::string>> handle_conflict(db::Connection& connection, const api::ApiNote& server,
                                                   std::optional<std::string> account = std::nullopt);

// Settles the changes queued for a note whose service copy is another life (deleted and created
// again under its id since the life they were made on): sent, they would land on the new life unseen.
// A local note that shows what the new life holds has nothing to send: its entries go and the new
// life is written. Any other local note goes into a conflict copy, as handle_conflict does, with
// `account` (the run's) for a copy of changes that belong to none. A note deleted here comes back as
// the new life, and its delete goes.
Status settle_new_life(db::Connection& connection, const api::ApiNote& server, std::optional<std::string> account);

}  // namespace vellumark::sync
