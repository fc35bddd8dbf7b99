#include "commands/auth.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "auth/url.h"
#include "db/repository.h"

namespace vellumark::commands {
namespace {

// Where the listener for the redirect URI listens, or why the URI cannot be one: the browser must
// be able to come back to it, over plain http on this machine.
struct ListenAt {
  auth::LoopbackAddresses addresses;
  uint16_t port;
};

Result<ListenAt> listen_at(const auth::Url& redirect) {
  const std::optional<auth::LoopbackAddresses> addresses =
      redirect.host ? auth::loopback_addresses_for(*redirect.host) : std::nullopt;
  if (!addresses) return Error("OAuth redirect must use localhost or 127.0.0.1");
  if (redirect.scheme != "http") return Error("OAuth redirect URI must use http");
  const std::optional<uint16_t> port = redirect.port_or_default();
  if (!port) return Error("OAuth redirect URI must include a port");
  if (*port == 0) return Error("OAuth redirect URI must not use port 0");
  return ListenAt{*addresses, *port};
}

}  // namespace

Result<std::string> start_auth_flow(auth::PkceSlot& slot, const SignInSources& sources) {
  auto config = sources.load_config();
  if (!config.ok()) return Error(config.error().message());
  auto redirect = auth::parse_url(config->redirect_uri);
  if (!redirect.ok()) return Error("Invalid redirect URI: " + redirect.error().message());
  auto at = listen_at(*redirect);
  if (!at.ok()) return std::move(at).error();
  if (Status allowed = auth::check_authority(config->authority); !allowed.ok()) return Error(allowed.error().message());
  auto request = auth::build_authorization_url(*config, sources.random);
  if (!request.ok()) return Error(request.error().message());

  const auto serialised = slot.serialise_start();
  // The earlier attempt's listener holds the port: a user whose browser never came back must be
  // able to start again.
  slot.cancel_current();
  auto listener = auth::LoopbackListener::bind(at->port, at->addresses);
  if (!listener.ok()) {
    return Error(fmt::format("Cannot listen for OAuth callback on port {}: {}", at->port, listener.error().message()));
  }
  slot.store({std::move(request->code_verifier), redirect->serialize(), std::move(request->state),
              std::move(listener).value()});
  return nlohmann::ordered_json{{"authorization_url", request->url}}.dump();
}

Result<std::string> complete_auth_flow(auth::PkceSlot& slot, const db::Database& db, auth::AuthManager& auth,
                                       std::stop_token ending, const auth::CallbackLimits& limits) {
  std::optional<auth::TakenSession> taken = slot.take();
  if (!taken) return Error("No active authentication flow");
  auto code = taken->await(ending, limits);
  taken.reset();
  if (!code.ok()) return Error(code.error().message());
  auto identity = auth.exchange_code(code->code, code->code_verifier, db, ending);
  if (!identity.ok()) return Error(identity.error().message());
  return R"({"identity":)" + auth::write_identity(*identity) + "}";
}

Result<std::string> get_auth_state(const db::Database& db, auth::AuthManager& auth) {
  VM_TRY(auth.ensure_session_restored(db));
  return auth::write_auth_status(auth.snapshot_auth_state());
}

Result<std::string> sign_out(const db::Database& db, auth::AuthManager& auth) {
  // A stored entry that is already gone is as good as deleted: what is left is the key. One the
  // keyring will not give or delete (it is locked) fails, and everything stays as it was.
  auto stored = auth.take_up_stored_session(db);
  if (!stored.ok()) return std::move(stored).error();
  VM_TRY(auth.end_session(db));
  return std::string("null");
}

}  // namespace vellumark::commands
