// The request bodies built from a stored note: the sync's, and the create of a note a window saves
// again under its id.
#pragma once

#include <vector>

#include "api/records.h"
#include "db/records.h"

namespace vellumark::sync {

std::vector<api::ApiChecklistItem> to_api_items(const std::vector<db::ChecklistItem>& items);

// The note's id, kind, texts, colour and every item, "checklistItems" always present.
api::ApiCreateNoteRequest create_body(const db::Note& note);

// Every field of the note, at `version`; "deletedAt" only when the note has a deletion time.
api::ApiUpdateNoteRequest update_body(const db::Note& note, int32_t version);

}  // namespace vellumark::sync
