// What this device knows of each note's copy on the notes web service, and the one rule of which
// version a change goes out with.
//
// A note's local `version` is a guess: a save leaves the version the page sent plus one, which is
// what the service will give the change if nobody else changes the note first. So the version a
// page holds can match another device's change on the service, and is never sent unchecked. Per
// note the store keeps:
//
//   S, `server_version`: the service's version last seen here (an answer, a refusal, the list);
//   P, `pushed_version`: the version an entry of this device was made from, when the service
//      accepted that entry as this device's own change (none once anything else was seen);
//   the window mark: the sync has written the service's note over the local one since a note
//      window last loaded it (with get_note).
//
// The invariant, kept by the functions below and nowhere else:
//   - an update or delete goes out with S only when it follows this device's own accepted change:
//     made from P (a second save before the first one's answer) or from the version P's save left
//     (P + 1, wrapping as local versions do). Any other entry goes out with the version it was made
//     from, so the service's check finds every change this device has not seen;
//   - a change settled without proof that it was this device's own (a refusal whose note merely
//     equals it) records S alone;
//   - a window that has not loaded its note since the sync wrote the service's note over it saves
//     into a conflict copy, never into the note: its version may be a guess that the service has
//     since given to another device's change.
//
// Thread safety: every function takes a Connection, whose lock the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "db/database.h"
#include "db/records.h"

namespace vellumark::sync::versions {

// The version a save made from `page_version` leaves on the note: one more, wrapping as a signed
// 32-bit integer (2147483647 is followed by -2147483648).
int32_t after_save(int32_t page_version);

// Whether an entry made from `entry_version` follows this device's own accepted change.
bool follows_own_change(int32_t entry_version, std::optional<int32_t> pushed);

// The version an update or delete goes out with: S when the entry follows this device's own
// accepted change, else `carried`, the version its body was queued with.
int32_t to_send(const std::optional<db::SyncVersion>& record, int32_t entry_version, int32_t carried);
Result<int32_t> to_send(db::Connection& connection, std::string_view note_id, int32_t entry_version, int32_t carried);

// Whether the pull has nothing to write for a service note at `server_version`: this device has
// seen that very version. Any other version is written over a quiet note, a lower one included (a
// note deleted and created again elsewhere starts again at 1). `record` is null when none is kept.
bool is_current(const db::SyncVersion* record, int32_t server_version);

// The service accepted this device's change made from `entry_version` and answered
// `service_version`: S and P.
Status record_own_change(db::Connection& connection, std::string_view note_id, int32_t service_version,
                         int32_t entry_version);
// The service holds `service_version`, and nothing proves it holds a change of this device: S, no P.
Status record_seen(db::Connection& connection, std::string_view note_id, int32_t service_version);
// The note is gone here and on the service: its record and mark go.
Status forget(db::Connection& connection, std::string_view note_id);

// The sync wrote the service's note over the local one, and a window may hold what was there.
Status mark_window_stale(db::Connection& connection, std::string_view note_id);
// Whether a save from a note window must go into a conflict copy.
Result<bool> window_is_stale(db::Connection& connection, std::string_view note_id);
// A note window has just loaded the note.
Status window_loaded(db::Connection& connection, std::string_view note_id);

}  // namespace vellumark::sync::versions
