// How one outbox entry ends: decided from what the service answered, as a plain value, and then
// applied to the store in one transaction.
//
// Thread safety: decide() is pure; apply_settlement() holds the store's lock for its transaction.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "api/client.h"
#include "api/records.h"
#include "base/result.h"
#include "db/database.h"
#include "db/records.h"

namespace vellumark::sync {

enum class Settle {
  accept,   // the service holds the change: the entry goes, the note follows the service's note
  copy,     // the service's newer note wins: the local text goes into a conflict copy
  restore,  // another device's newer edit beats this device's delete: the note comes back
  drop,     // nothing is left to send: the note is gone here and on the service
  retry,    // not settled now: tried again later, parked, or left untouched
};

// Why an entry was not settled.
enum class Failure {
  auth,       // no usable sign-in: the push stops and the entry is left untouched
  stopped,    // the run was stopped: the entry is left untouched
  transient,  // worth trying again later
  refused,    // will not succeed as it stands: parked after enough attempts
};

struct Settlement {
  Settle kind = Settle::retry;
  // accept, copy, restore: the service's note.
  std::optional<api::ApiNote> server;
  // accept: the note is the service's answer to this very request, so it holds this device's change.
  bool own_change = false;
  // retry.
  Failure failure = Failure::transient;
  std::optional<Error> error;  // none for stopped

  static Settlement accept(api::ApiNote server, bool own_change);
  static Settlement copy(api::ApiNote server);
  static Settlement restore(api::ApiNote server);
  static Settlement drop();
  static Settlement retry(Failure failure, Error error);
  static Settlement stopped();
};

// The request of an entry that an answer is about.
enum class Step {
  create,         // a "create" entry's POST
  update,         // an "update" entry's PATCH
  create_again,   // the POST that creates an updated note again under its id after a 404
  flags_again,    // the PATCH that gives the note created again its pinned and archived flags
  delete_mark,    // a "delete" entry's PATCH setting deletedAt
  delete_remove,  // a "delete" entry's DELETE
};

// What the service answered one request: a note, nothing (a DELETE's 2xx), or an error.
struct Reply {
  std::optional<api::ApiNote> note;
  std::optional<api::ApiError> error;

  static Reply from(api::ApiResult<api::ApiNote> result);
  static Reply from(api::ApiResult<void> result);
};

// What else the decision rests on.
struct Facts {
  // The body the request carried, for create, update and create_again: a change the service's
  // note already holds was applied before, and only its answer was lost.
  std::variant<std::monostate, api::ApiCreateNoteRequest, api::ApiUpdateNoteRequest> sent;
  // This run's pull read the service's whole list and the note was not in it, so a 404 about the
  // note is the truth and not a wrong address or a gateway's.
  bool gone_from_list = false;
  // create_again: the note is pinned or archived, which a create body cannot carry.
  bool flags_to_follow = false;
  // The run's stop token was raised while the request was under way.
  bool stop_requested = false;
  // update, delete_mark: the note as the window that made the change showed it, as the update body of
  // every field; none for an entry no window made from the note as stored, and for the request sent
  // again (see Next::again).
  std::optional<api::ApiUpdateNoteRequest> made_from;
};

// The next request of the entry, when its answer calls for one.
enum class Next {
  none,          // settled: apply the settlement
  send_delete,   // the note is marked deleted on the service: send the DELETE
  create_again,  // the service no longer has the note this device changed: create it again
  flags_again,   // the note was created again: send its flags
  again,         // refused for its version alone: send the same request again from `again_from`
};

struct Decision {
  Next next = Next::none;
  Settlement settlement;
  // send_delete after this device's mark was accepted: the note as the mark left it.
  std::optional<api::ApiNote> marked;
  // again: the version of the service's note that refused the request.
  std::optional<int32_t> again_from;
};

// The one place that says how an answer settles an entry.
Decision decide(Step step, const db::PendingMutation& entry, const Reply& reply, const Facts& facts);

// Applies the settlement in one transaction, only while the entry is still queued: another
// instance of the program may have settled it meanwhile. Answers whether it applied. A failure
// leaves the store as it was, with the step's message ("Failed to upsert note", "Failed to delete
// note", "Failed to update mutation retry", "Failed to park mutation").
// For retry: auth and stopped change nothing; a refusal that brings the entry to `park_after`
// failed attempts parks it and shows its note as "error".
Result<bool> apply_settlement(const db::Database& db, const db::PendingMutation& entry, const Settlement& settlement);

// A refusal that brings an entry to this many failed attempts parks it: it would never succeed,
// and it would hold back its note's later changes for ever.
inline constexpr int32_t kParkAfterAttempts = 5;

}  // namespace vellumark::sync
