// Signing in through the library's settings card, in the running program, against a real OAuth 2.0
// / OpenID Connect server (tests/oauth-server) and the real keyring, with a stand-in for the system
// browser that follows the authorization page's redirect back to the program.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_manager.h"
#include "auth/id_token.h"
#include "auth/keyring_store.h"
#include "auth/loopback.h"
#include "http/http.h"
#include "page_actions.h"
#include "program.h"

namespace vellumark {
namespace {

using nlohmann::json;
using page_actions::click;
using page_actions::snapshot;
using platform::Window;
using program_test::Program;
using program_test::query;
using program_test::wait_for;

constexpr const char* kTenant = "e2e-tenant";

// The OAuth server for one test, in a process of its own, ended by its PID.
class OAuthServer {
 public:
  // `mode`: "ok", "refuse" (the user declines) or "token-error" (the token endpoint answers 400).
  OAuthServer(const std::string& oid, const std::string& mode) {
    std::vector<std::string> arguments = {"node", VELLUMARK_OAUTH_SERVER, "--oid", oid, "--mode", mode};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int output = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                  nullptr, &pid_, &input_, &output, nullptr, &error)) {
      ADD_FAILURE() << "cannot start the OAuth server: " << error->message;
      g_clear_error(&error);
      return;
    }
    // Its first line says where it listens.
    FILE* stream = fdopen(output, "r");
    char line[256] = {};
    if (fgets(line, sizeof line, stream) == nullptr) {
      ADD_FAILURE() << "the OAuth server ended before it listened";
    } else {
      port_ = json::parse(line).at("port").get<int>();
    }
    fclose(stream);
  }
  ~OAuthServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
    close(input_);
  }
  OAuthServer(const OAuthServer&) = delete;
  OAuthServer& operator=(const OAuthServer&) = delete;

  std::string authority() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tenant"; }

 private:
  GPid pid_ = 0;
  int input_ = -1;
  int port_ = 0;
};

// The system browser as far as a sign-in needs it: on a thread of its own, it opens the URL,
// follows the redirects back to the program and keeps the last page. Opening can be held until
// the test lets it go, or skipped, as when no browser comes up.
class Browser {
 public:
  ~Browser() {
    go();
    for (std::thread& visit : visits_) visit.join();
  }

  platform::UrlLauncher launcher() {
    return [this](const std::string& url) -> Status {
      std::lock_guard lock(mutex_);
      const bool skip = skip_next_;
      skip_next_ = false;
      ++opened_;
      if (!skip) visits_.emplace_back([this, url] { visit(url); });
      return ok_status();
    };
  }

  // The program under test opens its URLs in this browser.
  program_test::RunOptions options() {
    program_test::RunOptions with;
    with.url_launcher = launcher();
    return with;
  }

  // The next URL is taken but never opened.
  void skip_next() {
    std::lock_guard lock(mutex_);
    skip_next_ = true;
  }
  // Visits wait until go().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void go() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

  int opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // The body of the last page a visit ended on.
  std::string page() {
    std::lock_guard lock(mutex_);
    return page_;
  }

 private:
  void visit(std::string url) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !held_; });
    }
    std::string body;
    for (int hop = 0; hop < 5; ++hop) {
      http::Request request;
      request.url = url;
      request.total_timeout = std::chrono::seconds(30);
      Result<http::Response> response = http::send(request);
      if (!response.ok()) {
        body = "failed: " + response.error().message();
        break;
      }
      body = response->body;
      std::optional<std::string_view> location = response->header("Location");
      if (response->status / 100 != 3 || !location) break;
      url = std::string(*location);
    }
    std::lock_guard lock(mutex_);
    page_ = body;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;       // GUARDED_BY(mutex_)
  bool skip_next_ = false;  // GUARDED_BY(mutex_)
  int opened_ = 0;          // GUARDED_BY(mutex_)
  std::string page_;        // GUARDED_BY(mutex_)
  std::vector<std::thread> visits_;
};

uint16_t free_port() {
  Result<auth::LoopbackListener> listener = auth::LoopbackListener::bind(0);
  EXPECT_TRUE(listener.ok());
  return listener.ok() ? listener->port() : 0;
}

// The sign-in settings of the program under test: the OAuth server's authority and a redirect to a
// free port, set before each start of the program; the notes service at a free port too, so the
// sync that follows a sign-in fails at once and never leaves this machine.
class SignIn : public ::testing::Test {
 protected:
  void TearDown() override {
    (void)auth::secret_service_backend()->remove(auth::kKeyringService, key());
    unsetenv("VITE_ENTRA_AUTHORITY");
    unsetenv("VITE_OAUTH_REDIRECT_URI");
    unsetenv("VITE_NOTES_API_BASE_URL");
  }

  // The user of this test: unique on the shared keyring, as every test runs in a process of its own.
  std::string oid() const { return "ada-" + std::to_string(getpid()); }
  std::string key() const { return std::string(kTenant) + ":" + oid(); }

  void point_at(const OAuthServer& server) {
    setenv("VITE_ENTRA_AUTHORITY", server.authority().c_str(), 1);
    setenv("VITE_OAUTH_REDIRECT_URI", ("http://127.0.0.1:" + std::to_string(free_port()) + "/auth/callback").c_str(),
           1);
    setenv("VITE_NOTES_API_BASE_URL", ("http://127.0.0.1:" + std::to_string(free_port()) + "/api").c_str(), 1);
  }

  std::optional<auth::AuthTokens> stored_tokens() {
    Result<std::optional<auth::AuthTokens>> found =
        auth::KeyringStore(std::string(auth::kKeyringService)).find_tokens(key());
    EXPECT_TRUE(found.ok());
    return found.ok() ? *found : std::nullopt;
  }
  static json identity_key(Program& program) {
    return query(program.database(), "SELECT value FROM sync_metadata WHERE key = 'auth_identity_key'");
  }
};

// The library with its settings overlay open; nullptr when it does not come.
Window* open_settings(Program& program) {
  Window* library = program.window("main");
  if (library == nullptr || !program.settled("main")) return nullptr;
  if (!click(*library, ".topbar .profile-button")) return nullptr;
  if (!wait_for(*library, "document.querySelector('.settings-modal')", "the settings overlay")) return nullptr;
  return library;
}

std::string text_of(Window& window, const std::string& selector) {
  json text = program_test::page(window, "return document.querySelector(selector)?.textContent ?? null;",
                                 {{"selector", selector}});
  return text.is_string() ? text.get<std::string>() : "";
}

TEST_F(SignIn, ThroughTheCardAndAgainAfterARestart) {
  OAuthServer server(oid(), "ok");
  point_at(server);
  Browser browser;
  browser.hold();
  Result<int> first = program_test::run(
      [&](Program& program) {
        Window* library = open_settings(program);
        ASSERT_NE(library, nullptr);
        ASSERT_TRUE(click(*library, ".auth-card .primary-button"));
        EXPECT_TRUE(wait_for(*library,
                             "document.querySelector('.auth-card .primary-button')?.textContent === "
                             "'Waiting for Microsoft…' && document.querySelector('.auth-card .instructions')",
                             "the card waiting for the browser"));
        browser.go();
        ASSERT_TRUE(wait_for(*library, "document.querySelector('.settings-modal .auth-info')", "the account block"));
        EXPECT_EQ(text_of(*library, ".auth-info strong"), oid() + "@example.com");
        EXPECT_EQ(text_of(*library, ".auth-info .auth-details"), key());
        EXPECT_NE(browser.page().find("Vellumark is connected."), std::string::npos) << browser.page();

        // The server checked the verifier against the challenge before it issued these.
        const std::optional<auth::AuthTokens> tokens = stored_tokens();
        ASSERT_TRUE(tokens.has_value());
        EXPECT_FALSE(tokens->access_token.empty());
        EXPECT_FALSE(tokens->refresh_token.empty());
        EXPECT_EQ(auth::decode_id_token(tokens->id_token)->oid, oid());
        EXPECT_EQ(identity_key(program), (json{{{"value", key()}}}));

        // The sync that follows a sign-in finds no service; its failure shows as the status.
        ASSERT_TRUE(platform::harness::wait_until([&] { return program.commands().idle(); }, "the sign-in's sync"));
        snapshot(*library, "e2e-signed-in");
      },
      browser.options());
  ASSERT_TRUE(first.ok()) << first.error().message();

  Result<int> second = program_test::run([&](Program& program) {
    Window* library = open_settings(program);
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(wait_for(*library, "document.querySelector('.settings-modal .auth-info')", "the account block"))
        << "still signed in after the restart";
    // Taken up from the stored key alone, the identity has no e-mail address.
    EXPECT_EQ(text_of(*library, ".auth-info strong"), "Signed in");
    EXPECT_EQ(text_of(*library, ".auth-info .auth-details"), key());

    ASSERT_TRUE(click(*library, ".account-actions .secondary-button"));
    ASSERT_TRUE(wait_for(*library, "document.querySelector('.settings-modal .auth-card')", "the sign-in card"));
    EXPECT_EQ(stored_tokens(), std::nullopt);
    EXPECT_EQ(identity_key(program), json::array());
  });
  ASSERT_TRUE(second.ok()) << second.error().message();
}

struct FailureCase {
  const char* name;
  const char* mode;
  const char* text;
  const char* browser_page;
};

TEST_F(SignIn, FailuresShowTheirTextAndStoreNothing) {
  const FailureCase kCases[] = {
      {"Refused", "refuse", "Microsoft sign-in failed: access_denied", "Vellumark could not sign in."},
      {"TokenEndpointRefuses", "token-error",
       R"(Token request failed: {"error":"invalid_grant","error_description":"The code has expired."})",
       "Vellumark is connected."},
  };
  for (const FailureCase& row : kCases) {
    SCOPED_TRACE(row.name);
    OAuthServer server(oid(), row.mode);
    point_at(server);
    Browser browser;
    Result<int> status = program_test::run(
        [&](Program& program) {
          Window* library = open_settings(program);
          ASSERT_NE(library, nullptr);
          ASSERT_TRUE(click(*library, ".auth-card .primary-button"));
          ASSERT_TRUE(wait_for(*library, "document.querySelector('.auth-card .error-message')", "the failure"));
          EXPECT_EQ(text_of(*library, ".auth-card .error-message"), row.text);
          EXPECT_NE(browser.page().find(row.browser_page), std::string::npos) << browser.page();
          EXPECT_EQ(stored_tokens(), std::nullopt);
          EXPECT_EQ(identity_key(program), json::array());
        },
        browser.options());
    ASSERT_TRUE(status.ok()) << status.error().message();
  }
}

// The browser never came up: the user closes the overlay, opens it again and starts over.
TEST_F(SignIn, AbandonedSignInCanStartAgain) {
  OAuthServer server(oid(), "ok");
  point_at(server);
  Browser browser;
  browser.skip_next();
  Result<int> status = program_test::run(
      [&](Program& program) {
        Window* library = open_settings(program);
        ASSERT_NE(library, nullptr);
        ASSERT_TRUE(click(*library, ".auth-card .primary-button"));
        ASSERT_TRUE(wait_for(*library, "document.querySelector('.auth-card .instructions')", "the card waiting"));
        ASSERT_TRUE(platform::harness::wait_until([&] { return browser.opened() == 1; }, "the first URL"));

        ASSERT_TRUE(click(*library, ".settings-modal .close-button"));
        ASSERT_TRUE(click(*library, ".topbar .profile-button"));
        ASSERT_TRUE(click(*library, ".auth-card .primary-button"));
        ASSERT_TRUE(wait_for(*library, "document.querySelector('.settings-modal .auth-info')", "the account block"));
        EXPECT_EQ(text_of(*library, ".auth-info .auth-details"), key());
        EXPECT_TRUE(stored_tokens().has_value());
        // The abandoned wait was answered too (cancelled by the new start), so nothing is left waiting.
        ASSERT_TRUE(platform::harness::wait_until(
            [&] { return program.commands().answered_count("main", "complete_auth_flow") == 2; },
            "both completions to be answered"));
      },
      browser.options());
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// The user closes the library while the sign-in waits for a browser that never came: the program
// ends, and the wait with it.
TEST_F(SignIn, ClosingTheLastWindowEndsAWaitingSignIn) {
  OAuthServer server(oid(), "ok");
  point_at(server);
  Browser browser;
  browser.skip_next();
  program_test::RunOptions options = browser.options();
  options.await_commands = false;
  Result<int> status = program_test::run(
      [&](Program& program) {
        Window* library = open_settings(program);
        ASSERT_NE(library, nullptr);
        ASSERT_TRUE(click(*library, ".auth-card .primary-button"));
        ASSERT_TRUE(platform::harness::wait_until(
            [&] { return program.commands().sent("main", "complete_auth_flow") == 1; }, "the wait for the browser"));
        library->close();
        ASSERT_TRUE(program.window_gone("main"));
      },
      options);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0);
  const std::string redirect = std::getenv("VITE_OAUTH_REDIRECT_URI");
  const auto port = static_cast<uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
  EXPECT_TRUE(auth::LoopbackListener::bind(port).ok()) << "the wait closed its listener";
}

}  // namespace
}  // namespace vellumark
