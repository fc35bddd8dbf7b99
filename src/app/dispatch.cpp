#include <array>
#include <exception>
#include <memory>
#include <string_view>

#include "app/app.h"
#include "auth/auth_manager.h"
#include "auth/pkce_slot.h"
#include "commands/arguments.h"
#include "commands/auth.h"
#include "commands/notes.h"
#include "commands/records.h"
#include "commands/sync.h"
#include "commands/windows.h"
#include "db/database.h"
#include "sync/run_state.h"
#include "sync/versions.h"

namespace vellumark::app {
namespace {

// The window a note command speaks for, as it stood when the call arrived; nullopt for the commands
// that change no note.
using Arrival = std::optional<commands::CallingWindow>;

// A command's body: decodes its argument, takes its state, runs, and answers the JSON text.
using CommandBody = Result<std::string> (*)(const CommandContext& context, const platform::Call& call,
                                            const Arrival& arrival);

template <class T>
Result<std::shared_ptr<T>> take(const CommandContext& context, std::string_view key, std::string_view command) {
  return context.app.state<T>(key, command);
}

#define VM_TAKE(name, expr) \
  auto name = (expr);       \
  if (!name.ok()) return std::move(name).error()

Result<std::string> answer_null(Status status) {
  if (!status.ok()) return std::move(status).error();
  return std::string("null");
}

// The note commands below are marked in the command table as speaking for their window: the
// dispatcher hands them the window as the call arrived.
Result<std::string> get_all_notes(const CommandContext& context, const platform::Call&, const Arrival& window) {
  VM_TAKE(db, take<db::Database>(context, "db", "get_all_notes"));
  VM_TAKE(notes, commands::get_all_notes(context.runtime, **db, *window));
  return commands::write_note_responses(*notes);
}

Result<std::string> get_note(const CommandContext& context, const platform::Call& call, const Arrival& window) {
  VM_TAKE(note_id, commands::decode_argument<std::string>(call.args(), "get_note", "noteId"));
  VM_TAKE(db, take<db::Database>(context, "db", "get_note"));
  VM_TAKE(note, commands::get_note(context.runtime, **db, *window, std::move(note_id).value()));
  return note->has_value() ? commands::write_note_response(**note) : std::string("null");
}

Result<std::string> create_note(const CommandContext& context, const platform::Call& call, const Arrival& window) {
  VM_TAKE(request, commands::decode_argument<commands::CreateNoteCommand>(call.args(), "create_note", "request"));
  VM_TAKE(db, take<db::Database>(context, "db", "create_note"));
  VM_TAKE(note, commands::create_note(context.runtime, **db, *window, std::move(request).value()));
  return commands::write_note_response(*note);
}

Result<std::string> update_note(const CommandContext& context, const platform::Call& call, const Arrival& window) {
  VM_TAKE(request, commands::decode_argument<commands::UpdateNoteCommand>(call.args(), "update_note", "request"));
  VM_TAKE(db, take<db::Database>(context, "db", "update_note"));
  VM_TAKE(saved, commands::update_note(context.runtime, **db, *window, std::move(request).value()));
  return commands::write_saved_note(*saved);
}

Result<std::string> delete_note(const CommandContext& context, const platform::Call& call, const Arrival& window) {
  VM_TAKE(note_id, commands::decode_argument<std::string>(call.args(), "delete_note", "noteId"));
  VM_TAKE(db, take<db::Database>(context, "db", "delete_note"));
  return answer_null(commands::delete_note(context.runtime, **db, *window, std::move(note_id).value()));
}

Result<std::string> open_note_window(const CommandContext& context, const platform::Call& call, const Arrival&) {
  VM_TAKE(request,
          commands::decode_argument<commands::OpenNoteWindowRequest>(call.args(), "open_note_window", "request"));
  VM_TAKE(db, take<db::Database>(context, "db", "open_note_window"));
  return answer_null(commands::open_note_window(context.runtime, context.windows, **db, std::move(request).value()));
}

Result<std::string> close_note_window(const CommandContext& context, const platform::Call& call, const Arrival&) {
  VM_TAKE(note_id, commands::decode_argument<std::string>(call.args(), "close_note_window", "noteId"));
  return answer_null(commands::close_note_window(context.windows, *note_id));
}

Result<std::string> save_window_position(const CommandContext& context, const platform::Call& call, const Arrival&) {
  VM_TAKE(request,
          commands::decode_argument<commands::WindowPositionUpdate>(call.args(), "save_window_position", "request"));
  VM_TAKE(db, take<db::Database>(context, "db", "save_window_position"));
  return answer_null(commands::save_window_position(context.runtime, **db, std::move(request).value()));
}

// The sign-in commands wait for the keyring, the store and the token endpoint, and a completion for
// the browser, as long as the user takes: on the blocking pool, where a body runs, that holds up no
// other command. The runtime's stop token ends a completion's wait when the program ends.
Result<std::string> start_auth_flow(const CommandContext& context, const platform::Call&, const Arrival&) {
  VM_TAKE(pkce, take<auth::PkceSlot>(context, "pkceState", "start_auth_flow"));
  return commands::start_auth_flow(**pkce);
}

Result<std::string> complete_auth_flow(const CommandContext& context, const platform::Call&, const Arrival&) {
  VM_TAKE(pkce, take<auth::PkceSlot>(context, "pkceState", "complete_auth_flow"));
  VM_TAKE(db, take<db::Database>(context, "db", "complete_auth_flow"));
  VM_TAKE(auth, take<auth::AuthManager>(context, "authManager", "complete_auth_flow"));
  return commands::complete_auth_flow(**pkce, **db, **auth, context.runtime.stop_token());
}

using SignedInStateCommand = Result<std::string> (*)(const db::Database& db, auth::AuthManager& auth);

template <const char* kName, SignedInStateCommand kCommand>
Result<std::string> signed_in_state_command(const CommandContext& context, const platform::Call&, const Arrival&) {
  VM_TAKE(db, take<db::Database>(context, "db", kName));
  VM_TAKE(auth, take<auth::AuthManager>(context, "authManager", kName));
  return kCommand(**db, **auth);
}

constexpr char kGetAuthState[] = "get_auth_state";
constexpr char kSignOut[] = "sign_out";
constexpr char kGetSyncState[] = "get_sync_state";

// A sync waits for the network for up to its deadline; the runtime's stop token ends it at its
// next request when the program ends.
Result<std::string> trigger_sync(const CommandContext& context, const platform::Call&, const Arrival&) {
  VM_TAKE(db, take<db::Database>(context, "db", "trigger_sync"));
  VM_TAKE(auth, take<auth::AuthManager>(context, "authManager", "trigger_sync"));
  VM_TAKE(run_state, take<sync::SyncRunState>(context, "syncState", "trigger_sync"));
  commands::SyncCommandSettings settings;
  settings.ending = context.runtime.stop_token();
  return commands::trigger_sync(**db, *auth, **run_state, settings);
}

#undef VM_TAKE

struct Command {
  std::string_view name;
  CommandBody body;
  // Whether the command reads or changes notes as its window showed them: it is handed the window
  // as the call arrived.
  bool speaks_for_window = false;
};

constexpr std::array<Command, 14> kCommands = {{
    {"get_all_notes", get_all_notes, true},
    {"get_note", get_note, true},
    {"create_note", create_note, true},
    {"update_note", update_note, true},
    {"delete_note", delete_note, true},
    {"open_note_window", open_note_window},
    {"close_note_window", close_note_window},
    {"save_window_position", save_window_position},
    {"start_auth_flow", start_auth_flow},
    {"complete_auth_flow", complete_auth_flow},
    {"get_auth_state", signed_in_state_command<kGetAuthState, commands::get_auth_state>},
    {"sign_out", signed_in_state_command<kSignOut, commands::sign_out>},
    {"get_sync_state", signed_in_state_command<kGetSyncState, commands::get_sync_state>},
    {"trigger_sync", trigger_sync},
}};

// The names are 8 to 20 bytes long; anything else needs no comparison.
constexpr size_t kShortestName = 8;
constexpr size_t kLongestName = 20;

const Command* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Runs the body and answers the call. Nothing escapes: a stray exception rejects the call with its
// text instead of leaving the page waiting.
void run_command(const CommandContext& context, CommandBody body, platform::Call& call,
                 const Arrival& arrival) noexcept {
  try {
    Result<std::string> answer = body(context, call, arrival);
    if (answer.ok()) {
      call.resolve(std::move(answer).value());
    } else {
      call.reject(answer.error().message());
    }
  } catch (...) {
    call.reject(runtime::join_error(std::current_exception()).message());
  }
}

}  // namespace

bool dispatch_command(const CommandContext& context, platform::Call& call) {
  const Command* command = find_command(call.name());
  if (command == nullptr) return false;
  auto task_call = std::make_shared<platform::Call>(std::move(call));
  // Calls arrive here in the order the page sent them; later ones may run first on the pool, so the
  // window is taken now.
  auto arrival = std::make_shared<Arrival>();
  if (command->speaks_for_window) {
    auto views = context.app.state<sync::versions::WindowViews>("windowViews", command->name);
    if (!views.ok()) {
      task_call->reject(views.error().message());
      return true;
    }
    arrival->emplace(commands::CallingWindow::arriving(**views, task_call->window_label()));
  }
  // On the blocking pool: a body waits for the store, the main thread and later the network, and
  // a waiting body must hold up no other command.
  context.runtime.spawn_blocking([context, body = command->body, task_call, arrival] {
    run_command(context, body, *task_call, *arrival);
  });
  return true;
}

}  // namespace vellumark::app
