/*
 * Checks the queue of note changes waiting to be sent, held in pending_mutations with each entry's
 * owner in mutation_accounts. Entries go in through enqueue_mutation; list_due_mutations then
 * gives the first entry of each note, provided its attempt time has passed, it is not parked and
 * it fits the account asked for. The fixtures build on one another: Outbox supplies times and
 * listings, OutboxAccounts adds who is signed in, and DueList and Sendable run tables of cases on
 * top. Attempt times are set minutes away from SQLite's present time, so a slow run does not
 * change a result.
 */
#include <gtest/gtest.h>

#include "db/repository.h"
#include "db_fixture.h"
#include "support/case_name.h"

namespace vellumark::db {
namespace {

class Outbox : public DbTest {
 protected:
  // Now shifted by an SQLite modifier ("-2 minutes"), as RFC 3339 text with the given offset form.
  std::string at(const std::string& modifier, const std::string& format = "%Y-%m-%dT%H:%M:%S+00:00") {
    // At 10:00:00 UTC, "-2 minutes" gives 09:58:00+00:00. The offset in the format is plain text
    // that strftime copies without converting, so a caller that writes +02:00 has to add 120
    // minutes to the modifier.
    return query_text("SELECT strftime('" + format + "', 'now', '" + modifier + "')");
  }

  // Each entry belongs to a note of its own id, so no entry holds back another.
  Status enqueue(const std::string& id, const std::string& created_at, const std::string& next_attempt_at,
                 const std::string& operation = "update") {
    // The last nullopt names no account, so the entry takes that of whoever is signed in, if
    // anyone is.
    return enqueue_mutation(db(), PendingMutation{id, id, operation, "{\"version\":1}", 3, 0, std::nullopt, created_at,
                                                  next_attempt_at, std::nullopt});
  }

  // Keeps the order in which list_due_mutations returned the entries, so the tests compare the
  // order along with the ids.
  std::vector<std::string> due_ids() {
    auto due = list_due_mutations(db());
    EXPECT_TRUE(due.ok());
    std::vector<std::string> ids;
    for (const auto& mutation : *due) ids.push_back(mutation.id);
    return ids;
  }
};

TEST_F(Outbox, EmptyOutbox) {
  EXPECT_TRUE(list_due_mutations(db())->empty());
  EXPECT_EQ(*count_pending_mutations(db()), 0);
  // The count is read as a yes or no: zero entries for the note is false.
  EXPECT_FALSE(*count_note_mutations(db(), "note"));
}

TEST_F(Outbox, DueEntriesByTheirNextAttemptTime) {
  ASSERT_TRUE(enqueue("queued-now", at("+0 seconds"), at("+0 seconds")).ok());
  // %f writes seconds with a fraction, such as 07.123, a form that must be understood as a time as
  // well.
  ASSERT_TRUE(enqueue("past-with-fraction", "a", at("-2 minutes", "%Y-%m-%dT%H:%M:%f+00:00")).ok());
  ASSERT_TRUE(enqueue("future", "b", at("+2 minutes")).ok());
  // 10:00+02:00 is 08:00 UTC: two minutes ahead written with an offset, so it is not due yet.
  ASSERT_TRUE(enqueue("future-offset", "c", at("+122 minutes", "%Y-%m-%dT%H:%M:%S+02:00")).ok());
  // Now plus 118 minutes, written as +02:00, is 118 - 120 = -2 minutes from now, so the entry is
  // due. Its clock reading lies ahead of the present UTC one, so comparing the texts would give
  // the wrong answer.
  ASSERT_TRUE(enqueue("past-offset", "d", at("+118 minutes", "%Y-%m-%dT%H:%M:%S+02:00")).ok());
  // Text that is no time never becomes due but stays in the queue: three entries are listed below
  // while six are counted.
  ASSERT_TRUE(enqueue("not-a-time", "e", "soon").ok());
  // Listed by created_at text: "2026-..." sorts before "a" and "d".
  EXPECT_EQ(due_ids(), (std::vector<std::string>{"queued-now", "past-with-fraction", "past-offset"}));
  EXPECT_EQ(*count_pending_mutations(db()), 6);
}

TEST_F(Outbox, AtMostTenOldestFirst) {
  // Queued from newest to oldest, so the expected order can come only from created_at. The two
  // newest, m10 and m11, fall beyond the limit of ten.
  for (int i = 11; i >= 0; --i) {
    // The padding to two digits makes the text order equal the time order; without it "10" would
    // sort before "9".
    ASSERT_TRUE(enqueue("m" + std::to_string(i),
                        "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i), at("-1 minutes"))
                    .ok());
  }
  EXPECT_EQ(due_ids(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}));
}

TEST_F(Outbox, EnqueueRefusesDuplicatesAndUnknownOperations) {
  ASSERT_TRUE(enqueue("m", "a", "a").ok());
  // The first repeats an id, the second uses an operation that is not allowed. Both give the same
  // outer message, and the count of 1 below shows that neither left a row.
  for (Status refused : {enqueue("m", "a", "a"), enqueue("other", "a", "a", "upsert")}) {
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Failed to enqueue mutation");
  }
  EXPECT_EQ(*count_pending_mutations(db()), 1);
}

TEST_F(Outbox, RescheduleAndDequeue) {
  ASSERT_TRUE(enqueue("m", "2026-01-01T00:00:00+00:00", at("-1 minutes")).ok());
  ASSERT_TRUE(enqueue("n", "2026-01-01T00:00:01+00:00", at("-1 minutes")).ok());
  EXPECT_TRUE(*count_note_mutations(db(), "m"));
  // Five minutes ahead takes m off the due list although it is the older entry. It belongs to
  // another note than n, so it does not hold n back.
  ASSERT_TRUE(update_mutation_retry(db(), "m", 2, "HTTP 500", at("+5 minutes")).ok());
  // Naming an id that is not queued is no error and changes nothing; the same goes for
  // dequeue_mutation below.
  ASSERT_TRUE(update_mutation_retry(db(), "unknown", 1, "x", "y").ok());
  EXPECT_EQ(due_ids(), std::vector<std::string>{"n"});
  EXPECT_EQ(query_text("SELECT retry_count || ' ' || last_error FROM pending_mutations WHERE id = 'm'"), "2 HTTP 500");
  ASSERT_TRUE(dequeue_mutation(db(), "n").ok());
  ASSERT_TRUE(dequeue_mutation(db(), "unknown").ok());
  EXPECT_EQ(*count_pending_mutations(db()), 1);
}

TEST_F(Outbox, ReadsEveryColumnBack) {
  // The fields hold unusual values, such as a negative number and a time with milliseconds, so
  // that a dropped or swapped column would break the comparison. The attempt time has to lie in
  // the past, or the entry would not be listed at all.
  PendingMutation mutation{
      "m",      "note", "delete", "{}", -7, 4, "boom", "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00.123+00:00",
      "tid:one"};
  ASSERT_TRUE(enqueue_mutation(db(), mutation).ok());
  auto due = list_due_mutations(db());
  ASSERT_TRUE(due.ok());
  EXPECT_EQ(*due, std::vector<PendingMutation>{mutation});
}

// One entry of a due-list case, in the order it is queued.
struct Queued {
  const char* id;
  const char* note_id;
  // Orders the entries of different notes; within one note the order of queueing counts.
  const char* created_at;
  // kDue means an attempt time one minute ago, kWaiting one five minutes ahead, and kParked an
  // entry that was due and then parked.
  enum State { kDue, kWaiting, kParked } state;
};

struct DueCase {
  const char* name;
  std::vector<Queued> queued;
  std::vector<std::string> due;
  VELLUMARK_PRINT_AS_NAME(DueCase)
};

// Queue order decides which entry of a note goes first, created_at orders the chosen entries
// between notes, and queue order settles a tie. Three notes with equal times queued as c, a, b
// therefore come back as c, a, b and not sorted by id. In QueueOrderNotCreatedAtHoldsBack, a1 goes
// first although its time is eight seconds later than that of a2.
const DueCase kDueCases[] = {
    {"EarlierWaitingEntryHoldsBackLaterOnes",
     {{"a1", "a", "2026-01-01T00:00:01+00:00", Queued::kWaiting},
      {"b1", "b", "2026-01-01T00:00:02+00:00", Queued::kDue},
      {"a2", "a", "2026-01-01T00:00:03+00:00", Queued::kDue}},
     {"b1"}},
    {"EarlierParkedEntryHoldsBackLaterOnes",
     {{"a1", "a", "2026-01-01T00:00:01+00:00", Queued::kParked},
      {"a2", "a", "2026-01-01T00:00:02+00:00", Queued::kDue},
      {"b1", "b", "2026-01-01T00:00:03+00:00", Queued::kDue}},
     {"b1"}},
    {"OnlyTheFirstDueEntryOfANote",
     {{"a1", "a", "2026-01-01T00:00:01+00:00", Queued::kDue},
      {"a2", "a", "2026-01-01T00:00:02+00:00", Queued::kDue},
      {"b1", "b", "2026-01-01T00:00:03+00:00", Queued::kDue}},
     {"a1", "b1"}},
    // A clock set back between two saves: the queue order still decides within a note.
    {"QueueOrderNotCreatedAtHoldsBack",
     {{"a1", "a", "2026-01-01T00:00:09+00:00", Queued::kDue}, {"a2", "a", "2026-01-01T00:00:01+00:00", Queued::kDue}},
     {"a1"}},
    {"EqualCreatedAtInQueueOrder",
     {{"c", "c", "2026-01-01T00:00:00+00:00", Queued::kDue},
      {"a", "a", "2026-01-01T00:00:00+00:00", Queued::kDue},
      {"b", "b", "2026-01-01T00:00:00+00:00", Queued::kDue}},
     {"c", "a", "b"}},
    {"TwelveDueGiveTheTenOldest",
     {{"m11", "n11", "2026-01-01T00:00:11+00:00", Queued::kDue},
      {"m10", "n10", "2026-01-01T00:00:10+00:00", Queued::kDue},
      {"m09", "n09", "2026-01-01T00:00:09+00:00", Queued::kDue},
      {"m08", "n08", "2026-01-01T00:00:08+00:00", Queued::kDue},
      {"m07", "n07", "2026-01-01T00:00:07+00:00", Queued::kDue},
      {"m06", "n06", "2026-01-01T00:00:06+00:00", Queued::kDue},
      {"m05", "n05", "2026-01-01T00:00:05+00:00", Queued::kDue},
      {"m04", "n04", "2026-01-01T00:00:04+00:00", Queued::kDue},
      {"m03", "n03", "2026-01-01T00:00:03+00:00", Queued::kDue},
      {"m02", "n02", "2026-01-01T00:00:02+00:00", Queued::kDue},
      {"m01", "n01", "2026-01-01T00:00:01+00:00", Queued::kDue},
      {"m00", "n00", "2026-01-01T00:00:00+00:00", Queued::kDue}},
     {"m00", "m01", "m02", "m03", "m04", "m05", "m06", "m07", "m08", "m09"}},
};

// Outbox is already a test fixture, so the parameter comes from WithParamInterface; TestWithParam
// would bring in a second testing::Test base.
class DueList : public Outbox, public testing::WithParamInterface<DueCase> {};

TEST_P(DueList, ListsEachNotesFirstEntryWhenDue) {
  for (const Queued& entry : GetParam().queued) {
    const std::string next = entry.state == Queued::kWaiting ? at("+5 minutes") : at("-1 minutes");
    ASSERT_TRUE(enqueue_mutation(db(), PendingMutation{entry.id, entry.note_id, "update", "{\"version\":1}", 1, 0,
                                                       std::nullopt, entry.created_at, next, std::nullopt})
                    .ok());
    // Parking works on a stored entry, so it follows the enqueue. The attempt time had already
    // passed, which leaves parking as the one thing that keeps the entry off the list.
    if (entry.state == Queued::kParked) {
      ASSERT_TRUE(park_mutation(db(), entry.id, 5, "refused").ok());
    }
  }
  EXPECT_EQ(due_ids(), GetParam().due);
}

INSTANTIATE_TEST_SUITE_P(Cases, DueList, testing::ValuesIn(kDueCases), testing_support::CaseName());

TEST_F(Outbox, ParkedEntryKeepsItsRowAndIsCounted) {
  ASSERT_TRUE(enqueue("m", "2026-01-01T00:00:00+00:00", at("-1 minutes")).ok());
  ASSERT_TRUE(enqueue("other", "2026-01-01T00:00:01+00:00", at("+1 minutes")).ok());
  ASSERT_TRUE(park_mutation(db(), "m", 5, "API request failed (422 Unprocessable Entity): no").ok());
  // Parking writes the word parked where the next attempt time stood, and keeps the retry count
  // and the error with the row.
  EXPECT_EQ(query_text("SELECT retry_count || ' ' || last_error || ' ' || next_attempt_at FROM pending_mutations "
                       "WHERE id = 'm'"),
            "5 API request failed (422 Unprocessable Entity): no parked");
  // The other entry is not parked but due only in a minute, so nothing is listed.
  EXPECT_TRUE(due_ids().empty());
  EXPECT_EQ(*count_pending_mutations(db()), 2);
  // An entry that merely waits for its time still counts as sendable; a parked one does not. Of
  // the two pending entries, that leaves one.
  EXPECT_EQ(*count_sendable_mutations(db()), 1);
  EXPECT_TRUE(*count_note_mutations(db(), "m"));
}

TEST_F(Outbox, EntriesBehindAParkedEntryOfTheirNoteCannotBeSent) {
  // ASSERT_TRUE returns from this lambda only, which works because the lambda returns nothing.
  auto queue = [&](const char* id, const char* note_id, int second) {
    const std::string created = "2026-01-01T00:00:0" + std::to_string(second) + "+00:00";
    ASSERT_TRUE(enqueue_mutation(db(), PendingMutation{id, note_id, "update", "{}", 1, 0, std::nullopt, created,
                                                       at("-1 minutes"), std::nullopt})
                    .ok());
  };
  queue("before", "a", 0);
  queue("parked", "a", 1);
  queue("behind", "a", 2);
  queue("other", "b", 3);
  // Parked after all four are queued, so "behind" is already in line. It has an attempt time in
  // the past, yet its place after the parked entry of note a is enough to block it.
  ASSERT_TRUE(park_mutation(db(), "parked", 5, "refused").ok());
  EXPECT_EQ(*count_pending_mutations(db()), 4);
  EXPECT_EQ(*count_sendable_mutations(db()), 2) << "the entry before the parked one and the other note's";
}

TEST_F(Outbox, DequeueNoteEditsLeavesDeletesAndOtherNotes) {
  auto queue = [&](const char* id, const char* note_id, const char* operation) {
    ASSERT_TRUE(enqueue_mutation(db(), PendingMutation{id, note_id, operation, "{}", 1, 0, std::nullopt,
                                                       "2026-01-01T00:00:00+00:00", at("-1 minutes"), std::nullopt})
                    .ok());
  };
  queue("create", "a", "create");
  queue("update", "a", "update");
  queue("parked-update", "a", "update");
  queue("delete", "a", "delete");
  queue("other", "b", "update");
  // Parking does not protect an edit: the create, the plain update and the parked update of note a
  // all go, while its delete stays.
  ASSERT_TRUE(park_mutation(db(), "parked-update", 5, "refused").ok());
  ASSERT_TRUE(dequeue_note_edits(db(), "a").ok());
  // The inner query sorts the ids before they are joined, so the text does not depend on the order
  // of the rows.
  EXPECT_EQ(query_text("SELECT group_concat(id, ',') FROM (SELECT id FROM pending_mutations ORDER BY id)"),
            "delete,other");
}

// Each entry belongs to an account: the one signed in when it was queued, unless the entry names
// its own; one queued signed out belongs to nobody until an account claims it.
class OutboxAccounts : public Outbox {
 protected:
  // The identity is looked up when an entry is queued, so signing in or out affects later entries
  // and leaves those already queued with the owner they have.
  void signed_in_as(const char* account) { ASSERT_TRUE(set_metadata(db(), kIdentityKeyName, account).ok()); }
  void signed_out() { ASSERT_TRUE(delete_metadata(db(), kIdentityKeyName).ok()); }
  // All entries get the same created_at, so a listing shows them in the order they were queued.
  void queue(const char* id, const char* note_id, std::optional<std::string> account = std::nullopt) {
    ASSERT_TRUE(enqueue_mutation(db(), PendingMutation{id, note_id, "update", "{}", 1, 0, std::nullopt,
                                                       "2026-01-01T00:00:00+00:00", at("-1 minutes"), account})
                    .ok());
  }
  // "id:account" for each due entry of `account` (every due entry when none), "-" for no account.
  std::vector<std::string> due_for(std::optional<std::string_view> account) {
    auto due = list_due_mutations(db(), account);
    EXPECT_TRUE(due.ok());
    std::vector<std::string> listed;
    for (const auto& entry : *due) listed.push_back(entry.id + ":" + entry.account.value_or("-"));
    return listed;
  }
};

// Queues one entry signed out, one as each account, and one that names tid:two while tid:one is
// signed in. The named account wins over the one signed in.
TEST_F(OutboxAccounts, AnEntryBelongsToWhoeverWasSignedInWhenItWasQueued) {
  queue("made-signed-out", "a");
  signed_in_as("tid:one");
  queue("made-by-one", "b");
  queue("named-for-two", "c", "tid:two");
  signed_in_as("tid:two");
  queue("made-by-two", "d");
  signed_out();

  EXPECT_EQ(due_for(std::nullopt), (std::vector<std::string>{"made-signed-out:-", "made-by-one:tid:one",
                                                             "named-for-two:tid:two", "made-by-two:tid:two"}));
  EXPECT_EQ(due_for("tid:one"), (std::vector<std::string>{"made-by-one:tid:one"}));
  EXPECT_EQ(due_for("tid:two"), (std::vector<std::string>{"named-for-two:tid:two", "made-by-two:tid:two"}));
  EXPECT_EQ(*count_mutations_waiting_for(db(), "tid:one"), 2) << "its own and the one made signed out";
  // tid:three owns nothing, yet the entry made signed out waits for it as for any account, which
  // gives 1.
  EXPECT_EQ(*count_mutations_waiting_for(db(), "tid:three"), 1);
  EXPECT_EQ(*count_pending_mutations(db()), 4);
  EXPECT_EQ(*count_sendable_mutations(db(), "tid:two"), 2);
  // Waiting and sendable differ here: an unowned entry cannot be sent before it is claimed, so the
  // count is 0.
  EXPECT_EQ(*count_sendable_mutations(db(), "tid:three"), 0);

  // Claiming gives the entry an owner without moving it; it is still first in the listing below.
  ASSERT_TRUE(db().locked([](Connection& c) { return claim_unowned_mutations(c, "tid:two"); }).ok());
  EXPECT_EQ(due_for("tid:two"),
            (std::vector<std::string>{"made-signed-out:tid:two", "named-for-two:tid:two", "made-by-two:tid:two"}));
  // Down from 2, as the entry made signed out now belongs to tid:two and only tid:one's own is
  // left.
  EXPECT_EQ(*count_mutations_waiting_for(db(), "tid:one"), 1) << "claimed, it no longer waits for anyone else";
}

TEST_F(OutboxAccounts, ANotesEntriesGoInOrderWhateverTheirAccounts) {
  signed_in_as("tid:one");
  queue("first", "a");
  signed_in_as("tid:two");
  queue("second", "a");
  queue("other", "b");
  // "second" is due and belongs to tid:two, but "first" stands before it in note a. Filtering by
  // account before looking for the first entry of the note would wrongly list it.
  EXPECT_EQ(due_for("tid:two"), (std::vector<std::string>{"other:tid:two"})) << "behind one's change of the note";
  ASSERT_TRUE(dequeue_mutation(db(), "first").ok());
  // With "first" gone, "second" leads its note and is listed ahead of "other", which was queued
  // after it.
  EXPECT_EQ(due_for("tid:two"), (std::vector<std::string>{"second:tid:two", "other:tid:two"}));
}

TEST_F(OutboxAccounts, AnEntrysAccountGoesWithIt) {
  signed_in_as("tid:one");
  queue("kept", "a");
  queue("settled", "b");
  queue("edit", "c");
  // The two ways of removing entries are used here, one by id and one by note; each must take the
  // account rows along.
  ASSERT_TRUE(dequeue_mutation(db(), "settled").ok());
  ASSERT_TRUE(dequeue_note_edits(db(), "c").ok());
  EXPECT_EQ(query_text("SELECT group_concat(mutation_id) FROM mutation_accounts"), "kept");
  // An id used again starts without the account of the entry that went.
  signed_out();
  // Were the old account row still there, this entry would be listed under tid:one again. It must
  // show "-" instead.
  queue("settled", "b");
  EXPECT_EQ(due_for(std::nullopt), (std::vector<std::string>{"kept:tid:one", "settled:-"}));
}

// What a run of each account could send now, and what keeps another account's sync waiting: an
// entry first in its note's queue (whatever the account or state of the entries behind it) and not
// parked. The count and the listing agree: once every entry is due, an account's run lists exactly
// the entries counted for it.
struct Owned {
  const char* id;
  const char* note_id;
  const char* account;  // nullptr: made signed out
  // Being due is the default, so the cases spell out only the other states. A waiting entry still
  // counts for its account, unlike a parked one.
  enum State { kDue, kWaiting, kParked } state = kDue;
};

struct SendableCase {
  const char* name;
  std::vector<Owned> queued;
  std::vector<std::string> one;  // what tid:one's runs could send, in order
  // The same for tid:two. Entries without an owner belong in neither list.
  std::vector<std::string> two;
  VELLUMARK_PRINT_AS_NAME(SendableCase)
};

// In ABackedOffChangeCountsForItsAccountAlone, c1 waits for its time but leads note n1, so tid:one
// counts 1; u2 stands behind it, so tid:two counts 0. If the leading entry is parked or has no
// owner, both accounts count 0 for that note.
const SendableCase kSendableCases[] = {
    {"AnotherAccountsChangeAheadHoldsBackMine", {{"c1", "n1", "tid:one"}, {"u2", "n1", "tid:two"}}, {"c1"}, {}},
    {"ABackedOffChangeCountsForItsAccountAlone",
     {{"c1", "n1", "tid:one", Owned::kWaiting}, {"u2", "n1", "tid:two"}},
     {"c1"},
     {}},
    {"AParkedChangeHoldsBackEveryAccountAndCountsForNone",
     {{"u1", "n1", "tid:one", Owned::kParked}, {"u2", "n1", "tid:two"}, {"u3", "n1", "tid:one"}},
     {},
     {}},
    {"AChangeMadeSignedOutCountsForNobodyUntilClaimed", {{"c0", "n1", nullptr}, {"u2", "n1", "tid:two"}}, {}, {}},
    {"OnlyTheFirstOfANotesChangesCounts",
     {{"u1", "n1", "tid:two"}, {"u2", "n1", "tid:two"}, {"u3", "n2", "tid:two"}},
     {},
     {"u1", "u3"}},
    {"NotesStandApart", {{"u1", "n1", "tid:one"}, {"u2", "n2", "tid:two"}, {"u3", "n1", "tid:two"}}, {"u1"}, {"u2"}},
};

class Sendable : public OutboxAccounts, public testing::WithParamInterface<SendableCase> {};

TEST_P(Sendable, CountsWhatARunOfTheAccountCouldSend) {
  for (const Owned& entry : GetParam().queued) {
    const std::string next = entry.state == Owned::kWaiting ? at("+5 minutes") : at("-1 minutes");
    ASSERT_TRUE(enqueue_mutation(
                    db(), PendingMutation{entry.id, entry.note_id, "update", "{}", 1, 0, std::nullopt,
                                          "2026-01-01T00:00:00+00:00", next,
                                          entry.account ? std::optional<std::string>(entry.account) : std::nullopt})
                    .ok());
    // Parking comes right after the entry is stored and before the next one is queued, so later
    // entries join a note that is already blocked.
    if (entry.state == Owned::kParked) {
      ASSERT_TRUE(park_mutation(db(), entry.id, 5, "refused").ok());
    }
  }
  // Gives the expected ids the "id:account" form that due_for returns.
  const auto ids = [](const std::vector<std::string>& owned, const char* account) {
    std::vector<std::string> listed;
    for (const std::string& id : owned) listed.push_back(id + ":" + account);
    return listed;
  };
  // The counts are taken before the attempt times are changed below, so a waiting entry has to be
  // counted while it is not yet due.
  EXPECT_EQ(*count_sendable_mutations(db(), "tid:one"), static_cast<int32_t>(GetParam().one.size()));
  EXPECT_EQ(*count_sendable_mutations(db(), "tid:two"), static_cast<int32_t>(GetParam().two.size()));
  // created_at lies in the past, so this makes each entry due without waiting. Parked rows are
  // left out because a time in place of the word would put them back in the queue.
  exec("UPDATE pending_mutations SET next_attempt_at = created_at WHERE next_attempt_at != 'parked'");
  EXPECT_EQ(due_for("tid:one"), ids(GetParam().one, "tid:one"));
  EXPECT_EQ(due_for("tid:two"), ids(GetParam().two, "tid:two"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Sendable, testing::ValuesIn(kSendableCases), testing_support::CaseName());

// The entry and its account are written together: when the account cannot be written, the entry is
// not queued either.
TEST_F(OutboxAccounts, AnEntryIsNeverQueuedWithoutItsAccount) {
  // Someone has to be signed in, or the entry would have no account to write.
  signed_in_as("tid:one");
  // The trigger makes the write of the account fail. RAISE(ABORT) undoes just the statement that
  // set it off, so the count of 0 below holds only if the entry and its account succeed or fail as
  // one.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON mutation_accounts BEGIN SELECT RAISE(ABORT, 'refused'); END");
  {
    Status queued =
        enqueue_mutation(db(), PendingMutation{"m", "a", "update", "{}", 1, 0, std::nullopt, "t", "t", std::nullopt});
    ASSERT_FALSE(queued.ok());
    EXPECT_EQ(queued.error().message(), "Failed to enqueue mutation");
  }
  EXPECT_EQ(*count_pending_mutations(db()), 0);
}

}  // namespace
}  // namespace vellumark::db
