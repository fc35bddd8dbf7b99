// The sync's two network steps against their floors, over loopback to the fake notes service, with
// a store on disk:
//   push_creates: 5,000 queued creates (a third checklists of 5 items) drained by the push step,
//     ten entries per call;
//   pull_into_empty: the service's 5,000 notes pulled into an empty store;
//   pull_all_current: the same pull when the store already holds every note at its version.
// Each floor sends the same requests with the same bodies through bare libcurl (in push_creates one
// handle per ten requests, as one push call sends them) and, where the sync writes, writes the same
// rows with bare SQLite statements prepared once, in the same transactions. The "curl" floors are
// the requests alone. Each case runs once per repetition on a fresh store and a fresh service.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "db/database.h"
#include "db/repository.h"
#include "fakes/notes_service.h"
#include "http/http.h"
#include "support/median_reporter.h"
#include "support/sample_store.h"
#include "sync/engine.h"

namespace vellumark::bench {
namespace {

constexpr int kSyncNotes = 5'000;
constexpr int kSyncItems = 5;
constexpr int kPerPushCall = 10;
constexpr const char* kTime = "2026-01-01T00:00:00+00:00";

// Note `n`: every third one a checklist of kSyncItems items, the others text.
api::ApiNote service_note(int n) {
  api::ApiNote note;
  note.id = "00000000-0000-4000-8000-" + padded(n) + "000000";
  note.note_type = n % 3 == 0 ? "checklist" : "text";
  note.title = "Note " + std::to_string(n);
  note.content = note.note_type == "text" ? "Some thoughts about item " + std::to_string(n) + ", written down." : "";
  note.color = "sand";
  note.version = 1;
  note.created_at = kTime;
  note.updated_at = kTime;
  if (note.note_type == "checklist") {
    for (int i = 0; i < kSyncItems; ++i) {
      note.checklist_items.push_back({note.id + "-item-" + std::to_string(i), "Step " + std::to_string(i), i == 0, i});
    }
  }
  return note;
}

std::vector<api::ApiNote> service_notes() {
  std::vector<api::ApiNote> notes;
  for (int n = 0; n < kSyncNotes; ++n) notes.push_back(service_note(n));
  return notes;
}

std::string create_payload(const api::ApiNote& note) {
  api::ApiCreateNoteRequest body{note.id, note.note_type, note.title, note.content, note.color, std::nullopt};
  if (note.note_type == "checklist") body.checklist_items = note.checklist_items;
  std::string payload;
  if (!api::write_api_create_note_request(body, payload).ok()) std::abort();
  return payload;
}

// A fresh notes.db in a scratch folder, removed with the object.
class ScratchStore {
 public:
  ScratchStore() : dir_(scratch_folder("sync-" + std::to_string(++count_))) {
    std::filesystem::remove_all(dir_);
    auto opened = db::open_database(dir_ / "notes.db");
    if (!opened.ok()) std::abort();
    db_.emplace(std::move(opened).value());
  }
  ~ScratchStore() {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;

  const db::Database& db() const { return *db_; }

 private:
  static inline int count_ = 0;
  std::filesystem::path dir_;
  std::optional<db::Database> db_;
};

// The notes as the page created them while offline: "pending", each with its queued create, the
// oldest first.
void queue_creates(const db::Database& db, const std::vector<api::ApiNote>& notes) {
  Status written = db.transaction(db::TransactionBehavior::immediate, [&](db::Connection& c) -> Status {
    int n = 0;
    for (const api::ApiNote& server : notes) {
      db::Note note{server.id,      server.note_type, server.title, server.content, server.color, false, false,
                    std::nullopt,   1,                "pending",    kTime,          kTime,        {}};
      VM_TRY(db::upsert_note(c, note));
      std::vector<db::ChecklistItem> items;
      for (const api::ApiChecklistItem& item : server.checklist_items) {
        items.push_back({item.id, server.id, item.text, item.completed, item.position});
      }
      if (!items.empty()) VM_TRY(db::replace_checklist_items(c, server.id, items));
      const std::string queued = "2026-01-01T00:00:00." + padded(n++) + "+00:00";
      VM_TRY(
          db::enqueue_mutation(c, db::PendingMutation{"entry-" + server.id, server.id, "create", create_payload(server),
                                                      1, 0, std::nullopt, queued, queued, std::nullopt}));
    }
    return ok_status();
  });
  if (!written.ok()) std::abort();
}

// Runs `work` once per iteration, timing it alone; `prepare` builds what it needs, untimed.
template <class Prepared>
void timed(benchmark::State& state, const std::function<Prepared()>& prepare,
           const std::function<bool(Prepared&)>& work) {
  for (auto _ : state) {
    Prepared prepared = prepare();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = work(prepared);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("the run failed");
  }
}

// The engine a sync command builds, signed in with the fake's token.
sync::SyncEngine engine_for(const db::Database& db, const fakes::NotesService& service) {
  auto client = api::create_api_client(service.base_url(),
                                       [token = service.token()](std::stop_token) -> Result<std::string> { return token; });
  if (!client.ok()) std::abort();
  return sync::create_sync_engine(db, std::make_shared<const api::ApiClient>(std::move(client).value()));
}

// --- the floors ----------------------------------------------------------------------------------

size_t append_cb(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One libcurl handle with the headers every request of the sync carries.
class BareCurl {
 public:
  explicit BareCurl(const fakes::NotesService& service) : handle_(curl_easy_init()), base_(service.base_url()) {
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + service.token()).c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, append_cb);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  }
  ~BareCurl() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(handle_);
  }
  BareCurl(const BareCurl&) = delete;
  BareCurl& operator=(const BareCurl&) = delete;

  // The answer's body, or nullopt when the status is not `expected`.
  std::optional<std::string> send(const char* method, const std::string& path, const std::string* json, long expected) {
    body_.clear();
    const std::string url = base_ + path;
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method);
    if (json != nullptr) {
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, json->data());
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json->size()));
    } else {
      curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    }
    long status = 0;
    if (curl_easy_perform(handle_) != CURLE_OK) return std::nullopt;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    if (status != expected) return std::nullopt;
    return body_;
  }

 private:
  CURL* handle_;
  curl_slist* headers_ = nullptr;
  std::string base_;
  std::string body_;
};

// The rows the sync writes for a note the service acknowledged, through statements prepared once.
class BareWriter {
 public:
  explicit BareWriter(const db::Database& db) : db_(db) {
    db_.locked([&](db::Connection& c) {
      prepare(c, &dequeue_, "DELETE FROM pending_mutations WHERE id = ?1");
      prepare(c, &note_,
              "INSERT INTO notes (id, type, title, content, color, pinned, archived, deleted_at, version, "
              "sync_state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, NULL, ?6, 'synced', ?7, ?8) "
              "ON CONFLICT(id) DO UPDATE SET type = excluded.type, title = excluded.title, "
              "content = excluded.content, color = excluded.color, pinned = excluded.pinned, "
              "archived = excluded.archived, deleted_at = excluded.deleted_at, version = excluded.version, "
              "sync_state = excluded.sync_state, updated_at = excluded.updated_at");
      prepare(c, &clear_items_, "DELETE FROM checklist_items WHERE note_id = ?1");
      prepare(c, &item_, "INSERT INTO checklist_items (id, note_id, text, completed, position) VALUES (?1, ?2, ?3, ?4, ?5)");
      prepare(c, &version_,
              "INSERT INTO sync_versions (note_id, server_version, pushed_version) VALUES (?1, ?2, ?3) "
              "ON CONFLICT(note_id) DO UPDATE SET server_version = excluded.server_version, "
              "pushed_version = excluded.pushed_version");
    });
  }
  ~BareWriter() {
    for (sqlite3_stmt* statement : {dequeue_, note_, clear_items_, item_, version_}) sqlite3_finalize(statement);
  }
  BareWriter(const BareWriter&) = delete;
  BareWriter& operator=(const BareWriter&) = delete;

  // One transaction: the entry removed (when given), the note and its items as the service holds
  // them, and its version record.
  bool write(const api::ApiNote& note, const std::string* entry_id, std::optional<int> pushed_version) {
    return db_.locked([&](db::Connection& c) {
      bool ok = sqlite3_exec(c.handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
      if (entry_id != nullptr) {
        bind(dequeue_, 1, *entry_id);
        ok = ok && run(dequeue_);
      }
      bind(note_, 1, note.id);
      bind(note_, 2, note.note_type);
      bind(note_, 3, note.title);
      bind(note_, 4, note.content);
      bind(note_, 5, note.color);
      sqlite3_bind_int(note_, 6, note.version);
      bind(note_, 7, note.created_at);
      bind(note_, 8, note.updated_at);
      ok = ok && run(note_);
      bind(clear_items_, 1, note.id);
      ok = ok && run(clear_items_);
      for (const api::ApiChecklistItem& item : note.checklist_items) {
        bind(item_, 1, item.id);
        bind(item_, 2, note.id);
        bind(item_, 3, item.text);
        sqlite3_bind_int(item_, 4, item.completed ? 1 : 0);
        sqlite3_bind_int(item_, 5, item.position);
        ok = ok && run(item_);
      }
      bind(version_, 1, note.id);
      sqlite3_bind_int(version_, 2, note.version);
      if (pushed_version) {
        sqlite3_bind_int(version_, 3, *pushed_version);
      } else {
        sqlite3_bind_null(version_, 3);
      }
      ok = ok && run(version_);
      return sqlite3_exec(c.handle(), ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
    });
  }

 private:
  static void prepare(db::Connection& c, sqlite3_stmt** statement, const char* sql) {
    if (sqlite3_prepare_v2(c.handle(), sql, -1, statement, nullptr) != SQLITE_OK) std::abort();
  }
  static void bind(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  static bool run(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    return rc == SQLITE_DONE;
  }

  const db::Database& db_;
  sqlite3_stmt* dequeue_ = nullptr;
  sqlite3_stmt* note_ = nullptr;
  sqlite3_stmt* clear_items_ = nullptr;
  sqlite3_stmt* item_ = nullptr;
  sqlite3_stmt* version_ = nullptr;
};

struct PushRun {
  std::unique_ptr<fakes::NotesService> service;
  std::unique_ptr<ScratchStore> store;
  std::vector<api::ApiNote> notes;
  std::vector<std::string> payloads;
};

PushRun prepare_push() {
  PushRun run{std::make_unique<fakes::NotesService>(), std::make_unique<ScratchStore>(), service_notes(), {}};
  queue_creates(run.store->db(), run.notes);
  for (const api::ApiNote& note : run.notes) run.payloads.push_back(create_payload(note));
  return run;
}

// The same POSTs, `per_handle` per handle, each answer followed by the rows it brings when `write`.
bool bare_push(PushRun& run, bool write, int per_handle = kPerPushCall) {
  std::optional<BareWriter> writer;
  if (write) writer.emplace(run.store->db());
  for (int first = 0; first < kSyncNotes; first += per_handle) {
    BareCurl curl(*run.service);
    for (int n = first; n < first + per_handle; ++n) {
      if (!curl.send("POST", "/v1/notes", &run.payloads[static_cast<size_t>(n)], 201)) return false;
      if (!write) continue;
      const std::string entry = "entry-" + run.notes[static_cast<size_t>(n)].id;
      if (!writer->write(run.notes[static_cast<size_t>(n)], &entry, 1)) return false;
    }
  }
  return true;
}

void push_creates(benchmark::State& state) {
  timed<PushRun>(state, prepare_push, [](PushRun& run) {
    const sync::SyncEngine engine = engine_for(run.store->db(), *run.service);
    for (int call = 0; call < kSyncNotes / kPerPushCall; ++call) {
      auto pushed = sync::push_mutations(engine, std::nullopt, {});
      if (!pushed.ok() || pushed->pushed != kPerPushCall) return false;
    }
    return true;
  });
}
BENCHMARK(push_creates)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void push_creates_floor(benchmark::State& state) {
  timed<PushRun>(state, prepare_push, [](PushRun& run) { return bare_push(run, true); });
}
BENCHMARK(push_creates_floor)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void push_creates_curl(benchmark::State& state) {
  timed<PushRun>(state, prepare_push, [](PushRun& run) { return bare_push(run, false); });
}
BENCHMARK(push_creates_curl)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The requests alone with a connection each, as the program's client sends them: what reusing
// connections saves.
void push_creates_curl_one_per_handle(benchmark::State& state) {
  timed<PushRun>(state, prepare_push, [](PushRun& run) { return bare_push(run, false, 1); });
}
BENCHMARK(push_creates_curl_one_per_handle)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

struct PullRun {
  std::unique_ptr<fakes::NotesService> service;
  std::unique_ptr<ScratchStore> store;
  std::vector<api::ApiNote> notes;
};

PullRun prepare_pull() {
  PullRun run{std::make_unique<fakes::NotesService>(), std::make_unique<ScratchStore>(), service_notes()};
  for (const api::ApiNote& note : run.notes) run.service->seed(note);
  return run;
}

// The GET, and when `write` the rows of every note it lists, one transaction per note.
bool bare_pull(PullRun& run, bool write) {
  BareCurl curl(*run.service);
  std::optional<std::string> body = curl.send("GET", "/v1/notes", nullptr, 200);
  if (!body || body->empty()) return false;
  if (!write) return true;
  BareWriter writer(run.store->db());
  for (const api::ApiNote& note : run.notes) {
    if (!writer.write(note, nullptr, std::nullopt)) return false;
  }
  return true;
}

void pull_into_empty(benchmark::State& state) {
  timed<PullRun>(state, prepare_pull, [](PullRun& run) {
    auto pulled = sync::pull_from_server(engine_for(run.store->db(), *run.service), {});
    return pulled.ok() && pulled->count == kSyncNotes;
  });
}
BENCHMARK(pull_into_empty)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The store already holds every note at the service's version.
PullRun prepare_current_pull() {
  PullRun run = prepare_pull();
  if (!sync::pull_from_server(engine_for(run.store->db(), *run.service), {}).ok()) std::abort();
  return run;
}

void pull_all_current(benchmark::State& state) {
  timed<PullRun>(state, prepare_current_pull, [](PullRun& run) {
    auto pulled = sync::pull_from_server(engine_for(run.store->db(), *run.service), {});
    return pulled.ok() && pulled->count == kSyncNotes;
  });
}
BENCHMARK(pull_all_current)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void pull_floor(benchmark::State& state) {
  timed<PullRun>(state, prepare_pull, [](PullRun& run) { return bare_pull(run, true); });
}
BENCHMARK(pull_floor)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void pull_curl(benchmark::State& state) {
  timed<PullRun>(state, prepare_pull, [](PullRun& run) { return bare_pull(run, false); });
}
BENCHMARK(pull_curl)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vellumark::bench

int main(int argc, char** argv) {
  vellumark::bench::steady_allocator();
  if (!vellumark::http::global_init().ok()) return 1;
  benchmark::Initialize(&argc, argv);
  vellumark::bench::MedianReporter reporter({
      {"push_creates", "push_creates_floor", "", "ms"},
      {"push_creates", "push_creates_curl", "", "ms"},
      {"push_creates_curl_one_per_handle", "push_creates_curl", "", "ms"},
      {"pull_into_empty", "pull_floor", "", "ms"},
      {"pull_into_empty", "pull_curl", "", "ms"},
      {"pull_all_current", "pull_curl", "", "ms"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
