/*
 * Stores notes with their checklists, the queue of changes waiting to be sent, sync records,
 * metadata and window placements in SQLite. Many operations come as a pair: the overload taking a
 * Connection holds the SQL and can take part in a transaction its caller has open, while the one
 * taking a Database hands it a connection through db.locked or db.transaction. Single-statement
 * writes go through execute, and reads go through count, read_optional_row or read_rows, where a
 * missing row is an empty optional and not an error. The rowid in pending_mutations sets the order
 * of a note's changes, and mutation_accounts says whose they are; an entry without a row there
 * belongs to no account yet.
 */
#include "db/repository.h"

#include "db/statement.h"

namespace vellumark::db {
namespace {

// Both note queries splice this list in and read_note picks columns by position, so a name put in
// the middle shifts every index after it. upsert_note spells out its own list and has to be
// changed along with this one.
constexpr std::string_view kNoteColumns =
    "id, type, title, content, color, pinned, archived, deleted_at, version, sync_state, created_at, updated_at";

// Reads one column into `field` with one of Statement's strict readers.
template <class Field, class Reader>
Status read_column(const Statement& row, int column, Field& field, Reader reader) {
  // `reader` is a pointer to a member function of Statement, which lets one helper serve text,
  // numbers, booleans and their optional forms. The field is assigned only after a good read, so a
  // failed one leaves it as it was.
  auto value = (row.*reader)(column);
  if (!value.ok()) return std::move(value).error();
  field = std::move(value).value();
  return ok_status();
}

// Reads the twelve columns of kNoteColumns, in order.
Result<Note> read_note(const Statement& row) {
  Note note;
  // Binds the row once so that each line below names only the index, the field and the reader. The
  // optional reader is kept for deleted_at, the one column here that may be NULL.
  auto read = [&row](int column, auto& field, auto reader) { return read_column(row, column, field, reader); };
  VM_TRY(read(0, note.id, &Statement::text));
  VM_TRY(read(1, note.type, &Statement::text));
  VM_TRY(read(2, note.title, &Statement::text));
  VM_TRY(read(3, note.content, &Statement::text));
  VM_TRY(read(4, note.color, &Statement::text));
  VM_TRY(read(5, note.pinned, &Statement::boolean));
  VM_TRY(read(6, note.archived, &Statement::boolean));
  VM_TRY(read(7, note.deleted_at, &Statement::optional_text));
  VM_TRY(read(8, note.version, &Statement::int32));
  VM_TRY(read(9, note.sync_state, &Statement::text));
  VM_TRY(read(10, note.created_at, &Statement::text));
  VM_TRY(read(11, note.updated_at, &Statement::text));
  return note;
}

// Runs `items` (bound to the note's id) and appends its rows to the note: id, [note_id,] text,
// completed, position. Without a note_id column the note's own id is used.
Status read_items(Statement& items, Note& note, bool note_id_column) {
  // The extra column moves everything after the id by one: with it text, completed and position
  // sit at 2, 3 and 4, without it at 1, 2 and 3.
  const int offset = note_id_column ? 1 : 0;
  for (;;) {
    Result<bool> row = items.step();
    if (!row.ok()) return std::move(row).error();
    // Running out of rows is the only successful way out. After an error the note may already hold
    // some of its items, so callers drop the whole note then.
    if (!*row) return ok_status();
    auto id = items.text(0);
    if (!id.ok()) return std::move(id).error();
    // Without the column the id is wrapped in a Result as well, so both cases share the error
    // check below.
    auto note_id = note_id_column ? items.text(1) : Result<std::string>(note.id);
    if (!note_id.ok()) return std::move(note_id).error();
    auto text = items.text(1 + offset);
    if (!text.ok()) return std::move(text).error();
    auto completed = items.boolean(2 + offset);
    if (!completed.ok()) return std::move(completed).error();
    auto position = items.int32(3 + offset);
    if (!position.ok()) return std::move(position).error();
    // Items are appended, never replaced, so the note has to arrive with an empty list, as it does
    // from read_note. Their order is that of the query's ORDER BY.
    note.checklist_items.push_back(ChecklistItem{std::move(id).value(), std::move(note_id).value(),
                                                 std::move(text).value(), *completed, *position});
  }
}

Result<PendingMutation> read_mutation(const Statement& row) {
  PendingMutation mutation;
  // The indexes follow the SELECT in list_due_mutations. The account is read as optional because
  // it comes from a LEFT JOIN and is NULL for an entry nobody owns.
  auto read = [&row](int column, auto& field, auto reader) { return read_column(row, column, field, reader); };
  VM_TRY(read(0, mutation.id, &Statement::text));
  VM_TRY(read(1, mutation.note_id, &Statement::text));
  VM_TRY(read(2, mutation.operation, &Statement::text));
  VM_TRY(read(3, mutation.payload, &Statement::text));
  VM_TRY(read(4, mutation.version, &Statement::int32));
  VM_TRY(read(5, mutation.retry_count, &Statement::int32));
  VM_TRY(read(6, mutation.last_error, &Statement::optional_text));
  VM_TRY(read(7, mutation.created_at, &Statement::text));
  VM_TRY(read(8, mutation.next_attempt_at, &Statement::text));
  VM_TRY(read(9, mutation.account, &Statement::optional_text));
  return mutation;
}

Result<SyncVersion> read_sync_version(const Statement& row) {
  SyncVersion record;
  // The indexes follow kSelectSyncVersions. The creation time comes from a joined table and is
  // NULL when none is kept for the note.
  auto read = [&row](int column, auto& field, auto reader) { return read_column(row, column, field, reader); };
  VM_TRY(read(0, record.note_id, &Statement::text));
  VM_TRY(read(1, record.server_version, &Statement::int32));
  VM_TRY(read(2, record.pushed_version, &Statement::optional_int32));
  VM_TRY(read(3, record.server_created_at, &Statement::optional_text));
  return record;
}

// Prepares `sql`, binds each argument to ?1, ?2, ... in order, and hands back the statement.
template <class... Args>
Result<Statement> prepare_bound(Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = Statement::prepare(connection, sql);
  if (!statement.ok()) return statement;
  // The fold below goes through the arguments from left to right, so two arguments land on ?1 and
  // ?2. Once a bind fails the later ones are skipped, which keeps the first error. With no
  // arguments nothing is bound.
  int index = 0;
  Status bound = ok_status();
  ((bound.ok() ? (void)(bound = statement->bind(++index, args)) : (void)0), ...);
  if (!bound.ok()) return std::move(bound).error();
  return statement;
}

// Runs a statement that changes rows; its failure is wrapped in `message` when given. Outside a
// transaction the statement commits by itself, so the database files are checked first.
template <class... Args>
Status execute(Connection& connection, std::string_view message, std::string_view sql, const Args&... args) {
  // A failed check means the SQL is not even prepared, and its error gets the same wrapping below
  // as one from the statement itself.
  Status done = connection.in_transaction() ? ok_status() : connection.check_files_in_place();
  if (done.ok()) {
    auto statement = prepare_bound(connection, sql, args...);
    done = statement.ok() ? statement->run() : Status(std::move(statement).error());
  }
  // An empty message passes the error on unwrapped.
  if (!done.ok() && !message.empty()) return context(std::string(message), std::move(done).error());
  return done;
}

// The one row's first column of a COUNT(*) query.
template <class... Args>
Result<int32_t> count(Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = prepare_bound(connection, sql, args...);
  if (!statement.ok()) return std::move(statement).error();
  Result<bool> row = statement->step();
  if (!row.ok()) return std::move(row).error();
  // An aggregate without GROUP BY yields one row even over an empty table, so no row at all is
  // treated as an error and not as zero.
  if (!*row) return Error("the count query returned no row");
  return statement->int32(0);
}

// Runs a query for at most one row: nullopt when there is none, else what `read` makes of it.
template <class T, class Read>
Result<std::optional<T>> read_optional_row(Result<Statement> statement, Read read) {
  // Taking a Result lets callers pass the outcome of prepare_bound straight in; a failed prepare
  // or bind comes out here.
  if (!statement.ok()) return std::move(statement).error();
  Result<bool> row = statement->step();
  if (!row.ok()) return std::move(row).error();
  // The statement is stepped once and later rows are never looked at, so a query that could match
  // several has to choose by itself, as newest_mutation_account does with ORDER BY and LIMIT 1.
  if (!*row) return std::optional<T>();
  Result<T> value = read(*statement);
  if (!value.ok()) return std::move(value).error();
  return std::optional<T>(std::move(value).value());
}

// Runs a query and reads every row with `read`; the first failing row fails the whole read.
template <class T, class Read>
Result<std::vector<T>> read_rows(Result<Statement> statement, Read read) {
  if (!statement.ok()) return std::move(statement).error();
  std::vector<T> rows;
  for (;;) {
    Result<bool> row = statement->step();
    if (!row.ok()) return std::move(row).error();
    // The end of the rows is the normal exit; a query that matches nothing gives an empty vector.
    if (!*row) return rows;
    Result<T> value = read(*statement);
    if (!value.ok()) return std::move(value).error();
    rows.push_back(std::move(value).value());
  }
}

Result<std::optional<Note>> find_note_row(Connection& connection, std::string_view id) {
  // The note comes back without its checklist, which read_one_note adds.
  return read_optional_row<Note>(
      prepare_bound(connection, std::string("SELECT ") + std::string(kNoteColumns) + " FROM notes WHERE id = ?1", id),
      read_note);
}

Result<std::vector<Note>> read_all_notes(Connection& connection) {
  // All notes are collected first and their checklists filled in afterwards. The inner block ends
  // the life of the notes statement before the items query starts.
  std::vector<Note> notes;
  {
    auto statement = Statement::prepare(
        connection, std::string("SELECT ") + std::string(kNoteColumns) + " FROM notes ORDER BY updated_at DESC");
    if (!statement.ok()) return std::move(statement).error();
    for (;;) {
      Result<bool> row = statement->step();
      if (!row.ok()) return std::move(row).error();
      if (!*row) break;
      Result<Note> note = read_note(*statement);
      if (!note.ok()) return std::move(note).error();
      notes.push_back(std::move(note).value());
    }
  }
  // Prepared once and run again for each note, which saves parsing the same SQL per note.
  auto items = Statement::prepare(
      connection, "SELECT id, text, completed, position FROM checklist_items WHERE note_id = ?1 ORDER BY position");
  if (!items.ok()) return std::move(items).error();
  for (Note& note : notes) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so this has to
    // come before the bind on every pass after the first.
    items->reset();
    VM_TRY(items->bind(1, std::string_view(note.id)));
    VM_TRY(read_items(*items, note, /*note_id_column=*/false));
  }
  return notes;
}

Result<std::optional<Note>> read_one_note(Connection& connection, std::string_view id) {
  Result<std::optional<Note>> found = find_note_row(connection, id);
  // An error or a missing note goes back as it is, without a query for items.
  if (!found.ok() || !found->has_value()) return found;
  // A reference into `found`, so the items appended through it are part of what is returned.
  Note& note = **found;
  auto items = prepare_bound(
      connection,
      "SELECT id, note_id, text, completed, position FROM checklist_items WHERE note_id = ?1 ORDER BY position",
      std::string_view(note.id));
  if (!items.ok()) return std::move(items).error();
  VM_TRY(read_items(*items, note, /*note_id_column=*/true));
  return found;
}

// Binds as NULL when there is no account: "?N IS NULL OR account = ?N" then takes every entry.
std::optional<std::string> account_parameter(std::optional<std::string_view> account) {
  return account ? std::optional<std::string>(*account) : std::nullopt;
}

// Runs a read of several statements in one read transaction (a savepoint inside an open one), so
// that they all see one moment of the file even while another process writes to it.
template <class Read>
auto read_in_one_moment(Connection& connection, Read read) -> std::invoke_result_t<Read> {
  // The result type of `read` is also the type of this function, so it must be one that can be
  // built from an error, such as a Result.
  auto transaction = Transaction::begin(connection);
  if (!transaction.ok()) return std::move(transaction).error();
  auto result = read();
  // A failed read leaves without a commit; its own error is the one reported.
  if (!result.ok()) return result;
  // If the commit fails, its error is returned in place of the data already read.
  VM_TRY(transaction->commit());
  return result;
}

// The entries a run of the account ?1 (of any account when NULL) could send, due or not: those
// neither parked (?2 is kParked) nor queued behind an entry of their note, whatever that one's
// state or account, since a note's changes reach the service in the order they were made. The
// listing of due entries and the count that holds back another account's sync share it: an entry
// counted as waiting to be sent is one that a run of its account sends once it is due.
constexpr std::string_view kSendableEntries =
    "FROM pending_mutations AS m LEFT JOIN mutation_accounts AS a ON a.mutation_id = m.id "
    "WHERE (?1 IS NULL OR a.account = ?1) AND m.next_attempt_at != ?2 "
    "AND NOT EXISTS (SELECT 1 FROM pending_mutations AS earlier "
    "WHERE earlier.note_id = m.note_id AND earlier.rowid < m.rowid)";

}  // namespace

Result<std::vector<Note>> list_notes(Connection& connection) {
  // The notes and their checklists come from separate queries. Without the shared transaction, a
  // write between them could pair an old note with newer items.
  return read_in_one_moment(connection, [&] { return read_all_notes(connection); });
}

Result<StampedNotes> list_stamped_notes(Connection& connection) {
  // The stamp has to belong to the same moment as the notes: last_stamp is then the highest one
  // handed out when the list was read, and a note found later with a higher write_stamp was
  // stamped after it.
  return read_in_one_moment(connection, [&]() -> Result<StampedNotes> {
    auto last = read_optional_row<int64_t>(
        Statement::prepare(connection, "SELECT last_stamp FROM note_write_sequence"),
        [](const Statement& row) { return row.int64(0); });
    if (!last.ok()) return std::move(last).error();
    auto notes = read_all_notes(connection);
    if (!notes.ok()) return std::move(notes).error();
    // With no row in note_write_sequence the list is returned with stamp 0.
    return StampedNotes{std::move(notes).value(), last->value_or(0)};
  });
}

Result<StampedNotes> list_stamped_notes(const Database& db) {
  return db.locked([](Connection& connection) { return list_stamped_notes(connection); });
}

Result<std::vector<Note>> list_notes(const Database& db) {
  return db.locked([](Connection& connection) { return list_notes(connection); });
}

Result<std::optional<Note>> find_note(Connection& connection, std::string_view id) {
  // Needed for the same reason as in list_notes: the note and its items are two queries.
  return read_in_one_moment(connection, [&] { return read_one_note(connection, id); });
}

Result<std::optional<Note>> find_note(const Database& db, std::string_view id) {
  return db.locked([id](Connection& connection) { return find_note(connection, id); });
}

Status upsert_note(Connection& connection, const Note& note) {
  // On a known id every column is overwritten except created_at, so a note keeps the creation time
  // it was first stored with, whatever the argument holds. The row is updated in place, which also
  // leaves its write_stamp alone; stamp_note_write sets that. Versions are not compared, so the
  // last writer wins. The note's checklist_items are not stored here but by
  // replace_checklist_items.
  return execute(connection, "Failed to upsert note",
                 "INSERT INTO notes (id, type, title, content, color, pinned, archived, deleted_at, version, "
                 "sync_state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
                 "ON CONFLICT(id) DO UPDATE SET type = excluded.type, title = excluded.title, "
                 "content = excluded.content, color = excluded.color, pinned = excluded.pinned, "
                 "archived = excluded.archived, deleted_at = excluded.deleted_at, version = excluded.version, "
                 "sync_state = excluded.sync_state, updated_at = excluded.updated_at",
                 std::string_view(note.id), std::string_view(note.type), std::string_view(note.title),
                 std::string_view(note.content), std::string_view(note.color), note.pinned, note.archived,
                 note.deleted_at, int64_t{note.version}, std::string_view(note.sync_state),
                 std::string_view(note.created_at), std::string_view(note.updated_at));
}

Status upsert_note(const Database& db, const Note& note) {
  return db.locked([&](Connection& connection) { return upsert_note(connection, note); });
}

Status remove_note(Connection& connection, std::string_view id) {
  // Deletes the row itself and does not fill in deleted_at. An unknown id matches nothing, which
  // SQLite does not count as an error.
  return execute(connection, "Failed to delete note", "DELETE FROM notes WHERE id = ?1", id);
}

Status remove_note(const Database& db, std::string_view id) {
  return db.locked([id](Connection& connection) { return remove_note(connection, id); });
}

Status replace_checklist_items(Connection& connection, std::string_view note_id,
                               const std::vector<ChecklistItem>& items) {
  // The delete and the inserts form one unit: if the third of five items fails, there is no commit
  // and the former list stays. An empty `items` simply clears the list.
  auto transaction = Transaction::begin(connection);
  if (!transaction.ok()) return std::move(transaction).error();
  VM_TRY(execute(connection, "", "DELETE FROM checklist_items WHERE note_id = ?1", note_id));
  auto insert = Statement::prepare(
      connection, "INSERT INTO checklist_items (id, note_id, text, completed, position) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert.ok()) return std::move(insert).error();
  for (const ChecklistItem& item : items) {
    // As with other reused statements, the reset has to precede the new binds.
    insert->reset();
    VM_TRY(insert->bind(1, std::string_view(item.id)));
    // The row is filed under the argument, not under item.note_id, so items copied from another
    // note end up with this one.
    VM_TRY(insert->bind(2, note_id));
    VM_TRY(insert->bind(3, std::string_view(item.text)));
    VM_TRY(insert->bind(4, item.completed));
    // Positions are stored as given, without renumbering, and later reads sort by them.
    VM_TRY(insert->bind(5, int64_t{item.position}));
    VM_TRY(insert->run());
  }
  return transaction->commit();
}

Status replace_checklist_items(const Database& db, std::string_view note_id, const std::vector<ChecklistItem>& items) {
  return db.locked([&](Connection& connection) { return replace_checklist_items(connection, note_id, items); });
}

Status enqueue_mutation(Connection& connection, const PendingMutation& mutation) {
  constexpr std::string_view kFailed = "Failed to enqueue mutation";
  // The entry and its account land together or not at all: an entry alone would belong to nobody,
  // and so go to whichever account syncs first.
  auto transaction = Transaction::begin(connection, TransactionBehavior::immediate);
  if (!transaction.ok()) return context(std::string(kFailed), std::move(transaction).error());
  VM_TRY(execute(connection, kFailed,
                 "INSERT INTO pending_mutations (id, note_id, operation, payload, version, retry_count, last_error, "
                 "created_at, next_attempt_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                 std::string_view(mutation.id), std::string_view(mutation.note_id),
                 std::string_view(mutation.operation), std::string_view(mutation.payload), int64_t{mutation.version},
                 int64_t{mutation.retry_count}, mutation.last_error, std::string_view(mutation.created_at),
                 std::string_view(mutation.next_attempt_at)));
  // Picks the owner: the mutation's own account if set, else the value stored under
  // kIdentityKeyName, else none. With account "a1" the row is (id, "a1"); with no account and "b2"
  // stored it is (id, "b2"). With neither, COALESCE gives NULL, the outer WHERE drops the row, and
  // the entry stays unowned until claim_unowned_mutations runs.
  VM_TRY(execute(connection, kFailed,
                 "INSERT INTO mutation_accounts (mutation_id, account) SELECT ?1, account FROM "
                 "(SELECT COALESCE(?2, (SELECT value FROM sync_metadata WHERE key = ?3)) AS account) "
                 "WHERE account IS NOT NULL",
                 std::string_view(mutation.id), mutation.account, kIdentityKeyName));
  // The commit does not go through execute, so the message is added by hand to keep all failures
  // of this function alike.
  if (Status committed = transaction->commit(); !committed.ok()) {
    return context(std::string(kFailed), std::move(committed).error());
  }
  return ok_status();
}

Status enqueue_mutation(const Database& db, const PendingMutation& mutation) {
  return db.locked([&](Connection& connection) { return enqueue_mutation(connection, mutation); });
}

Result<std::vector<PendingMutation>> list_due_mutations(Connection& connection, int32_t limit,
                                                        std::optional<std::string_view> account) {
  // At most one entry per note is returned, its oldest. If a note has rowid 5 parked and rowid 7
  // due, neither is listed: 5 is parked and 7 is behind it. datetime() brings both times to one
  // format before comparing; a text it can't parse becomes NULL and the entry is never due.
  // created_at orders entries of different notes, with rowid settling ties.
  return read_rows<PendingMutation>(
      prepare_bound(connection,
                    "SELECT m.id, m.note_id, m.operation, m.payload, m.version, m.retry_count, m.last_error, "
                    "m.created_at, m.next_attempt_at, a.account " +
                        std::string(kSendableEntries) +
                        " AND datetime(m.next_attempt_at) <= datetime('now') "
                        "ORDER BY m.created_at ASC, m.rowid ASC LIMIT ?3",
                    account_parameter(account), kParked, int64_t{limit}),
      read_mutation);
}

Result<std::vector<PendingMutation>> list_due_mutations(const Database& db, std::optional<std::string_view> account) {
  // Takes ten entries at a time. A note's next change can turn up only in a later call, once the
  // one before it has been dequeued.
  return db.locked([account](Connection& connection) { return list_due_mutations(connection, 10, account); });
}

Status set_mutation_base(Connection& connection, std::string_view mutation_id, std::string_view shown) {
  // There is no conflict clause, so a base already stored for the mutation is never overwritten.
  // Failures carry the same message as enqueue_mutation, which makes this read as a step of
  // enqueuing.
  return execute(connection, "Failed to enqueue mutation",
                 "INSERT INTO mutation_bases (mutation_id, shown) VALUES (?1, ?2)",
                 mutation_id, shown);
}

Result<std::optional<std::string>> get_mutation_base(Connection& connection, std::string_view mutation_id) {
  // nullopt means that no base was stored for this mutation.
  return read_optional_row<std::string>(
      prepare_bound(connection, "SELECT shown FROM mutation_bases WHERE mutation_id = ?1", mutation_id),
      [](const Statement& row) { return row.text(0); });
}

Result<bool> is_mutation_queued(Connection& connection, std::string_view id) {
  // Looks at the id alone, so a parked or blocked entry counts as queued too.
  Result<int32_t> queued = count(connection, "SELECT COUNT(*) FROM pending_mutations WHERE id = ?1", id);
  if (!queued.ok()) return std::move(queued).error();
  return *queued > 0;
}

Status dequeue_mutation(Connection& connection, std::string_view id) {
  // Removing a note's oldest entry is what lets its next one pass the "earlier" test in
  // kSendableEntries.
  return execute(connection, "Failed to dequeue mutation", "DELETE FROM pending_mutations WHERE id = ?1", id);
}

Status dequeue_mutation(const Database& db, std::string_view id) {
  return db.locked([id](Connection& connection) { return dequeue_mutation(connection, id); });
}

Status update_mutation_retry(Connection& connection, std::string_view id, int32_t retry_count,
                             std::string_view last_error, std::string_view next_attempt_at) {
  // The count is stored as given and not incremented, so the caller passes the new total.
  // next_attempt_at has to be a time SQLite's datetime() can read, or list_due_mutations will not
  // pick the entry up again. Until it is due, the entry keeps holding back later ones of its note.
  return execute(connection, "Failed to update mutation retry",
                 "UPDATE pending_mutations SET retry_count = ?2, last_error = ?3, next_attempt_at = ?4 WHERE id = ?1",
                 id, int64_t{retry_count}, last_error, next_attempt_at);
}

Status update_mutation_retry(const Database& db, std::string_view id, int32_t retry_count, std::string_view last_error,
                             std::string_view next_attempt_at) {
  return db.locked([&](Connection& connection) {
    return update_mutation_retry(connection, id, retry_count, last_error, next_attempt_at);
  });
}

Result<int32_t> count_pending_mutations(Connection& connection) {
  // Counts the whole queue, whatever the account, including entries that are parked or behind
  // another.
  return count(connection, "SELECT COUNT(*) FROM pending_mutations");
}

Result<int32_t> count_pending_mutations(const Database& db) {
  return db.locked([](Connection& connection) { return count_pending_mutations(connection); });
}

Result<int32_t> count_mutations_waiting_for(const Database& db, std::string_view account) {
  return db.locked([account](Connection& connection) {
    // Counts the account's own entries and the unowned ones, parked and blocked ones included,
    // unlike count_sendable_mutations. With two entries of "a1", one unowned and three of "b2",
    // the answer for "a1" is 3.
    return count(connection,
                 "SELECT COUNT(*) FROM pending_mutations AS m LEFT JOIN mutation_accounts AS a "
                 "ON a.mutation_id = m.id WHERE a.account IS NULL OR a.account = ?1",
                 account);
  });
}

Result<std::optional<std::string>> newest_mutation_account(Connection& connection, std::string_view note_id) {
  // The inner join passes over unowned entries: if the note's newest entry has no account, the
  // answer comes from the newest one that has. nullopt means that no entry of the note has an
  // owner.
  return read_optional_row<std::string>(
      prepare_bound(connection,
                    "SELECT a.account FROM pending_mutations AS m JOIN mutation_accounts AS a ON a.mutation_id = m.id "
                    "WHERE m.note_id = ?1 ORDER BY m.rowid DESC LIMIT 1",
                    note_id),
      [](const Statement& row) { return row.text(0); });
}

Status claim_unowned_mutations(Connection& connection, std::string_view account) {
  // Gives the account only to entries without an owner; existing owners stay as they are, so a
  // second call finds nothing left to claim.
  return execute(connection, "Failed to enqueue mutation",
                 "INSERT INTO mutation_accounts (mutation_id, account) SELECT id, ?1 FROM pending_mutations "
                 "WHERE id NOT IN (SELECT mutation_id FROM mutation_accounts)",
                 account);
}

Result<bool> count_note_mutations(Connection& connection, std::string_view note_id) {
  // Despite the name the answer is yes or no: true as soon as the note has one entry, parked or
  // not.
  Result<int32_t> entries = count(connection, "SELECT COUNT(*) FROM pending_mutations WHERE note_id = ?1", note_id);
  if (!entries.ok()) return std::move(entries).error();
  return *entries > 0;
}

Result<bool> count_note_mutations(const Database& db, std::string_view note_id) {
  return db.locked([note_id](Connection& connection) { return count_note_mutations(connection, note_id); });
}

Status park_mutation(Connection& connection, std::string_view id, int32_t retry_count, std::string_view last_error) {
  // The same update as update_mutation_retry, with kParked in place of a time; kSendableEntries
  // leaves entries out by comparing with that value. A parked entry stays in the queue, so it
  // still counts as pending and blocks later entries of its note until it is dequeued or given a
  // new time.
  return execute(connection, "Failed to park mutation",
                 "UPDATE pending_mutations SET retry_count = ?2, last_error = ?3, next_attempt_at = ?4 WHERE id = ?1",
                 id, int64_t{retry_count}, last_error, kParked);
}

Status park_mutation(const Database& db, std::string_view id, int32_t retry_count, std::string_view last_error) {
  return db.locked([&](Connection& connection) { return park_mutation(connection, id, retry_count, last_error); });
}

Result<int32_t> count_sendable_mutations(Connection& connection, std::optional<std::string_view> account) {
  // There is no test for being due, so an entry waiting for its next attempt counts. Only the
  // oldest entry of a note can qualify: a note with three unparked entries adds 1, not 3. The
  // account must be bound first and kParked second, matching ?1 and ?2 in kSendableEntries.
  return count(connection, "SELECT COUNT(*) " + std::string(kSendableEntries), account_parameter(account), kParked);
}

Result<int32_t> count_sendable_mutations(const Database& db, std::optional<std::string_view> account) {
  return db.locked([account](Connection& connection) { return count_sendable_mutations(connection, account); });
}

Status dequeue_note_edits(Connection& connection, std::string_view note_id) {
  // Entries with another operation stay queued, and one that stood behind the removed edits may
  // become the note's oldest and so sendable.
  return execute(connection, "Failed to dequeue mutation",
                 "DELETE FROM pending_mutations WHERE note_id = ?1 AND operation IN ('create', 'update')", note_id);
}

Status dequeue_note_edits(const Database& db, std::string_view note_id) {
  return db.locked([note_id](Connection& connection) { return dequeue_note_edits(connection, note_id); });
}

Status dequeue_note_mutations(Connection& connection, std::string_view note_id) {
  // Empties the note's queue whatever the operation, account or state of the entries.
  return execute(connection, "Failed to dequeue mutation", "DELETE FROM pending_mutations WHERE note_id = ?1",
                 note_id);
}

Result<bool> has_local_changes(Connection& connection, std::string_view note_id) {
  // Either sign is enough: the note's own row marked 'pending', or an entry in the queue, even if
  // the note's row is gone. The expression gives 0 or 1 in a single row, which is why count can
  // read it.
  Result<int32_t> changed = count(connection,
                                  "SELECT EXISTS (SELECT 1 FROM notes WHERE id = ?1 AND sync_state = 'pending') "
                                  "OR EXISTS (SELECT 1 FROM pending_mutations WHERE note_id = ?1)",
                                  note_id);
  if (!changed.ok()) return std::move(changed).error();
  return *changed != 0;
}

Result<bool> has_local_changes(const Database& db, std::string_view note_id) {
  return db.locked([note_id](Connection& connection) { return has_local_changes(connection, note_id); });
}

Result<std::optional<std::string>> get_metadata(Connection& connection, std::string_view key) {
  // nullopt means that the key is not stored.
  return read_optional_row<std::string>(
      prepare_bound(connection, "SELECT value FROM sync_metadata WHERE key = ?1", key),
      [](const Statement& row) { return row.text(0); });
}

Result<std::optional<std::string>> get_metadata(const Database& db, std::string_view key) {
  return db.locked([key](Connection& connection) { return get_metadata(connection, key); });
}

Status set_metadata(Connection& connection, std::string_view key, std::string_view value) {
  // Inserts or overwrites, so the key need not exist. Changing the value under kIdentityKeyName
  // also changes the account that enqueue_mutation falls back on for entries queued from then on.
  return execute(connection, "Failed to set metadata",
                 "INSERT INTO sync_metadata (key, value, updated_at) VALUES (?1, ?2, datetime('now')) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                 key, value);
}

Status set_metadata(const Database& db, std::string_view key, std::string_view value) {
  return db.locked([&](Connection& connection) { return set_metadata(connection, key, value); });
}

Status delete_metadata(Connection& connection, std::string_view key) {
  // A key that isn't stored is no error; delete_metadata_if is the form that tells whether
  // something was removed.
  return execute(connection, "", "DELETE FROM sync_metadata WHERE key = ?1", key);
}

Status delete_metadata(const Database& db, std::string_view key) {
  return db.locked([key](Connection& connection) { return delete_metadata(connection, key); });
}

Result<bool> delete_metadata_if(Connection& connection, std::string_view key, std::string_view value) {
  // The comparison and the delete are one statement, so a value that was changed after the caller
  // read it survives, and the result is false.
  VM_TRY(execute(connection, "", "DELETE FROM sync_metadata WHERE key = ?1 AND value = ?2", key, value));
  // sqlite3_changes speaks of the connection's latest completed INSERT, UPDATE or DELETE, so no
  // other write may come between the two lines.
  return sqlite3_changes(connection.handle()) > 0;
}

Status record_tokens_to_remove(Connection& connection, std::string_view account) {
  // OR IGNORE turns a uniqueness clash into a statement that does nothing, so recording an account
  // again does not fail.
  return execute(connection, "Failed to record tokens to remove",
                 "INSERT OR IGNORE INTO tokens_to_remove (account) VALUES (?1)", account);
}

Result<std::vector<std::string>> list_tokens_to_remove(Connection& connection) {
  return read_rows<std::string>(Statement::prepare(connection, "SELECT account FROM tokens_to_remove ORDER BY account"),
                                [](const Statement& row) { return row.text(0); });
}

Result<std::vector<std::string>> list_tokens_to_remove(const Database& db) {
  return db.locked([](Connection& connection) { return list_tokens_to_remove(connection); });
}

Status forget_tokens_to_remove(Connection& connection, std::string_view account) {
  // Takes the account off the list that record_tokens_to_remove builds; it shares that function's
  // error message.
  return execute(connection, "Failed to record tokens to remove", "DELETE FROM tokens_to_remove WHERE account = ?1",
                 account);
}

// A record with the creation time kept beside it.
constexpr std::string_view kSelectSyncVersions =
    "SELECT v.note_id, v.server_version, v.pushed_version, l.server_created_at FROM sync_versions v "
    "LEFT JOIN sync_created_times l ON l.note_id = v.note_id";

Result<std::optional<SyncVersion>> get_sync_version(Connection& connection, std::string_view note_id) {
  // The join starts from sync_versions, so a creation time alone does not make a record, and a
  // record without one comes back with server_created_at empty.
  return read_optional_row<SyncVersion>(
      prepare_bound(connection, std::string(kSelectSyncVersions) + " WHERE v.note_id = ?1", note_id),
      read_sync_version);
}

Result<std::optional<SyncVersion>> get_sync_version(const Database& db, std::string_view note_id) {
  return db.locked([note_id](Connection& connection) { return get_sync_version(connection, note_id); });
}

Result<std::vector<SyncVersion>> list_sync_versions(Connection& connection) {
  // A single statement sees one state of the database by itself, so unlike list_notes this needs
  // no read_in_one_moment.
  return read_rows<SyncVersion>(
      Statement::prepare(connection, std::string(kSelectSyncVersions) + " ORDER BY v.note_id"), read_sync_version);
}

Result<std::vector<SyncVersion>> list_sync_versions(const Database& db) {
  return db.locked([](Connection& connection) { return list_sync_versions(connection); });
}

Status set_sync_version(Connection& connection, const SyncVersion& record) {
  constexpr std::string_view kFailed = "Failed to set sync version";
  const std::string_view note_id = record.note_id;
  // The record is spread over two tables and this overload opens no transaction. A caller that
  // needs both to change together has to have one open, as the Database overload does. An empty
  // pushed_version overwrites a stored one with NULL.
  VM_TRY(execute(connection, kFailed,
                 "INSERT INTO sync_versions (note_id, server_version, pushed_version) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT(note_id) DO UPDATE SET server_version = excluded.server_version, "
                 "pushed_version = excluded.pushed_version",
                 note_id, int64_t{record.server_version}, record.pushed_version));
  // An empty creation time removes the stored one, so that a later read returns the record as it
  // was last set and not mixed with an older time.
  if (!record.server_created_at) {
    return execute(connection, kFailed, "DELETE FROM sync_created_times WHERE note_id = ?1", note_id);
  }
  return execute(connection, kFailed,
                 "INSERT INTO sync_created_times (note_id, server_created_at) VALUES (?1, ?2) "
                 "ON CONFLICT(note_id) DO UPDATE SET server_created_at = excluded.server_created_at",
                 note_id, std::string_view(*record.server_created_at));
}

Status set_sync_version(const Database& db, const SyncVersion& record) {
  // Uses db.transaction where single-statement writes use db.locked, because two tables change and
  // a failure on the second must undo the first.
  return db.transaction(TransactionBehavior::immediate, "Failed to set sync version",
                        [&](Connection& connection) { return set_sync_version(connection, record); });
}

Status remove_sync_version(Connection& connection, std::string_view note_id) {
  // Clears both tables that set_sync_version fills. Here too the caller provides the transaction
  // if the two deletes have to stand or fall together.
  VM_TRY(execute(connection, "Failed to delete sync version", "DELETE FROM sync_created_times WHERE note_id = ?1",
                 note_id));
  return execute(connection, "Failed to delete sync version", "DELETE FROM sync_versions WHERE note_id = ?1", note_id);
}

Status remove_sync_version(const Database& db, std::string_view note_id) {
  return db.transaction(TransactionBehavior::immediate, "Failed to delete sync version",
                        [note_id](Connection& connection) { return remove_sync_version(connection, note_id); });
}

Result<int64_t> stamp_note_write(Connection& connection, std::string_view note_id) {
  constexpr std::string_view kFailed = "Failed to stamp note write";
  // Raises the counter and reads it back in one statement, so two writers can't get the same
  // number. With last_stamp at 41 this returns 42, and 42 goes into the note's write_stamp below.
  auto stamp = read_optional_row<int64_t>(
      prepare_bound(connection, "UPDATE note_write_sequence SET last_stamp = last_stamp + 1 RETURNING last_stamp"),
      [](const Statement& row) { return row.int64(0); });
  if (!stamp.ok()) return context(std::string(kFailed), std::move(stamp).error());
  // Without a row the UPDATE has nothing to raise, and a write can't be stamped.
  // list_stamped_notes is more lenient and reads the same state as 0.
  if (!stamp->has_value()) return Error(std::string(kFailed));
  // If no note has this id, nothing is marked, yet the number is used up and still returned.
  // Stamps therefore only tell order and may have gaps.
  VM_TRY(execute(connection, kFailed, "UPDATE notes SET write_stamp = ?2 WHERE id = ?1", note_id, **stamp));
  return **stamp;
}

Result<std::optional<int64_t>> get_write_stamp(Connection& connection, std::string_view note_id) {
  // nullopt means that there is no such note.
  return read_optional_row<int64_t>(prepare_bound(connection, "SELECT write_stamp FROM notes WHERE id = ?1", note_id),
                                    [](const Statement& row) { return row.int64(0); });
}

Result<std::optional<WindowPlacement>> get_window_placement(Connection& connection, std::string_view note_id) {
  // The indexes follow the SELECT below, so the two have to change together. display_index is the
  // only column allowed to be NULL.
  auto read_placement = [](const Statement& row) -> Result<WindowPlacement> {
    WindowPlacement placement;
    auto read = [&row](int column, auto& field, auto reader) { return read_column(row, column, field, reader); };
    VM_TRY(read(0, placement.note_id, &Statement::text));
    VM_TRY(read(1, placement.x, &Statement::int32));
    VM_TRY(read(2, placement.y, &Statement::int32));
    VM_TRY(read(3, placement.width, &Statement::int32));
    VM_TRY(read(4, placement.height, &Statement::int32));
    VM_TRY(read(5, placement.always_on_top, &Statement::boolean));
    VM_TRY(read(6, placement.display_index, &Statement::optional_int32));
    return placement;
  };
  return read_optional_row<WindowPlacement>(
      prepare_bound(
          connection,
          "SELECT note_id, x, y, width, height, always_on_top, display_index FROM window_placements WHERE note_id = ?1",
          note_id),
      read_placement);
}

Result<std::optional<WindowPlacement>> get_window_placement(const Database& db, std::string_view note_id) {
  return db.locked([note_id](Connection& connection) { return get_window_placement(connection, note_id); });
}

Status upsert_window_placement(Connection& connection, const WindowPlacement& placement) {
  // A note has one placement, which a second call overwrites in full; an empty display_index
  // replaces a stored one with NULL. The braces in int64_t{...} permit only widening, so a field
  // changed to a type that doesn't fit would fail to compile and not be cut short.
  return execute(connection, "Failed to upsert window placement",
                 "INSERT INTO window_placements (note_id, x, y, width, height, always_on_top, display_index) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(note_id) DO UPDATE SET x = excluded.x, "
                 "y = excluded.y, width = excluded.width, height = excluded.height, "
                 "always_on_top = excluded.always_on_top, display_index = excluded.display_index",
                 std::string_view(placement.note_id), int64_t{placement.x}, int64_t{placement.y},
                 int64_t{placement.width}, int64_t{placement.height}, placement.always_on_top, placement.display_index);
}

Status upsert_window_placement(const Database& db, const WindowPlacement& placement) {
  return db.locked([&](Connection& connection) { return upsert_window_placement(connection, placement); });
}

}  // namespace vellumark::db
