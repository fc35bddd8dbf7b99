// Every read and write of the note store.
//
// Each operation comes in two forms: one takes the Database and holds its lock for its own
// statements, the other takes a Connection whose lock the caller already holds (so several
// operations can share one transaction). Writes report their failure under a fixed message with
// the database's error as its cause; reads, counts, replace_checklist_items, delete_metadata and
// delete_metadata_if pass the database's own error on. A missing row is never an error.
//
// Reads are strict: a NULL or a value of another kind in a non-nullable column, an integer outside
// 32 bits or text that is not valid UTF-8 fails the read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/database.h"
#include "db/records.h"

namespace vellumark::db {

// Notes and checklist items.

// The two reads below run their statements in one read transaction, so a note and its items come
// from one moment even while another process (a second instance, a backup tool) writes notes.db.

// Every note with its items, most recently updated first; items by position.
Result<std::vector<Note>> list_notes(const Database& db);
Result<std::vector<Note>> list_notes(Connection& connection);
// The same, with the last write stamp given when they were read (see stamp_note_write): a note that
// holds that stamp or an older one now is listed as it stands.
struct StampedNotes {
  std::vector<Note> notes;
  int64_t last_stamp = 0;
};
Result<StampedNotes> list_stamped_notes(const Database& db);
Result<StampedNotes> list_stamped_notes(Connection& connection);
// The note and its items; nullopt when there is none.
Result<std::optional<Note>> find_note(const Database& db, std::string_view id);
Result<std::optional<Note>> find_note(Connection& connection, std::string_view id);
// Inserts the note, or updates every column of it but id and created_at. "Failed to upsert note".
Status upsert_note(const Database& db, const Note& note);
Status upsert_note(Connection& connection, const Note& note);
// Deletes the note; its items go with it. "Failed to delete note".
Status remove_note(const Database& db, std::string_view id);
Status remove_note(Connection& connection, std::string_view id);
// Replaces all items of the note in one transaction (a savepoint inside an open one); the items'
// own note_id is ignored. On failure the earlier items stay.
Status replace_checklist_items(const Database& db, std::string_view note_id, const std::vector<ChecklistItem>& items);
Status replace_checklist_items(Connection& connection, std::string_view note_id,
                               const std::vector<ChecklistItem>& items);

// The outbox.

// The sync_metadata key that names the signed-in user's identity key across restarts.
inline constexpr std::string_view kIdentityKeyName = "auth_identity_key";

// Queues the entry with its account: the mutation's own, or else the one kIdentityKeyName names
// now (none when nobody is signed in). A change belongs to whoever was signed in when it was made,
// and reading that in the same transaction as the insert leaves no moment for a sign-in to slip
// between. "Failed to enqueue mutation".
Status enqueue_mutation(const Database& db, const PendingMutation& mutation);
Status enqueue_mutation(Connection& connection, const PendingMutation& mutation);
// At most `limit` (10 unless given) entries whose next_attempt_at has come (compared in UTC, to the
// second), by created_at and then by the order they were queued in; only `account`'s entries when
// one is given. An entry is listed only when no entry of the same note was queued before it,
// whatever that one's state (waiting, backed off or parked) or account: a note's changes reach the
// service in the order they were made.
Result<std::vector<PendingMutation>> list_due_mutations(const Database& db,
                                                        std::optional<std::string_view> account = std::nullopt);
Result<std::vector<PendingMutation>> list_due_mutations(Connection& connection, int32_t limit = 10,
                                                        std::optional<std::string_view> account = std::nullopt);
// Keeps, beside the queued entry `mutation_id`, the note as the window that made the change showed
// it (`shown`, text opaque to the store); it goes with the entry. "Failed to enqueue mutation".
Status set_mutation_base(Connection& connection, std::string_view mutation_id, std::string_view shown);
// What set_mutation_base kept for the entry; nullopt when nothing was.
Result<std::optional<std::string>> get_mutation_base(Connection& connection, std::string_view mutation_id);
// Whether the entry is still in the outbox.
Result<bool> is_mutation_queued(Connection& connection, std::string_view id);
// "Failed to dequeue mutation".
Status dequeue_mutation(const Database& db, std::string_view id);
Status dequeue_mutation(Connection& connection, std::string_view id);
// "Failed to update mutation retry".
Status update_mutation_retry(const Database& db, std::string_view id, int32_t retry_count, std::string_view last_error,
                             std::string_view next_attempt_at);
Status update_mutation_retry(Connection& connection, std::string_view id, int32_t retry_count,
                             std::string_view last_error, std::string_view next_attempt_at);
// Every entry, due or not.
Result<int32_t> count_pending_mutations(const Database& db);
Result<int32_t> count_pending_mutations(Connection& connection);
// The entries that wait for `account`, due or not: its own and those made signed out.
Result<int32_t> count_mutations_waiting_for(const Database& db, std::string_view account);
// The account of the newest of the note's entries that has one; nullopt when none has.
Result<std::optional<std::string>> newest_mutation_account(Connection& connection, std::string_view note_id);
// Gives every entry made signed out to `account`. "Failed to enqueue mutation".
Status claim_unowned_mutations(Connection& connection, std::string_view account);
// Whether the note has at least one entry.
Result<bool> count_note_mutations(const Database& db, std::string_view note_id);
Result<bool> count_note_mutations(Connection& connection, std::string_view note_id);
// Records a failed attempt and parks the entry: next_attempt_at becomes kParked, so it is never due
// again and holds back the note's later entries. "Failed to park mutation".
Status park_mutation(const Database& db, std::string_view id, int32_t retry_count, std::string_view last_error);
Status park_mutation(Connection& connection, std::string_view id, int32_t retry_count, std::string_view last_error);
// The entries a run of `account` (of any account when none is given) could send, due or not:
// neither parked nor queued behind another entry of their note, of whatever account or state. They
// are the ones list_due_mutations lists once they are due, so nothing counted here waits on a run
// of another account.
Result<int32_t> count_sendable_mutations(const Database& db, std::optional<std::string_view> account = std::nullopt);
Result<int32_t> count_sendable_mutations(Connection& connection,
                                         std::optional<std::string_view> account = std::nullopt);
// Removes the note's "create" and "update" entries, parked ones included; its "delete" entries
// stay. "Failed to dequeue mutation".
Status dequeue_note_edits(const Database& db, std::string_view note_id);
Status dequeue_note_edits(Connection& connection, std::string_view note_id);
// Removes every entry of the note, whatever its operation. "Failed to dequeue mutation".
Status dequeue_note_mutations(Connection& connection, std::string_view note_id);
// Whether the note holds something the service has not acknowledged: it is "pending", or the
// outbox holds an entry of its id (of any operation, parked included).
Result<bool> has_local_changes(const Database& db, std::string_view note_id);
Result<bool> has_local_changes(Connection& connection, std::string_view note_id);

// Sync metadata.

Result<std::optional<std::string>> get_metadata(const Database& db, std::string_view key);
Result<std::optional<std::string>> get_metadata(Connection& connection, std::string_view key);
// "Failed to set metadata".
Status set_metadata(const Database& db, std::string_view key, std::string_view value);
Status set_metadata(Connection& connection, std::string_view key, std::string_view value);
Status delete_metadata(const Database& db, std::string_view key);
Status delete_metadata(Connection& connection, std::string_view key);
// Removes the key only while it holds `value`, in one statement, so that a caller whose reading is
// stale never removes what another process wrote since; answers whether it did.
Result<bool> delete_metadata_if(Connection& connection, std::string_view key, std::string_view value);

// The accounts whose tokens this store could not remove from the credential store.

// "Failed to record tokens to remove".
Status record_tokens_to_remove(Connection& connection, std::string_view account);
// By account.
Result<std::vector<std::string>> list_tokens_to_remove(const Database& db);
Result<std::vector<std::string>> list_tokens_to_remove(Connection& connection);
// "Failed to record tokens to remove".
Status forget_tokens_to_remove(Connection& connection, std::string_view account);

// What the sync knows of each note's copy on the service.

Result<std::optional<SyncVersion>> get_sync_version(const Database& db, std::string_view note_id);
Result<std::optional<SyncVersion>> get_sync_version(Connection& connection, std::string_view note_id);
// Every record, by note_id.
Result<std::vector<SyncVersion>> list_sync_versions(const Database& db);
Result<std::vector<SyncVersion>> list_sync_versions(Connection& connection);
// Inserts the record or replaces all of it, the creation time included (dropped when the record has
// none). "Failed to set sync version".
Status set_sync_version(const Database& db, const SyncVersion& record);
Status set_sync_version(Connection& connection, const SyncVersion& record);
// Removes the record with its creation time. "Failed to delete sync version".
Status remove_sync_version(const Database& db, std::string_view note_id);
Status remove_sync_version(Connection& connection, std::string_view note_id);

// Write stamps: every write of a note that a window could show gives the note the next number of one
// sequence kept for the whole store. A number is never given twice, also after the note is deleted
// and made again under its id; a note written before stamps were kept holds 0.

// Gives the stored note the next stamp and answers it; a note that is not stored takes none, but the
// number is used up. "Failed to stamp note write".
Result<int64_t> stamp_note_write(Connection& connection, std::string_view note_id);
// The note's stamp, or nullopt when no note has that id.
Result<std::optional<int64_t>> get_write_stamp(Connection& connection, std::string_view note_id);

// Window placements.

Result<std::optional<WindowPlacement>> get_window_placement(const Database& db, std::string_view note_id);
Result<std::optional<WindowPlacement>> get_window_placement(Connection& connection, std::string_view note_id);
// "Failed to upsert window placement".
Status upsert_window_placement(const Database& db, const WindowPlacement& placement);
Status upsert_window_placement(Connection& connection, const WindowPlacement& placement);

}  // namespace vellumark::db
