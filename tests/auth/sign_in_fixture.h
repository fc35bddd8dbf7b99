// What the sign-in tests share: a note store on a real file, the real keyring (with accounts of
// the test's own, removed at the end), a fake token endpoint and a clock the test sets.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/auth_manager.h"
#include "db/db_fixture.h"
#include "db/repository.h"
#include "fakes/token_endpoint.h"

namespace vellumark::auth {

class SignInTest : public db::DbTest {
 protected:
  static constexpr int64_t kNow = 1'700'000'000;

  void TearDown() override {
    for (const std::string& key : keys_) (void)secret_service_backend()->remove(kKeyringService, key);
  }

  // The tenant of this test process; object ids are per test and name.
  std::string tid() const { return "tid-" + std::to_string(getpid()); }
  std::string oid(const std::string& name) const {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + name;
  }
  // The identity key of `name`, noted for removal from the keyring at the end.
  std::string key(const std::string& name) {
    std::string made = tid() + ":" + oid(name);
    remove_at_end(made);
    return made;
  }
  void remove_at_end(std::string key_text) { keys_.push_back(std::move(key_text)); }
  nlohmann::json claims(const std::string& name, nlohmann::json extra = nlohmann::json::object()) const {
    extra["tid"] = tid();
    extra["oid"] = oid(name);
    return extra;
  }

  AuthConfig config() const {
    return {"client-id",
            endpoint_.authority(),
            "http://localhost:8765/auth/callback",
            {"openid", "profile", "email", "offline_access", "api://notes/Notes.ReadWrite"}};
  }
  std::shared_ptr<AuthManager> manager(AuthConfig with, std::shared_ptr<CredentialBackend> backend = nullptr) {
    return std::make_shared<AuthManager>(
        std::move(with),
        KeyringStore(std::string(kKeyringService), backend ? std::move(backend) : secret_service_backend()),
        [this] { return now_; }, endpoint_settings_);
  }
  std::shared_ptr<AuthManager> manager() { return manager(config()); }

  // What the keyring holds for `key`, nullopt when nothing.
  std::optional<AuthTokens> stored(const std::string& key_text) {
    Result<std::optional<AuthTokens>> found = KeyringStore(std::string(kKeyringService)).find_tokens(key_text);
    EXPECT_TRUE(found.ok());
    return found.ok() ? *found : std::nullopt;
  }
  void store(const std::string& key_text, const AuthTokens& tokens) {
    ASSERT_TRUE(KeyringStore(std::string(kKeyringService)).store_tokens(key_text, tokens).ok());
  }
  std::optional<std::string> identity_key() {
    Result<std::optional<std::string>> value = db::get_metadata(db(), kIdentityKeyName);
    EXPECT_TRUE(value.ok());
    return value.ok() ? *value : std::nullopt;
  }

  fakes::TokenEndpoint endpoint_;
  int64_t now_ = kNow;
  TokenEndpointSettings endpoint_settings_{std::chrono::seconds(10), std::chrono::seconds(30)};

 private:
  std::vector<std::string> keys_;
};

}  // namespace vellumark::auth
