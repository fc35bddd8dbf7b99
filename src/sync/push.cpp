// The push: due outbox entries sent one after another, each settled in the store in one
// transaction that also removes or reschedules it.
#include <fmt/format.h>

#include <unordered_set>
#include <utility>
#include <vector>

#include "db/repository.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "sync/bodies.h"
#include "sync/engine.h"
#include "sync/settle.h"
#include "sync/versions.h"

namespace vellumark::sync {
namespace {

// A store failure is this device's, not the change's: tried again later, never parked.
Settlement store_failed(Error error) { return Settlement::retry(Failure::transient, std::move(error)); }

// What a decision rests on besides the answer.
Facts facts_for(const db::PendingMutation& entry, const std::optional<ListedIds>& listed) {
  Facts facts;
  facts.gone_from_list = listed && !listed->contains(entry.note_id);
  return facts;
}

Decision decided(Step step, const db::PendingMutation& entry, Reply reply, Facts& facts, const std::stop_token& stop) {
  facts.stop_requested = stop.stop_requested();
  return decide(step, entry, reply, facts);
}

Settlement push_create(const SyncEngine& engine, const db::PendingMutation& entry, Facts facts,
                       const std::stop_token& stop) {
  auto body = api::read_create_payload(entry.payload);
  if (!body.ok()) return Settlement::retry(Failure::refused, std::move(body).error());
  if (stop.stop_requested()) return Settlement::stopped();
  Reply reply = Reply::from(engine.api->create_remote_note(*body, stop));
  facts.sent = std::move(body).value();
  return decided(Step::create, entry, std::move(reply), facts, stop).settlement;
}

// Records what the service answered a request of the entry, while the entry is still queued:
// another instance of the program may have settled it meanwhile.
Status record_while_queued(const SyncEngine& engine, const db::PendingMutation& entry,
                           const versions::ServiceVersion& service) {
  return engine.metadata.transaction(
      db::TransactionBehavior::immediate, "Failed to set sync version", [&](db::Connection& connection) -> Status {
        auto queued = db::is_mutation_queued(connection, entry.id);
        if (!queued.ok()) return std::move(queued).error();
        if (!*queued) return ok_status();
        return versions::record_own_change(connection, entry.note_id, service, entry.version);
      });
}

// The service no longer has the note, but this device changed it: the local edit wins, and the
// note is created again under its id with everything it holds now.
Settlement create_again(const SyncEngine& engine, const db::PendingMutation& entry, Facts facts,
                        const std::stop_token& stop) {
  auto note = db::find_note(engine.note_rows, entry.note_id);
  if (!note.ok()) return store_failed(std::move(note).error());
  // Gone here too: its delete is queued behind this entry and finds nothing to delete.
  if (!note->has_value()) return Settlement::drop();
  const db::Note& local = **note;
  if (stop.stop_requested()) return Settlement::stopped();
  facts.sent = create_body(local);
  facts.flags_to_follow = local.pinned || local.archived;
  Reply created = Reply::from(engine.api->create_remote_note(std::get<api::ApiCreateNoteRequest>(facts.sent), stop));
  Decision decision = decided(Step::create_again, entry, created, facts, stop);
  if (decision.next != Next::flags_again) return std::move(decision.settlement);
  // The note's new life is this device's own: should its flags not follow now, the next pull must
  // not take that life for another device's.
  if (Status noted = record_while_queued(engine, entry, versions::ServiceVersion::of(*created.note)); !noted.ok()) {
    return store_failed(std::move(noted).error());
  }

  if (stop.stop_requested()) return Settlement::stopped();
  api::ApiUpdateNoteRequest flags;
  flags.pinned = local.pinned;
  flags.archived = local.archived;
  flags.version = created.note->version;
  Reply flagged = Reply::from(engine.api->update_remote_note(entry.note_id, flags, stop));
  return decided(Step::flags_again, entry, std::move(flagged), facts, stop).settlement;
}

// The version an update or delete goes out with, and the note as the window that made it showed it.
struct Outgoing {
  int32_t version = 0;
  std::optional<api::ApiUpdateNoteRequest> made_from;
};

Result<Outgoing> outgoing(const SyncEngine& engine, const db::PendingMutation& entry, int32_t carried) {
  return engine.metadata.locked([&](db::Connection& connection) -> Result<Outgoing> {
    auto version = versions::to_send(connection, entry.note_id, entry.version, carried);
    if (!version.ok()) return std::move(version).error();
    auto base = db::get_mutation_base(connection, entry.id);
    if (!base.ok()) return std::move(base).error();
    Outgoing out{*version, std::nullopt};
    // A base that cannot be read says nothing: the refusal is settled as any other.
    if (base->has_value()) {
      if (auto shown = api::read_update_payload(**base); shown.ok()) out.made_from = std::move(shown).value();
    }
    return out;
  });
}

// Sends `body` from `version` and decides its answer; a request refused for its version alone goes
// once more, from the version that refused it.
Decision send_update(const SyncEngine& engine, const db::PendingMutation& entry, Step step,
                     api::ApiUpdateNoteRequest body, Facts& facts, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return Decision{Next::none, Settlement::stopped(), std::nullopt, std::nullopt};
    Reply reply = Reply::from(engine.api->update_remote_note(entry.note_id, body, stop));
    if (step == Step::update) facts.sent = body;
    Decision decision = decided(step, entry, std::move(reply), facts, stop);
    if (decision.next != Next::again) return decision;
    log::info(log::target::kSync, "Sending note {} again: only its version moved on the service", entry.note_id);
    body.version = *decision.again_from;
    facts.made_from.reset();
  }
}

Settlement push_update(const SyncEngine& engine, const db::PendingMutation& entry, Facts facts,
                       const std::stop_token& stop) {
  auto body = api::read_update_payload(entry.payload);
  if (!body.ok()) return Settlement::retry(Failure::refused, std::move(body).error());
  auto out = outgoing(engine, entry, body->version);
  if (!out.ok()) return store_failed(std::move(out).error());
  body->version = out->version;
  facts.made_from = std::move(out->made_from);
  Decision decision = send_update(engine, entry, Step::update, std::move(body).value(), facts, stop);
  if (decision.next == Next::create_again) return create_again(engine, entry, std::move(facts), stop);
  return std::move(decision.settlement);
}

// The mark went through: should the DELETE fail, the next attempt marks the note again with the
// version this mark gave it, not the one the entry carries. By then another device may have created
// the note anew under this id and brought it to that very version: the mark's life is kept with it,
// so the next pull tells the new life from the marked one, and the delete gives way to it.
Status record_mark(const SyncEngine& engine, const db::PendingMutation& entry, const api::ApiNote& marked) {
  return record_while_queued(engine, entry, versions::ServiceVersion::of(marked));
}

Settlement push_delete(const SyncEngine& engine, const db::PendingMutation& entry, Facts facts,
                       const std::stop_token& stop) {
  api::ApiUpdateNoteRequest body;
  body.deleted_at = json::Patch<std::string>::set(runtime::now_timestamp());
  auto out = outgoing(engine, entry, entry.version);
  if (!out.ok()) return store_failed(std::move(out).error());
  body.version = out->version;
  facts.made_from = std::move(out->made_from);
  Decision decision = send_update(engine, entry, Step::delete_mark, std::move(body), facts, stop);
  if (decision.next != Next::send_delete) return std::move(decision.settlement);

  if (decision.marked) {
    if (Status noted = record_mark(engine, entry, *decision.marked); !noted.ok()) {
      return store_failed(std::move(noted).error());
    }
  }
  if (stop.stop_requested()) return Settlement::stopped();
  Reply deleted = Reply::from(engine.api->delete_remote_note(entry.note_id, stop));
  return decided(Step::delete_remove, entry, std::move(deleted), facts, stop).settlement;
}

// How many entries one run sends at most.
constexpr size_t kEntriesPerRun = 10;

// The due entries of the run's account neither handled nor held yet in this run, oldest first, at
// most `room`. A note has at most one due entry at a time, so the batch may be sent in its order.
Result<std::vector<db::PendingMutation>> due_batch(const SyncEngine& engine,
                                                   const std::unordered_set<std::string>& handled,
                                                   const std::unordered_set<std::string>& held, size_t room) {
  auto due = engine.outbox.locked([&](db::Connection& connection) {
    return db::list_due_mutations(connection, static_cast<int32_t>(room + handled.size() + held.size()),
                                  engine.account);
  });
  if (!due.ok()) return std::move(due).error();
  std::vector<db::PendingMutation> batch;
  for (db::PendingMutation& entry : *due) {
    if (batch.size() == room) break;
    if (!handled.contains(entry.id) && !held.contains(entry.id)) batch.push_back(std::move(entry));
  }
  return batch;
}

// Only the service's list shows a note deleted and created again under its id, back at the
// versions an update or delete made on its earlier life carries: sent without it, such a change
// would land on the new life unchecked. So a run that could not read the list sends only creates,
// which never land on another note; the rest wait, uncharged, for a run that reads it.
bool sendable(const db::PendingMutation& entry, const std::optional<ListedIds>& listed) {
  return listed.has_value() || entry.operation == "create";
}

}  // namespace

Settlement process_mutation(const SyncEngine& engine, const db::PendingMutation& entry,
                            const std::optional<ListedIds>& listed, std::stop_token stop) {
  const Facts facts = facts_for(entry, listed);
  if (entry.operation == "create") return push_create(engine, entry, facts, stop);
  if (entry.operation == "update") return push_update(engine, entry, facts, stop);
  if (entry.operation == "delete") return push_delete(engine, entry, facts, stop);
  return Settlement::retry(Failure::refused, Error(fmt::format("Unknown mutation operation: {}", entry.operation)));
}

Result<PushCounts> push_mutations(const SyncEngine& engine, std::optional<ListedIds> listed, std::stop_token stop) {
  PushCounts counts;
  const auto ended = [&counts](Error failure) {
    counts.failure = std::move(failure);
    return std::move(counts);
  };
  // A note's next entry is due as soon as the one before it is settled, so the queue of one note
  // drains in one run; every entry is sent at most once per run.
  std::unordered_set<std::string> handled;
  std::unordered_set<std::string> held;
  std::vector<db::PendingMutation> batch;
  size_t next = 0;
  while (handled.size() < kEntriesPerRun) {
    if (next == batch.size()) {
      // What the batch settled may have made the next entries of its notes due.
      auto due = due_batch(engine, handled, held, kEntriesPerRun - handled.size());
      if (!due.ok()) return ended(std::move(due).error());
      if (due->empty()) break;
      batch = std::move(due).value();
      next = 0;
    }
    const db::PendingMutation entry = std::move(batch[next++]);
    if (!sendable(entry, listed)) {
      held.insert(entry.id);
      continue;
    }
    handled.insert(entry.id);

    Settlement settlement = process_mutation(engine, entry, listed, stop);
    if (settlement.kind == Settle::retry) {
      if (settlement.failure == Failure::stopped) return Error(std::string(kSyncStopped));
      // Without a usable sign-in every entry would fail alike: none is charged, and they are all
      // due again as soon as the user is signed in.
      if (settlement.failure == Failure::auth) return ended(std::move(*settlement.error));
      log::error(log::target::kSync, "Failed to process mutation {}: {}", entry.id, settlement.error->message());
      auto recorded = apply_settlement(engine.outbox, entry, settlement);
      if (!recorded.ok()) return ended(std::move(recorded).error());
      continue;
    }

    if (settlement.kind == Settle::copy) log::warn(log::target::kSync, "Conflict detected for note {}", entry.note_id);
    auto applied = apply_settlement(engine.outbox, entry, settlement);
    if (!applied.ok()) {
      log::error(log::target::kSync, "Failed to process mutation {}: {}", entry.id, applied.error().message());
      auto recorded = apply_settlement(engine.outbox, entry, store_failed(std::move(applied).error()));
      if (!recorded.ok()) return ended(std::move(recorded).error());
      continue;
    }
    // Settled meanwhile by another instance of the program on this store.
    if (!*applied) continue;
    if (settlement.kind == Settle::accept && listed && entry.operation == "create") listed->insert(entry.note_id);
    if (settlement.kind == Settle::copy || settlement.kind == Settle::restore) {
      ++counts.conflicts;
    } else {
      ++counts.pushed;
    }
  }
  return counts;
}

}  // namespace vellumark::sync
