// A fake of the identity platform's token endpoint on 127.0.0.1: records every request and answers
// what the test set, optionally holding the answer back until the test lets it go.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/pkce.h"
#include "support/local_server.h"

namespace vellumark::fakes {

// An ID token whose payload is `claims`; header and signature are placeholders.
inline std::string id_token(const nlohmann::json& claims) {
  const std::string payload = claims.dump();
  return "eyJhbGciOiJub25lIn0." +
         auth::base64url_encode(std::span(reinterpret_cast<const unsigned char*>(payload.data()), payload.size())) +
         ".c2ln";
}

class TokenEndpoint {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  struct Seen {
    std::string content_type;
    std::string body;
  };

  TokenEndpoint() {
    server_->server().Post("/tenant/oauth2/v2.0/token",
                           [this](const httplib::Request& request, httplib::Response& response) {
                             Answer answer;
                             {
                               std::unique_lock lock(mutex_);
                               seen_.push_back({request.get_header_value("Content-Type"), request.body});
                               changed_.notify_all();
                               changed_.wait(lock, [this] { return !held_; });
                               answer = answer_;
                             }
                             response.status = answer.status;
                             response.set_content(answer.body, answer.content_type);
                           });
    server_->start();
  }
  ~TokenEndpoint() {
    release();
    server_.reset();  // its handler uses the members below
  }

  // "http://127.0.0.1:{port}/tenant": the token URL is this followed by "/oauth2/v2.0/token".
  std::string authority() const { return server_->url("/tenant"); }
  int port() const { return server_->port(); }

  void answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // A successful answer for the user tid:oid.
  static Answer tokens(const std::string& access, const std::string& refresh, const nlohmann::json& claims,
                       int64_t expires_in = 3600) {
    nlohmann::ordered_json body = {
        {"token_type", "Bearer"}, {"access_token", access}, {"refresh_token", refresh}, {"expires_in", expires_in}};
    if (!claims.is_null()) body["id_token"] = id_token(claims);
    return {200, body.dump(), "application/json; charset=utf-8"};
  }

  // Answers wait until release().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until `count` requests have arrived.
  void await_requests(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return seen_.size() >= count; });
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::unique_ptr<testing_support::LocalServer> server_ = std::make_unique<testing_support::LocalServer>();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Answer answer_;           // GUARDED_BY(mutex_)
  std::vector<Seen> seen_;  // GUARDED_BY(mutex_)
  bool held_ = false;       // GUARDED_BY(mutex_)
};

}  // namespace vellumark::fakes
