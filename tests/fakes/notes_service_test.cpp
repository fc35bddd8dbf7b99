// The fake's own behaviour, seen through a plain HTTP client: the sync tests rely on each of these.
#include "fakes/notes_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "api/records.h"
#include "support/case_name.h"

namespace vellumark::fakes {
namespace {

using namespace std::chrono_literals;

// Drives the fake over real loopback connections and checks both what an HTTP client receives and
// what the fake then holds. Most tests go through send(), which uses client_, and then look at
// service_ directly through its controls and journal, where no fault or token can interfere. Each
// test gets a fresh fixture, so notes, rules and journal start empty. service_ must stay declared
// before client_, since client_ is built from the port that service_ has bound.
class FakeService : public testing::Test {
 protected:
  FakeService() : client_("127.0.0.1", service_.port()) {
    client_.set_read_timeout(10, 0);
    client_.set_bearer_token_auth(std::string(NotesService::kToken));
  }

  // POST and PATCH alone use `body`, and a method other than GET, POST or PATCH goes out as a
  // DELETE. The result is empty when no complete answer came, so use `->` on it only where an
  // answer is certain.
  httplib::Result send(const std::string& method, const std::string& path, const std::string& body = "") {
    const std::string target = "/api" + path;
    if (method == "GET") return client_.Get(target);
    if (method == "POST") return client_.Post(target, body, "application/json");
    if (method == "PATCH") return client_.Patch(target, body, "application/json");
    return client_.Delete(target);
  }

  NotesService service_;
  httplib::Client client_;
};

TEST_F(FakeService, ChecksTheBearerToken) {
  httplib::Client anonymous("127.0.0.1", service_.port());
  auto result = anonymous.Get("/api/v1/notes");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 401);
  service_.set_token("other");
  // client_ still sends kToken here, so replacing the accepted token is enough to lock it out.
  EXPECT_EQ(send("GET", "/v1/notes")->status, 401);
  service_.set_token(std::string(NotesService::kToken));
  EXPECT_EQ(send("GET", "/v1/notes")->status, 200);
  // The two refused requests count as well, because the journal takes a request before its token
  // is judged.
  ASSERT_EQ(service_.journal().size(), 3u);
  EXPECT_EQ(service_.journal()[0].header("authorization"), std::nullopt);
  EXPECT_EQ(service_.journal()[1].header("authorization"), "Bearer fake-access-token");
}

TEST_F(FakeService, CreatesUpdatesListsAndDeletes) {
  // The slash in the id is deliberate: later paths must write it as n%2F1, which the fake has to
  // decode to find the note.
  auto created = send("POST", "/v1/notes",
                      R"({"id":"n/1","type":"checklist","title":"T","content":"","color":"blue",)"
                      R"("checklistItems":[{"id":"i","text":"x","completed":false,"position":0}]})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  auto note = api::read_api_note_body(created->body);
  ASSERT_TRUE(note.ok()) << note.error().message();
  EXPECT_EQ(note->id, "n/1");
  EXPECT_EQ(note->version, 1);
  EXPECT_EQ(note->checklist_items.size(), 1u);

  // Sent as a text note over a stored checklist, so the type in the 409's body shows that it
  // carries the stored note and not the one just sent.
  auto again = send("POST", "/v1/notes", R"({"id":"n/1","type":"text","title":"U","content":"","color":"blue"})");
  EXPECT_EQ(again->status, 409);
  EXPECT_THAT(again->body, testing::HasSubstr(R"("server":{"id":"n/1","type":"checklist")"));

  // Version 7 is not the current 1, so nothing is applied and the next PATCH can still name
  // version 1. From there the version runs 2 (deleted), 3 (restored) and 4 (soft_delete), the
  // number the list is checked for.
  EXPECT_EQ(send("PATCH", "/v1/notes/n%2F1", R"({"title":"old","version":7})")->status, 409);
  EXPECT_EQ(send("PATCH", "/v1/notes/unknown", R"({"version":1})")->status, 404);
  auto deleted = send("PATCH", "//v1/notes/n%2F1", R"({"deletedAt":"2026-02-01T00:00:00+00:00","version":1})");
  EXPECT_EQ(deleted->status, 200) << "a base ending in / is served too";
  auto restored = send("PATCH", "/v1/notes/n%2F1", R"({"title":"New","deletedAt":null,"version":2})");
  ASSERT_EQ(restored->status, 200);
  EXPECT_EQ(api::read_api_note_body(restored->body)->deleted_at, std::nullopt);
  EXPECT_EQ(service_.find("n/1")->title, "New");
  EXPECT_EQ(service_.find("n/1")->version, 3);

  service_.soft_delete("n/1");
  auto listed = send("GET", "/v1/notes");
  ASSERT_EQ(listed->status, 200);
  // Pins all 13 keys and their order, on a note that is soft-deleted yet still listed.
  EXPECT_THAT(listed->body,
              testing::MatchesRegex(R"(\[\{"id":"n/1","type":"checklist","title":"New","content":"",)"
                                    R"("color":"blue","pinned":false,"archived":false,"deletedAt":"[^"]+",)"
                                    R"("version":4,"createdAt":"[^"]+","updatedAt":"[^"]+",)"
                                    R"("checklistItems":\[.*\],"labels":\[\]\}\])"));

  EXPECT_EQ(send("DELETE", "/v1/notes/n%2F1")->status, 204);
  EXPECT_EQ(send("DELETE", "/v1/notes/n%2F1")->status, 404);
  EXPECT_TRUE(service_.notes().empty());
}

TEST_F(FakeService, ControlsPlayAnotherDevice) {
  service_.seed(NotesService::make_note("a", "First"));
  service_.seed(NotesService::make_note("b"));
  EXPECT_EQ(service_.edit("a", [](api::ApiNote& note) { note.title = "Edited"; })->version, 2);
  EXPECT_EQ(service_.edit("unknown", [](api::ApiNote&) {}), std::nullopt);
  EXPECT_TRUE(service_.soft_delete("b")->deleted_at.has_value());
  // A soft-deleted note is still stored, so the first removal finds it and only the second fails.
  EXPECT_TRUE(service_.remove("b"));
  EXPECT_FALSE(service_.remove("b"));
  auto notes = api::read_api_notes(send("GET", "/v1/notes")->body);
  ASSERT_TRUE(notes.ok());
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ((*notes)[0].title, "Edited");

  // Deliberately broken JSON, which must reach the client byte for byte.
  service_.serve_list_body("[{\"id\":");
  EXPECT_EQ(send("GET", "/v1/notes")->body, "[{\"id\":");
}

struct FaultCase {
  const char* name;
  Fault fault;
  bool answered;  // an answer reaches the client
  int status;     // ...with this status
  bool stored;    // the POST's note is kept
  VELLUMARK_PRINT_AS_NAME(FaultCase)
};

// `answered` and `stored` vary independently: after ApplyThenClose the client sees a failure
// although its note was kept. A malformed body still counts as answered, because the HTTP message
// is complete. A cut one does not: CutBody promises 24 bytes and delivers 5.
const FaultCase kFaults[] = {
    {"Answer", Fault::answer(503, "busy"), true, 503, false},
    {"Delay", Fault::delay(20ms), true, 201, true},
    {"Close", Fault::close(), false, 0, false},
    {"ApplyThenClose", Fault::apply_then_close(), false, 0, true},
    {"ApplyThenFail", Fault::apply_then_fail(), true, 500, true},
    {"ApplyThenMalformedAnswer", Fault::apply_then_answer(201, "{\"id\":"), true, 201, true},
    {"CutBody", Fault::cut(R"({"id":"n","type":"text"})", 5), false, 0, false},
    {"ApplyThenCutBody", Fault::apply_then_cut(5), false, 0, true},
};

class Faults : public FakeService, public testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, ApplyToTheMatchingRequestOnly) {
  const FaultCase& row = GetParam();
  // `times` and `skip` keep their defaults of 1 and 0, so the first POST gets the fault and the
  // second passes.
  service_.add_fault(FaultRule{"POST", "/v1/notes", row.fault});
  const std::string body = R"({"id":"n","type":"text","title":"T","content":"","color":"blue"})";
  auto result = send("POST", "/v1/notes", body);
  ASSERT_EQ(static_cast<bool>(result), row.answered) << httplib::to_string(result.error());
  if (row.answered) {
    EXPECT_EQ(result->status, row.status);
  }
  EXPECT_EQ(service_.find("n").has_value(), row.stored);
  // Without this, rows that stored the note would get 409 for the second POST. Where nothing was
  // stored it does nothing.
  service_.remove("n");
  EXPECT_EQ(send("POST", "/v1/notes", body)->status, 201) << "the rule fired once";
}

INSTANTIATE_TEST_SUITE_P(Kinds, Faults, testing::ValuesIn(kFaults), testing_support::CaseName());

TEST_F(FakeService, RulesSkipAndCountPerMethodAndPath) {
  service_.seed(NotesService::make_note("a"));
  // Two faults after one skipped request: of four GETs, the first passes, the second and third get
  // 500, and the fourth passes again.
  service_.add_fault(FaultRule{"GET", "/v1/notes", Fault::answer(500), 2, 1});
  // No note "b" exists, so an untouched DELETE would give 404; 418 can only come from the rule.
  service_.add_fault(FaultRule{"DELETE", "/v1/notes/b", Fault::answer(418), FaultRule::kForever});
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(send("GET", "/v1/notes")->status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 500, 500, 200}));
  EXPECT_EQ(send("DELETE", "/v1/notes/b")->status, 418);
  EXPECT_EQ(send("DELETE", "/v1/notes/b")->status, 418);
  EXPECT_EQ(send("DELETE", "/v1/notes/a")->status, 204);

  // The picker gets its turn because neither rule matches these requests: the GET rule is used up
  // and the DELETE rule names another method. Returning nullopt lets the request be served as
  // usual.
  service_.set_fault_picker([](const RecordedRequest& request) -> std::optional<Fault> {
    if (request.method == "PATCH") return Fault::answer(429);
    return std::nullopt;
  });
  EXPECT_EQ(send("PATCH", "/v1/notes/a", R"({"version":1})")->status, 429);
  EXPECT_EQ(send("GET", "/v1/notes")->status, 200);
}

TEST_F(FakeService, StallSendsTheHeadAndPartOfTheBodyUntilReleased) {
  service_.add_fault(FaultRule{"GET", "", Fault::stall("[1,2,3]", 3)});
  std::string received;
  std::optional<int> status;
  // The GET blocks until the stall is released, so it needs its own thread. `status` and
  // `received` are written there without a lock and may be read only after join().
  std::thread reader([&] {
    auto result = client_.Get(
        "/api/v1/notes",
        [&](const httplib::Response& response) {
          status = response.status;
          return true;
        },
        [&](const char* data, size_t length) {
          received.append(data, length);
          return true;
        });
    EXPECT_FALSE(result) << "the body never completes";
  });
  // Releasing also ends later stalls at once, so the test first waits until this one has really
  // begun.
  ASSERT_TRUE(service_.wait_for_stalls(1, 10s));
  service_.release_stalls();
  reader.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(received, "[1,");
}

TEST_F(FakeService, StallEndsWhenTheClientGivesUp) {
  service_.add_fault(FaultRule{"GET", "", Fault::stall(), FaultRule::kForever});
  httplib::Client impatient("127.0.0.1", service_.port());
  impatient.set_bearer_token_auth(std::string(NotesService::kToken));
  // Zero seconds and 50,000 microseconds: each GET gives up after 50 ms.
  impatient.set_read_timeout(0, 50'000);
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(impatient.Get("/api/v1/notes"));
  // release_stalls() is not called, so the stalls can end only by the fake noticing that the
  // clients have closed their connections.
  EXPECT_TRUE(service_.wait_until_stalls_end(10s)) << "abandoned stalls would hold the server's threads";
  // The rule has no limit, so the last GET would stall too if it stayed.
  service_.clear_faults();
  EXPECT_EQ(send("GET", "/v1/notes")->status, 200);
}

}  // namespace
}  // namespace vellumark::fakes
