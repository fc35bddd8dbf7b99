// The notes web API client against the in-process fake service: every answer's kind and message,
// the transport's failures, and the requests as the service receives them.
#include "api/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fakes/notes_service.h"
#include "support/case_name.h"
#include "support/proxied_https.h"
#include "support/proxy_environment.h"

namespace vellumark::api {
namespace {

using fakes::Fault;
using fakes::FaultRule;
using fakes::NotesService;
using namespace std::chrono_literals;

// Short enough that the transport rows end quickly, long enough for any answer the fake gives.
constexpr ApiTimeouts kShortTimeouts{200ms, 200ms};

// Gives each test its own fake service and builds real clients that talk to it. The parameterised
// suites below derive from it too, so each row starts with an empty journal and no faults left
// from another row.
class Client : public testing::Test {
 protected:
  // An empty `base` means the fake service. The token source captures the fixture and reads
  // `token_error_` at the time of each request, so a test can change the error after the client is
  // built; the client must not outlive the fixture.
  ApiClient client(std::string base = "", ApiTimeouts timeouts = {}) {
    TokenSource tokens = [this](std::stop_token) -> Result<std::string> {
      ++token_requests_;
      if (token_error_) return *token_error_;
      return std::string(NotesService::kToken);
    };
    auto made = create_api_client(base.empty() ? service_.base_url() : std::move(base), tokens, timeouts);
    EXPECT_TRUE(made.ok()) << made.error().chain();
    return std::move(made).value();
  }

  NotesService service_;
  // Atomic because the token source runs wherever the request runs, which in the stop token test
  // is a second thread.
  std::atomic<int> token_requests_{0};
  // While this is set, the token source returns it in place of a token.
  std::optional<Error> token_error_;
};

const ApiCreateNoteRequest kCreate{"n", "text", "T", "", "yellow", std::nullopt};
// Sets only the title and version. The service compares the version with the stored note: with
// kNote seeded, 1 goes through and 2 is a conflict.
ApiUpdateNoteRequest update_to(int32_t version) {
  ApiUpdateNoteRequest request;
  request.title = "U";
  request.version = version;
  return request;
}

// What a list, create or update came to: "ok" or "{kind}: {message}".
template <class T>
std::string outcome(const ApiResult<T>& result) {
  if (result.ok()) return "ok";
  return std::string(kind_name(result.error().kind)) + ": " + result.error().message();
}

// --- Answers, by status ---

enum class Request { list, create, update };

// One answer of the service, together with what list, create and update must each make of it.
struct StatusCase {
  const char* name;
  int status;
  std::string body;  // for create and update; the list gets it in brackets when `listed`
  bool listed;
  std::string content_type;
  std::string expected;  // "ok" or "{kind}: {message}"
  VELLUMARK_PRINT_AS_NAME(StatusCase)
};

std::string repeated(std::string_view text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

// These constants build on one another and the tables below copy them. Within one source file they
// are initialised from top to bottom, so kNote has to stay first and the tables last.
const ApiNote kNote = NotesService::make_note("n");
const std::string kNoteJson = NotesService::note_json(kNote);
const std::string kConflict = NotesService::conflict_json("Version conflict", kNote);

// Each row holds for all three requests. A 2xx answer still fails as transient when its body
// cannot be read as notes. Of the rest, 401 is auth, 404 is not_found, and 300, 408, 429 and the
// 5xx rows are transient, while other 4xx answers are refused. A 409 is a conflict only if its
// body parses, since the server's note comes from there. The 401 message leaves out the body, and
// the Latin-1 byte 0xE9 reaches the message as the UTF-8 pair C3 A9.
const StatusCase kStatuses[] = {
    {"Ok200", 200, kNoteJson, true, "application/json", "ok"},
    {"Created201", 201, kNoteJson, true, "application/json", "ok"},
    {"Edge299", 299, kNoteJson, true, "application/json", "ok"},
    {"NoContent204", 204, "", false, "application/json", "transient: Failed to parse response JSON"},
    {"Empty200", 200, "", false, "application/json", "transient: Failed to parse response JSON"},
    {"MalformedNote200", 200, R"({"id":1})", true, "application/json", "transient: Failed to parse response JSON"},
    {"Redirect300", 300, "choose", false, "text/plain", "transient: API request failed (300 Multiple Choices): choose"},
    {"Unauthorized401", 401, "who are you", false, "text/plain", "auth: Unauthorized - authentication required"},
    {"NotFound404", 404, "gone", false, "text/plain", "not_found: API request failed (404 Not Found): gone"},
    {"Timeout408", 408, "slow", false, "text/plain", "transient: API request failed (408 Request Timeout): slow"},
    {"Conflict409", 409, kConflict, false, "application/json",
     "conflict: Version conflict: ConflictError { error: \"Version conflict\", server: " + debug_text(kNote) + " }"},
    {"Conflict409PlainText", 409, "Version conflict", false, "text/plain", "refused: Failed to parse conflict error"},
    {"Unprocessable422", 422, "no", false, "text/plain", "refused: API request failed (422 Unprocessable Content): no"},
    {"TooMany429", 429, "later", false, "text/plain", "transient: API request failed (429 Too Many Requests): later"},
    // Only the kind says conflict; these words in another failure are just its text.
    {"ServerError500MentioningConflict", 500, "Version conflict", false, "text/plain",
     "transient: API request failed (500 Internal Server Error): Version conflict"},
    {"UnknownStatus599", 599, "odd", false, "text/plain",
     "transient: API request failed (599 <unknown status code>): odd"},
    {"Latin1Body", 400, "caf\xe9", false, "text/plain; charset=ISO-8859-1",
     "refused: API request failed (400 Bad Request): caf\xc3\xa9"},
    // 1,201 bytes: the message keeps 1,023 of them, since the next "é" would pass 1,024.
    {"LongBodyCutAtACharacter", 503, "a" + repeated("\xc3\xa9", 600), false, "text/plain; charset=utf-8",
     "transient: API request failed (503 Service Unavailable): a" + repeated("\xc3\xa9", 511)},
};

class Statuses : public Client, public testing::WithParamInterface<std::tuple<StatusCase, Request>> {};

TEST_P(Statuses, GiveTheirKindAndMessage) {
  const auto& [row, request] = GetParam();
  // The list needs an array, so a `listed` note is wrapped in brackets. Other bodies go out bare:
  // an empty body has to stay empty for the list as well.
  const std::string body = request == Request::list && row.listed ? "[" + row.body + "]" : row.body;
  // Empty method and path let this one rule catch GET, POST and PATCH alike. It has to be in place
  // before the request is made.
  service_.add_fault(FaultRule{"", "", Fault::answer(row.status, body, row.content_type)});
  const ApiClient api = client();
  std::string result;
  switch (request) {
    case Request::list: {
      auto notes = api.list_remote_notes();
      result = outcome(notes);
      if (notes.ok()) {
        EXPECT_EQ(*notes, std::vector<ApiNote>{kNote});
      }
      break;
    }
    case Request::create:
    // Create and update both answer with a single note, so they share the checks.
    case Request::update: {
      auto note =
          request == Request::create ? api.create_remote_note(kCreate) : api.update_remote_note("n", update_to(1));
      result = outcome(note);
      if (note.ok()) {
        EXPECT_EQ(*note, kNote);
      } else if (note.error().kind == ApiErrorKind::conflict) {
        // `server` is optional, and an empty one compares unequal to a note, so this also fails
        // when the conflict carries no note.
        EXPECT_EQ(note.error().server, kNote);
      }
      break;
    }
  }
  EXPECT_EQ(result, row.expected);
}

std::string status_case_name(const testing::TestParamInfo<std::tuple<StatusCase, Request>>& info) {
  const char* requests[] = {"List", "Create", "Update"};
  // The enum value is the index, so `requests` must keep the order of Request: Ok200 with create
  // gives "Ok200Create". googletest wants these names unique within the suite and made of letters,
  // digits and underscores.
  return std::string(std::get<0>(info.param).name) + requests[static_cast<int>(std::get<1>(info.param))];
}

// Combine runs every status row with each of the three requests, so a new row adds three tests.
INSTANTIATE_TEST_SUITE_P(Answers, Statuses,
                         testing::Combine(testing::ValuesIn(kStatuses),
                                          testing::Values(Request::list, Request::create, Request::update)),
                         status_case_name);

struct DeleteCase {
  const char* name;
  int status;
  std::string body;
  std::string expected;
  VELLUMARK_PRINT_AS_NAME(DeleteCase)
};

// Deleting has rules of its own. A 2xx answer is a success whatever its body holds, because no
// note is expected back. The 401 message quotes status and body here, and a conflict shows the raw
// body instead of the parsed error. With an empty body the message still ends in a colon and a
// space.
const DeleteCase kDeletes[] = {
    {"NoContent204", 204, "", "ok"},
    {"Ok200", 200, "whatever", "ok"},
    {"Unauthorized401", 401, "who are you", "auth: DELETE request failed (401 Unauthorized): who are you"},
    {"NotFound404", 404, "gone", "not_found: DELETE request failed (404 Not Found): gone"},
    {"Conflict409", 409, kConflict, "conflict: DELETE request failed (409 Conflict): " + kConflict},
    {"Conflict409PlainText", 409, "busy", "refused: DELETE request failed (409 Conflict): busy"},
    {"ServerError500", 500, "", "transient: DELETE request failed (500 Internal Server Error): "},
};

class Deletes : public Client, public testing::WithParamInterface<DeleteCase> {};

TEST_P(Deletes, GiveTheirKindAndMessage) {
  const DeleteCase& row = GetParam();
  // The rule's path leaves out the "/api" prefix that the request's target carries.
  service_.add_fault(FaultRule{"DELETE", "/v1/notes/n", Fault::answer(row.status, row.body)});
  auto deleted = client().delete_remote_note("n");
  const std::string result =
      deleted.ok() ? "ok" : std::string(kind_name(deleted.error().kind)) + ": " + deleted.error().message();
  EXPECT_EQ(result, row.expected);
  if (!deleted.ok()) {
    // The server's note is there exactly when the kind is conflict; a 409 with an unreadable body
    // is refused and has none.
    EXPECT_EQ(deleted.error().server.has_value(), deleted.error().kind == ApiErrorKind::conflict);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, Deletes, testing::ValuesIn(kDeletes), testing_support::CaseName());

// --- The transport ---

// A port on 127.0.0.1 that is bound and listening, or (when `listen_on` is false) was bound and
// is closed again.
class LocalSocket {
 public:
  explicit LocalSocket(bool listen_on) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel for a free one. getsockname()
    // then tells which port it chose, so it has to come after bind().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    if (listen_on) {
      EXPECT_EQ(listen(fd_, 8), 0);
    } else {
      // With the socket closed nothing listens on the port, so a connection is refused. Setting
      // `fd_` to -1 keeps the destructor from closing the descriptor a second time, when the
      // number may already belong to another file.
      close(fd_);
      fd_ = -1;
    }
  }
  ~LocalSocket() {
    if (fd_ >= 0) close(fd_);
  }
  // Plain http is accepted for this address because it is loopback.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(Client, ClosedPortIsAFailedSend) {
  LocalSocket closed(false);
  EXPECT_EQ(outcome(client(closed.base(), kShortTimeouts).list_remote_notes()),
            "transient: Failed to send GET request");
}

TEST_F(Client, ListenerThatNeverAnswersTimesOut) {
  LocalSocket silent(true);  // the kernel completes the connection; nobody reads the request
  // The connection itself succeeds, so it is the wait for an answer that runs out. No head ever
  // came, and therefore the message is the same as for a closed port.
  auto notes = client(silent.base(), kShortTimeouts).list_remote_notes();
  EXPECT_EQ(outcome(notes), "transient: Failed to send GET request");
  EXPECT_NE(notes.error().error.cause(), nullptr) << "the HTTP client's reason lies beneath";
}

TEST_F(Client, BodyThatStallsAfterTheHeadTimesOut) {
  // Once the head has arrived, a time-out is reported as an unreadable body and not as a failed
  // send. Both are transient.
  service_.add_fault(FaultRule{"GET", "", Fault::stall("[]", 1)});
  // Long enough for the head to arrive first on a busy machine: the time-out must cut the body.
  EXPECT_EQ(outcome(client("", ApiTimeouts{1s, 1s}).list_remote_notes()), "transient: Failed to parse response JSON");
}

TEST_F(Client, DroppedConnectionIsAFailedSend) {
  service_.add_fault(FaultRule{"POST", "", Fault::close()});
  EXPECT_EQ(outcome(client().create_remote_note(kCreate)), "transient: Failed to send POST request");
}

TEST_F(Client, BodyLongerThanTheCapIsUnreadable) {
  // The body is 64 * 1024 * 1024 + 1 = 67,108,865 bytes. The status is 200, so the failure must
  // come from the body, and it gets the same message as a body that does not parse.
  service_.add_fault(FaultRule{"GET", "", Fault::answer(200, std::string(64u * 1024 * 1024 + 1, ' '))});
  auto notes = client().list_remote_notes();
  EXPECT_EQ(outcome(notes), "transient: Failed to parse response JSON");
}

TEST_F(Client, RedirectIsNotFollowed) {
  // The Location leads to the fake's own list, so a client that followed it would get a further
  // answer there and leave a second entry in the journal.
  service_.add_fault(
      FaultRule{"GET", "", Fault::answer(302, "", "text/plain", {{"Location", service_.base_url() + "/v1/notes"}})});
  EXPECT_EQ(outcome(client().list_remote_notes()), "transient: API request failed (302 Found): ");
  EXPECT_EQ(service_.journal().size(), 1u);
}

TEST_F(Client, StopTokenEndsATransferMidBodyAtOnce) {
  service_.add_fault(FaultRule{"GET", "", Fault::stall("[]", 1)});
  const ApiClient api = client();  // the default 12 s: only the stop token can end it soon
  std::stop_source stop;
  std::string result;
  std::chrono::steady_clock::time_point returned;
  // The thread writes `result` and `returned` by reference. The test reads them only after join(),
  // so they need no lock.
  std::thread request([&] {
    result = outcome(api.list_remote_notes(stop.get_token()));
    returned = std::chrono::steady_clock::now();
  });
  // Waits until the fake has begun to stall, so that the stop arrives in the middle of the
  // transfer and not before the request has gone out.
  ASSERT_TRUE(service_.wait_for_stalls(1, 10s));
  // Taken before request_stop(), so the measured time covers the whole way from the stop to the
  // return.
  const auto raised = std::chrono::steady_clock::now();
  stop.request_stop();
  request.join();
  // A stopped transfer counts as a failed send even though it was already in the body, unlike the
  // time-out above, which reports an unreadable body.
  EXPECT_EQ(result, "transient: Failed to send GET request");
  // Far inside the 12 s time-out, so only the token can have ended it; the margin is for a loaded
  // machine's scheduling, not for the transfer.
  EXPECT_LT(returned - raised, 2s);
}

// --- Through an HTTPS proxy ---

struct ProxiedCase {
  const char* name;
  testing_support::ProxyMode proxy;
  // The token the service accepts for this row. The client sends the same one each time, so a
  // different value here makes the service itself answer 401.
  std::string accepted_token;
  // Makes the request and returns its outcome as text, with a suffix that tells about the notes
  // that came back.
  std::function<std::string(const ApiClient&)> request;
  std::string expected;
};

// With https_proxy set, each kind is the service's answer through the tunnel, never the proxy's
// answer to CONNECT; a tunnel that carried no answer is a failed send.
TEST_F(Client, KindsThroughAnHttpsProxyAreTheServices) {
  service_.seed(kNote);
  testing_support::ProxiedHttps https(service_.port());
  // One client serves all the rows; only the proxy's behaviour and the accepted token change
  // between them.
  const ApiClient api = client(https.url("/api"), ApiTimeouts{10s, 30s});
  auto list = [](const ApiClient& through) {
    auto notes = through.list_remote_notes();
    // The suffix appears only when the notes differ from the seeded one, so a plain "ok" in the
    // table also vouches for the content.
    return outcome(notes) + (notes.ok() && *notes != std::vector<ApiNote>{kNote} ? " with other notes" : "");
  };
  auto update = [](std::string id, int32_t version) {
    // `id` and `version` are captured by value because the returned function runs long after
    // update() has ended.
    return [id, version](const ApiClient& through) {
      auto note = through.update_remote_note(id, update_to(version));
      return outcome(note) + (!note.ok() && note.error().server == kNote ? " [the service's note]" : "");
    };
  };
  const std::string token(NotesService::kToken);
  using enum testing_support::ProxyMode;
  // The rows share one service, so none may change the seeded note. Of the updates, one names a
  // missing note and one has the wrong version. The third would succeed with version 1, but its
  // tunnel is refused and it never arrives.
  const ProxiedCase kCases[] = {
      {"List200", tunnel, token, list, "ok"},
      {"Unauthorized401", tunnel, "another-token", list, "auth: Unauthorized - authentication required"},
      {"NotFound404", tunnel, token, update("missing", 1),
       R"(not_found: API request failed (404 Not Found): {"error":"Note not found"})"},
      {"Conflict409", tunnel, token, update("n", 2),
       "conflict: Version conflict: ConflictError { error: \"Version conflict\", server: " + debug_text(kNote) +
           " } [the service's note]"},
      {"ProxyClosesWithoutAnswering", close_at_once, token, list, "transient: Failed to send GET request"},
      {"ProxyRefusesTheTunnel", refuse, token, update("n", 1), "transient: Failed to send PATCH request"},
      {"ProxyClosesBeforeTls", close_after_established, token, list, "transient: Failed to send GET request"},
  };
  for (const ProxiedCase& row : kCases) {
    SCOPED_TRACE(row.name);
    service_.set_token(row.accepted_token);
    https.set_proxy(row.proxy);
    // An error in `got` is run()'s own. A request that failed is still a good result here, since
    // its failure is the text inside.
    Result<std::string> got = https.run([&] { return row.request(api); });
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(*got, row.expected);
  }
  // One recorded proxy request for each row, failed tunnels included: a request that went round
  // the proxy or was tried again would change the count.
  EXPECT_EQ(https.proxy_requests().size(), std::size(kCases)) << "every request went through the proxy";
}

// A service on this machine is reached directly, whatever proxy the environment names: the bearer
// token never travels to a proxy in the clear.
TEST_F(Client, ServiceOnThisMachineIsNeverReachedThroughAProxy) {
  service_.seed(kNote);
  // Serves here only to record what reaches the proxy; the client is never given its https
  // address.
  testing_support::ProxiedHttps recording(service_.port());
  const ApiClient api = client("", ApiTimeouts{10s, 30s});
  for (const char* variable : {"http_proxy", "all_proxy"}) {
    SCOPED_TRACE(variable);
    // Lives for one turn of the loop, so each variable is tried with its own setting.
    const testing_support::ProxyEnvironment environment(variable, recording.proxy_url());
    EXPECT_EQ(outcome(api.list_remote_notes()), "ok");
  }
  EXPECT_EQ(recording.proxy_requests(), std::vector<std::string>{});
}

struct BaseCase {
  const char* name;
  const char* base;
  bool accepted;
  VELLUMARK_PRINT_AS_NAME(BaseCase)
};

const BaseCase kBases[] = {
    {"Https", "https://notes.example.com/api", true},
    {"HttpsUpperCase", "HTTPS://notes.example.com/api", true},
    {"HttpLoopback", "http://127.0.0.1:8080/api", true},
    {"HttpLoopbackRange", "http://127.200.0.1/api", true},
    {"HttpLocalhost", "http://LocalHost:9/api/", true},
    {"HttpIpv6Loopback", "http://[::1]:9/api", true},
    {"HttpPrivateAddress", "http://10.0.0.1/api", false},
    {"HttpHost", "http://notes.example.com/api", false},
    {"HttpLocalhostSuffix", "http://localhost.example.com/api", false},
    {"HttpUserInfoBeforeHost", "http://127.0.0.1@example.com/api", false},
    {"HttpLoopbackInFragment", "http://example.com#@127.0.0.1/", false},
    {"HttpOtherIpv6", "http://[::2]/api", false},
    {"HttpBadPort", "http://127.0.0.1:x/api", false},
    {"OtherScheme", "ftp://notes.example.com/api", false},
    {"NoScheme", "notes.example.com/api", false},
    {"Empty", "", false},
};

class Bases : public Client, public testing::WithParamInterface<BaseCase> {};

// Only creation is tested: no request is made, so the token source is never called and the https
// hosts are never contacted.
TEST_P(Bases, HttpsOrLoopbackOnly) {
  auto made =
      create_api_client(GetParam().base, [](std::stop_token) -> Result<std::string> { return std::string("t"); });
  if (GetParam().accepted) {
    ASSERT_TRUE(made.ok()) << made.error().chain();
    // The base is kept as it was given, with its capitals and its closing slash.
    EXPECT_EQ(made->base_url(), GetParam().base);
  } else {
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), "The notes web API base must be an https address");
  }
}

INSTANTIATE_TEST_SUITE_P(Urls, Bases, testing::ValuesIn(kBases), testing_support::CaseName());

// No note is seeded here, so an empty list counts as "ok" too.
TEST_F(Client, PlainHttpToLoopbackIsServed) {
  EXPECT_EQ(outcome(client("http://127.0.0.1:" + std::to_string(service_.port()) + "/api").list_remote_notes()), "ok");
}

// --- The requests as sent ---

TEST_F(Client, EachRequestCarriesTheTokenAndOnlyBodiesATypedContent) {
  service_.seed(kNote);
  const ApiClient api = client();
  ASSERT_TRUE(api.list_remote_notes().ok());
  // Uses the id "m" because "n" is already seeded.
  ASSERT_TRUE(api.create_remote_note(ApiCreateNoteRequest{"m", "text", "T", "", "yellow", std::nullopt}).ok());
  ASSERT_TRUE(api.update_remote_note("n", update_to(1)).ok());
  // The deletion comes last, since the update before it needs "n" to exist.
  ASSERT_TRUE(api.delete_remote_note("n").ok());
  const auto journal = service_.journal();
  ASSERT_EQ(journal.size(), 4u);
  const char* methods[] = {"GET", "POST", "PATCH", "DELETE"};
  const char* targets[] = {"/api/v1/notes", "/api/v1/notes", "/api/v1/notes/n", "/api/v1/notes/n"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(journal[i].method, methods[i]);
    EXPECT_EQ(journal[i].target, targets[i]);
    EXPECT_EQ(journal[i].header("Authorization"), "Bearer fake-access-token") << methods[i];
    // Entries 1 and 2 are the POST and the PATCH, the two requests with a body. GET and DELETE
    // must have no Content-Type at all.
    const bool bodied = i == 1 || i == 2;
    EXPECT_EQ(journal[i].header("Content-Type"), bodied ? std::optional<std::string>("application/json") : std::nullopt)
        << methods[i];
  }
}

TEST_F(Client, BodiesGoOutAsStored) {
  service_.seed(kNote);
  // What was read must go out byte for byte, with keys in the same order. "deletedAt" is present
  // as null and has to stay so, while the absent content and color must not be added.
  const std::string update = R"({"title":"T \"q\"\n","pinned":true,"deletedAt":null,"version":1,)"
                             R"("checklistItems":[{"id":"i","text":"é","completed":false,"position":-1}]})";
  // The null id and the empty checklist are sent as they are, neither dropped nor filled in.
  const std::string create = R"({"id":null,"type":"checklist","title":"T","content":"C","color":"yellow",)"
                             R"("checklistItems":[]})";
  const ApiClient api = client();
  ASSERT_TRUE(api.update_remote_note("n", *read_update_payload(update)).ok());
  ASSERT_TRUE(api.create_remote_note(*read_create_payload(create)).ok());
  const auto journal = service_.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].body, update);
  EXPECT_EQ(journal[1].body, create);
  // The explicit null leaves the note undeleted.
  EXPECT_EQ(service_.find("n")->deleted_at, std::nullopt);
}

TEST_F(Client, TokenSourceErrorsPassOnAndNothingIsSent) {
  // outcome() shows only the outer message. The inner error has to survive as its cause, which the
  // chain at the end of this test checks.
  token_error_ = Error("Token refresh failed: invalid_grant", Error("HTTP 400"));
  const ApiClient api = client();
  EXPECT_EQ(outcome(api.list_remote_notes()), "auth: Token refresh failed: invalid_grant");
  // The client stays the same while the error changes, so this also shows that the token source is
  // asked again for each request.
  token_error_ = Error("No active authentication");
  EXPECT_EQ(outcome(api.create_remote_note(kCreate)), "auth: No active authentication");
  EXPECT_EQ(outcome(api.update_remote_note("n", update_to(1))), "auth: No active authentication");
  auto deleted = api.delete_remote_note("n");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().kind, ApiErrorKind::auth);
  EXPECT_EQ(deleted.error().message(), "No active authentication");
  EXPECT_TRUE(service_.journal().empty());

  token_error_ = Error("Token refresh failed: invalid_grant", Error("HTTP 400"));
  // chain() joins the messages from the outside in with ": ", so the cause comes last.
  EXPECT_EQ(api.list_remote_notes().error().error.chain(), "Token refresh failed: invalid_grant: HTTP 400");
}

TEST_F(Client, BaseEndingInASlashDoublesIt) {
  // The base and the path are simply joined: "/api/" and "/v1/notes" give "/api//v1/notes".
  const ApiClient api = client(service_.base_url() + "/");
  EXPECT_TRUE(api.list_remote_notes().ok());
  (void)api.delete_remote_note("n");
  // The deletion's result was dropped on purpose, since only the target it was sent to matters
  // here.
  const auto journal = service_.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].target, "/api//v1/notes");
  EXPECT_EQ(journal[1].target, "/api//v1/notes/n");
}

struct IdCase {
  const char* name;
  const char* id;
  const char* target;  // nullptr: refused before anything is sent
  VELLUMARK_PRINT_AS_NAME(IdCase)
};

// Each byte outside letters, digits and "-._~" is percent-encoded, so é, two bytes in UTF-8,
// becomes %C3%A9, and a slash cannot start a new segment. An empty id would leave no segment to
// name a note, and "." and ".." are path steps that URL handling may resolve to another address,
// so these are refused. "..a" is an ordinary name.
const IdCase kIds[] = {
    {"Uuid", "3f2c9a1e-7b4d-4e8a-9c1f-0a2b3c4d5e6f", "/api/v1/notes/3f2c9a1e-7b4d-4e8a-9c1f-0a2b3c4d5e6f"},
    {"Unreserved", "a.b~c_d-E9", "/api/v1/notes/a.b~c_d-E9"},
    {"SlashQueryFragment", "a/b?c#d", "/api/v1/notes/a%2Fb%3Fc%23d"},
    {"Percent", "%", "/api/v1/notes/%25"},
    {"NonAscii", "\xc3\xa9", "/api/v1/notes/%C3%A9"},
    {"Space", " ", "/api/v1/notes/%20"},
    {"DotsInside", "..a", "/api/v1/notes/..a"},
    {"Empty", "", nullptr},
    {"Dot", ".", nullptr},
    {"DotDot", "..", nullptr},
};

class Ids : public Client, public testing::WithParamInterface<IdCase> {};

TEST_P(Ids, GoInOneEncodedSegmentOrNotAtAll) {
  const IdCase& row = GetParam();
  const ApiClient api = client();
  auto updated = api.update_remote_note(row.id, update_to(1));
  auto deleted = api.delete_remote_note(row.id);
  const auto journal = service_.journal();
  if (row.target == nullptr) {
    // Update and delete must refuse the id in the same way.
    for (const ApiError* error : {&updated.error(), &deleted.error()}) {
      EXPECT_EQ(error->kind, ApiErrorKind::refused);
      EXPECT_EQ(error->message(), "Invalid note identifier");
    }
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(token_requests_, 0) << "no token is asked for a request that cannot go";
    return;
  }
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].target, row.target);
  EXPECT_EQ(journal[1].target, row.target);
  // Decoding the path gives back the id as it was, so the encoding loses nothing.
  EXPECT_EQ(journal[1].api_path(), std::string("/v1/notes/") + row.id);
}

INSTANTIATE_TEST_SUITE_P(Notes, Ids, testing::ValuesIn(kIds), testing_support::CaseName());

}  // namespace
}  // namespace vellumark::api
