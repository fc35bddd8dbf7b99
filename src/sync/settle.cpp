#include "sync/settle.h"

#include <utility>

#include "db/repository.h"
#include "sync/apply.h"
#include "sync/backoff.h"
#include "sync/versions.h"

namespace vellumark::sync {
namespace {

// Items are compared by position: the service may keep them in another order than they were sent.
bool same_items(const std::optional<std::vector<api::ApiChecklistItem>>& sent, const api::ApiNote& server) {
  return !sent || api::in_position_order(*sent) == api::in_position_order(server.checklist_items);
}

// Whether the service's note already holds every key the body carries: then the change may have
// reached it before, its answer lost; or another device made the very same change.
bool holds(const api::ApiNote& server, const api::ApiCreateNoteRequest& sent) {
  return (!sent.id || *sent.id == server.id) && sent.type == server.note_type && sent.title == server.title &&
         sent.content == server.content && sent.color == server.color && same_items(sent.checklist_items, server);
}

// A body that deletes the note is held by a note that carries a deletion time, whichever: deleted is
// deleted. Any other body is never held by a deleted note: settled so, the change would land in a
// note another device deleted, and go with it.
bool holds(const api::ApiNote& server, const api::ApiUpdateNoteRequest& sent) {
  const auto same = [](const auto& field, const auto& value) { return !field || *field == value; };
  if (sent.deleted_at.sets() != server.deleted_at.has_value()) return false;
  return same(sent.title, server.title) && same(sent.content, server.content) && same(sent.color, server.color) &&
         same(sent.pinned, server.pinned) && same(sent.archived, server.archived) &&
         same_items(sent.checklist_items, server);
}

bool already_holds(const api::ApiNote& server, const Facts& facts) {
  if (const auto* created = std::get_if<api::ApiCreateNoteRequest>(&facts.sent)) {
    return !server.deleted_at && holds(server, *created);
  }
  if (const auto* updated = std::get_if<api::ApiUpdateNoteRequest>(&facts.sent)) return holds(server, *updated);
  return false;
}

Decision settle(Settlement settlement) {
  return Decision{Next::none, std::move(settlement), std::nullopt, std::nullopt};
}

// The service's note still shows just what the window showed when it made the change: only changes
// that showed nothing (another device's tick undone) came between, and they moved the version
// alone. The change was made on what the service shows, so it goes again from the service's version
// instead of into a copy that would hold nobody's conflict, or a delete given way to nothing.
std::optional<Decision> again_if_only_the_version_moved(const api::ApiNote& server, const Facts& facts) {
  if (!facts.made_from || !holds(server, *facts.made_from)) return std::nullopt;
  return Decision{Next::again, Settlement::drop(), std::nullopt, server.version};
}

Decision refuse(const char* message) { return settle(Settlement::retry(Failure::refused, Error(message))); }

Decision failed(api::ApiError error) {
  switch (error.kind) {
    case api::ApiErrorKind::auth:
      return settle(Settlement::retry(Failure::auth, std::move(error.error)));
    case api::ApiErrorKind::transient:
    // A 404 that this run's list does not confirm: a wrong address or a gateway's, not the note's.
    case api::ApiErrorKind::not_found:
      return settle(Settlement::retry(Failure::transient, std::move(error.error)));
    case api::ApiErrorKind::conflict:
    case api::ApiErrorKind::refused:
      break;
  }
  return settle(Settlement::retry(Failure::refused, std::move(error.error)));
}

Decision on_conflict(Step step, api::ApiError error, const Facts& facts) {
  const api::ApiNote& server = *error.server;
  switch (step) {
    case Step::create:
    case Step::update:
      if (already_holds(server, facts)) return settle(Settlement::accept(server, /*own_change=*/false));
      if (auto again = again_if_only_the_version_moved(server, facts)) return std::move(*again);
      return settle(Settlement::copy(server));
    case Step::create_again:
      // The note is there after all, so the 404 did not hold. Settled against the create body, the
      // update's other keys (its flags) would be lost; it goes again as the update it is, whose
      // version check meets whatever the service holds.
      return refuse("The service has the note it could not find");
    case Step::delete_mark:
      // Already marked: an earlier mark of ours went through and only its answer was lost, or
      // another device deleted it too.
      if (server.deleted_at) return Decision{Next::send_delete, Settlement::drop(), std::nullopt, std::nullopt};
      if (auto again = again_if_only_the_version_moved(server, facts)) return std::move(*again);
      // A newer edit made on another device beats this delete: deleting would destroy an edit this
      // device never saw, while bringing the note back loses nothing.
      return settle(Settlement::restore(server));
    case Step::flags_again:
    case Step::delete_remove:
      break;
  }
  return failed(std::move(error));
}

Decision on_not_found(Step step, api::ApiError error, const Facts& facts) {
  if (!facts.gone_from_list) return failed(std::move(error));
  switch (step) {
    case Step::update:
      return Decision{Next::create_again, Settlement::drop(), std::nullopt, std::nullopt};
    case Step::delete_mark:
    case Step::delete_remove:
      return settle(Settlement::drop());
    case Step::create:
    case Step::create_again:
    case Step::flags_again:
      break;
  }
  return failed(std::move(error));
}

}  // namespace

Settlement Settlement::accept(api::ApiNote server, bool own_change) {
  Settlement settlement = copy(std::move(server));
  settlement.kind = Settle::accept;
  settlement.own_change = own_change;
  return settlement;
}

Settlement Settlement::copy(api::ApiNote server) {
  Settlement settlement;
  settlement.kind = Settle::copy;
  settlement.server = std::move(server);
  return settlement;
}

Settlement Settlement::restore(api::ApiNote server) {
  Settlement settlement = copy(std::move(server));
  settlement.kind = Settle::restore;
  return settlement;
}

Settlement Settlement::drop() {
  Settlement settlement;
  settlement.kind = Settle::drop;
  return settlement;
}

Settlement Settlement::retry(Failure failure, Error error) {
  Settlement settlement;
  settlement.failure = failure;
  settlement.error = std::move(error);
  return settlement;
}

Settlement Settlement::stopped() {
  Settlement settlement;
  settlement.failure = Failure::stopped;
  return settlement;
}

Reply Reply::from(api::ApiResult<api::ApiNote> result) {
  if (result.ok()) return Reply{std::move(result).value(), std::nullopt};
  return Reply{std::nullopt, std::move(result).error()};
}

Reply Reply::from(api::ApiResult<void> result) {
  if (result.ok()) return Reply{};
  return Reply{std::nullopt, std::move(result).error()};
}

Decision decide(Step step, const db::PendingMutation& entry, const Reply& reply, const Facts& facts) {
  // A request ended by the stop token leaves its entry as it was.
  if (facts.stop_requested) return settle(Settlement::stopped());
  if (reply.error) {
    api::ApiError error = *reply.error;
    if (error.kind == api::ApiErrorKind::conflict && error.server) {
      // An answer about another note than the entry's is the service's fault: written or settled,
      // it would overwrite that note and charge this change to it.
      if (error.server->id != entry.note_id) return refuse("The service answered with another note");
      return on_conflict(step, std::move(error), facts);
    }
    if (error.kind == api::ApiErrorKind::not_found) return on_not_found(step, std::move(error), facts);
    return failed(std::move(error));
  }
  if (reply.note && reply.note->id != entry.note_id) {
    // Written, a note under another id would be a second note, and ours would be created again at
    // every cycle.
    if (step == Step::create || step == Step::create_again) {
      return refuse("The service created the note under another id");
    }
    return refuse("The service answered with another note");
  }
  switch (step) {
    case Step::create:
    case Step::update:
    case Step::flags_again:
      return settle(Settlement::accept(*reply.note, /*own_change=*/true));
    case Step::create_again:
      // The create body has no flags: they follow in a PATCH of the created note.
      if (facts.flags_to_follow) return Decision{Next::flags_again, Settlement::drop(), std::nullopt, std::nullopt};
      return settle(Settlement::accept(*reply.note, /*own_change=*/true));
    case Step::delete_mark:
      return Decision{Next::send_delete, Settlement::drop(), *reply.note, std::nullopt};
    case Step::delete_remove:
      return settle(Settlement::drop());
  }
  return refuse("Unknown mutation step");
}

namespace {

constexpr std::string_view kWriteFailed = "Failed to upsert note";

// A refused change of a note deleted here since: the user deleted it without having seen the
// service's newer note. The note's earlier entries, and its delete, carry versions made on top of
// the refused change, which the service may by chance hold for that newer note; sent, they would
// land over it unseen. So the newer note wins, as it does over a delete: it comes back here, and
// only a note the service deleted too keeps its delete.
Status settle_deleted_here(db::Connection& connection, const std::string& note_id, const api::ApiNote& server) {
  if (server.deleted_at) return db::dequeue_note_edits(connection, note_id);
  VM_TRY(db::dequeue_note_mutations(connection, note_id));
  return apply_server_note(connection, server, Holding::seen());
}

// The service's note over the local one, unless a later change of the note is still queued here
// (its own answer comes later) or the note was made again here after its delete: then only what
// the service holds is recorded.
Status follow_service(db::Connection& connection, const db::PendingMutation& entry, const api::ApiNote& server,
                      Holding holding, bool unless_made_again) {
  auto later = db::count_note_mutations(connection, entry.note_id);
  if (!later.ok()) return std::move(later).error();
  bool write = !*later;
  if (write && unless_made_again) {
    auto local = db::find_note(connection, entry.note_id);
    if (!local.ok()) return std::move(local).error();
    write = !local->has_value();
  }
  if (write) return apply_server_note(connection, server, holding);
  if (holding.own_entry_version) {
    return versions::record_own_change(connection, entry.note_id, versions::ServiceVersion::of(server),
                                       *holding.own_entry_version);
  }
  return versions::record_seen(connection, entry.note_id, versions::ServiceVersion::of(server));
}

Status apply_settled(db::Connection& connection, const db::PendingMutation& entry, const Settlement& settlement) {
  switch (settlement.kind) {
    case Settle::accept: {
      VM_TRY(db::dequeue_mutation(connection, entry.id));
      const Holding holding = settlement.own_change ? Holding::own_change(entry.version) : Holding::seen();
      return follow_service(connection, entry, *settlement.server, holding, /*unless_made_again=*/false);
    }
    case Settle::copy: {
      // The copy holds the changes the note's entries carried, so it goes where the newest of them
      // would have gone.
      auto copy = handle_conflict(connection, *settlement.server, entry.account);
      if (!copy.ok()) return std::move(copy).error();
      if (!copy->has_value()) VM_TRY(settle_deleted_here(connection, entry.note_id, *settlement.server));
      // The note's entries went with the conflict; with no note here, this one goes now.
      return db::dequeue_mutation(connection, entry.id);
    }
    case Settle::restore:
      VM_TRY(db::dequeue_mutation(connection, entry.id));
      return follow_service(connection, entry, *settlement.server, Holding::seen(), /*unless_made_again=*/true);
    case Settle::drop:
      // The delete removes nothing here: the note was removed when the delete was queued, and a note
      // of the same id stored now was made again after it.
      VM_TRY(db::dequeue_mutation(connection, entry.id));
      return versions::forget(connection, entry.note_id);
    case Settle::retry:
      break;
  }
  return ok_status();
}

Status record_failure(db::Connection& connection, const db::PendingMutation& entry, const Settlement& settlement) {
  const int32_t attempts = entry.retry_count + 1;
  const std::string& message = settlement.error->message();
  if (settlement.failure != Failure::refused || attempts < kParkAfterAttempts) {
    return db::update_mutation_retry(connection, entry.id, attempts, message,
                                     next_attempt_time(static_cast<uint32_t>(attempts)));
  }
  // Parked, with its note shown as "error": the note keeps its content, and its later changes wait
  // behind it.
  VM_TRY(db::park_mutation(connection, entry.id, attempts, message));
  auto note = db::find_note(connection, entry.note_id);
  if (!note.ok()) return std::move(note).error();
  if (!note->has_value()) return ok_status();
  (*note)->sync_state = "error";
  auto written = versions::write_note(connection, **note);
  if (!written.ok()) return std::move(written).error();
  return ok_status();
}

std::string_view failure_message(const db::PendingMutation& entry, const Settlement& settlement) {
  switch (settlement.kind) {
    case Settle::drop:
      return "Failed to delete note";
    case Settle::retry:
      if (settlement.failure == Failure::refused && entry.retry_count + 1 >= kParkAfterAttempts) {
        return "Failed to park mutation";
      }
      return "Failed to update mutation retry";
    case Settle::accept:
    case Settle::copy:
    case Settle::restore:
      break;
  }
  return kWriteFailed;
}

}  // namespace

Result<bool> apply_settlement(const db::Database& db, const db::PendingMutation& entry, const Settlement& settlement) {
  if (settlement.kind == Settle::retry &&
      (settlement.failure == Failure::auth || settlement.failure == Failure::stopped)) {
    return false;
  }
  return db.transaction(db::TransactionBehavior::immediate, failure_message(entry, settlement),
                        [&](db::Connection& connection) -> Result<bool> {
                          auto queued = db::is_mutation_queued(connection, entry.id);
                          if (!queued.ok()) return std::move(queued).error();
                          if (!*queued) return false;
                          if (settlement.kind == Settle::retry) {
                            VM_TRY(record_failure(connection, entry, settlement));
                          } else {
                            VM_TRY(apply_settled(connection, entry, settlement));
                          }
                          return true;
                        });
}

}  // namespace vellumark::sync
