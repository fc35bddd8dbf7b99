// The wait for the browser's redirect, fed raw TCP requests: each is checked for the bytes it gets
// back and for what the wait makes of it.
#include "auth/loopback.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "log/testing.h"
#include "support/raw_client.h"

namespace vellumark::auth {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSuccessBody = "<h2>Vellumark is connected.</h2><p>You can close this window.</p>";
constexpr std::string_view kFailureBody =
    "<h2>Vellumark could not sign in.</h2><p>Return to the app and try again.</p>";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string page(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

using Client = testing_support::RawClient;

// A wait running on its own thread for a session on a port the system picked.
class Wait {
 public:
  // The redirect URI's host is `host`, and the listener holds the addresses it needs.
  explicit Wait(CallbackLimits limits = {}, const std::string& host = "127.0.0.1", WaitObserver observe = {}) {
    Result<LoopbackListener> listener = LoopbackListener::bind(0, loopback_addresses_for(host).value());
    EXPECT_TRUE(listener.ok());
    port_ = listener->port();
    PkceSession session{"the-verifier", "http://" + host + ":" + std::to_string(port_) + "/auth/callback", "the-state",
                        std::move(listener).value()};
    outcome_ = promise_.get_future();
    thread_ = std::thread(
        [this, session = std::move(session), stop = stop_.get_token(), limits, observe = std::move(observe)]() mutable {
          // A statement of its own: the session, and with it the listener, is gone before the outcome
          // is told.
          Result<AuthorizationCode> outcome = await_oauth_callback(std::move(session), stop, limits, observe);
          promise_.set_value(std::move(outcome));
        });
  }
  ~Wait() {
    stop_.request_stop();
    thread_.join();
  }

  uint16_t port() const { return port_; }
  void stop() { stop_.request_stop(); }
  Result<AuthorizationCode> outcome() { return outcome_.get(); }

 private:
  uint16_t port_ = 0;
  std::stop_source stop_;
  std::promise<Result<AuthorizationCode>> promise_;
  std::future<Result<AuthorizationCode>> outcome_;
  std::thread thread_;
};

std::string request(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

constexpr std::string_view kCallback = "/auth/callback?code=abc&state=the-state";

struct CallbackCase {
  const char* name;
  std::string target;
  std::string_view body;
  const char* code;   // nullptr: the wait fails
  const char* error;  // with this
};

TEST(Loopback, TheCallbackDecides) {
  const CallbackCase kCases[] = {
      {"Code", "/auth/callback?code=abc&state=the-state", kSuccessBody, "abc", nullptr},
      {"StateFirst", "/auth/callback?state=the-state&session_state=x&code=abc", kSuccessBody, "abc", nullptr},
      {"EncodedCode", "/auth/callback?code=a%2Fb+c&state=the-state", kSuccessBody, "a/b c", nullptr},
      {"EmptyCode", "/auth/callback?code=&state=the-state", kSuccessBody, "", nullptr},
      {"BareCode", "/auth/callback?code&state=the-state", kSuccessBody, "", nullptr},
      {"RepeatedCode", "/auth/callback?code=first&code=second&state=the-state", kSuccessBody, "first", nullptr},
      {"Refused", "/auth/callback?error=access_denied&error_description=The+user+declined&state=the-state",
       kFailureBody, nullptr, "Microsoft sign-in failed: access_denied"},
      {"ErrorAndCode", "/auth/callback?code=abc&error=server_error&state=the-state", kFailureBody, nullptr,
       "Microsoft sign-in failed: server_error"},
      {"CapitalName", "/auth/callback?CODE=abc&state=the-state", kFailureBody, nullptr,
       "Authorization code missing from callback"},
  };
  for (const CallbackCase& row : kCases) {
    SCOPED_TRACE(row.name);
    Wait wait;
    Client browser(wait.port());
    browser.send_text(request(row.target));
    EXPECT_EQ(browser.answer(), page(row.body));
    Result<AuthorizationCode> outcome = wait.outcome();
    if (row.code != nullptr) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message();
      EXPECT_EQ(outcome->code, row.code);
      EXPECT_EQ(outcome->code_verifier, "the-verifier");
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message(), row.error);
    }
  }
}

struct StrayCase {
  const char* name;
  std::string bytes;
};

TEST(Loopback, StrayRequestsGet400AndTheWaitGoesOn) {
  Wait wait;
  const std::string port = std::to_string(wait.port());
  const StrayCase kCases[] = {
      {"WrongPath", request("/elsewhere?code=x&state=the-state")},
      {"PathPrefix", request("/auth/callback/x?code=x&state=the-state")},
      {"WrongState", request("/auth/callback?code=x&state=another")},
      {"MissingState", request("/auth/callback?code=x")},
      {"OnlySecondStateMatches", request("/auth/callback?code=x&state=bad&state=the-state")},
      {"Post", "POST /auth/callback?code=x&state=the-state HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"AbsoluteForm", request("http://127.0.0.1:" + port + "/auth/callback?code=x&state=the-state")},
      {"MethodOnly", "GET\r\n\r\n"},
      {"EmptyLine", "\r\n"},
  };
  for (const StrayCase& row : kCases) {
    SCOPED_TRACE(row.name);
    Client stray(wait.port());
    stray.send_text(row.bytes);
    stray.finish_sending();
    EXPECT_EQ(stray.answer(), kBadRequest);
  }
  Client browser(wait.port());
  browser.send_text(request("/auth/callback?code=abc&state=the-state"));
  EXPECT_EQ(browser.answer(), page(kSuccessBody));
  ASSERT_TRUE(wait.outcome().ok());
}

TEST(Loopback, RequestLineInPiecesOrEndedByABareLineFeed) {
  {
    Wait wait;
    Client browser(wait.port());
    browser.send_text("GET /auth/call");
    browser.send_text("back?code=abc&state=the-state HTTP/1.1\r\n\r\n");
    EXPECT_EQ(browser.answer(), page(kSuccessBody));
    EXPECT_EQ(wait.outcome()->code, "abc");
  }
  {
    Wait wait;
    Client browser(wait.port());
    browser.send_text("GET /auth/callback?code=abc&state=the-state HTTP/1.1\n\n");
    EXPECT_EQ(browser.answer(), page(kSuccessBody));
    EXPECT_EQ(wait.outcome()->code, "abc");
  }
}

TEST(Loopback, SilentConnectionsHoldUpNobody) {
  Wait wait(CallbackLimits{200ms, 8192});
  Client idle(wait.port());
  Client silent(wait.port());
  EXPECT_EQ(silent.answer(), "") << "closed unanswered once its time is up";

  // An idle connection that is still within its time does not hold up another either.
  Client browser(wait.port());
  browser.send_text(request("/auth/callback?code=abc&state=the-state"));
  EXPECT_EQ(browser.answer(), page(kSuccessBody));
  EXPECT_EQ(wait.outcome()->code, "abc");
}

TEST(Loopback, RequestLineBeyondItsLimitIsStray) {
  Wait wait(CallbackLimits{10s, 64});
  Client stray(wait.port());
  stray.send_text(request("/auth/callback?code=abc&state=the-state&padding=" + std::string(100, 'p')));
  EXPECT_EQ(stray.answer(), kBadRequest);
  wait.stop();
  EXPECT_EQ(wait.outcome().error().message(), kSignInCancelled);
}

TEST(Loopback, CancelledWaitFreesThePort) {
  Wait wait;
  const uint16_t port = wait.port();
  Result<LoopbackListener> second = LoopbackListener::bind(port);
  ASSERT_FALSE(second.ok()) << "the port is held while the wait runs";
  EXPECT_EQ(second.error().message(), "Address already in use (os error 98)");

  wait.stop();
  EXPECT_EQ(wait.outcome().error().message(), kSignInCancelled);
  EXPECT_TRUE(LoopbackListener::bind(port).ok());
}

// --- the addresses ---------------------------------------------------------------------------------

using Over = Client::Loopback;
using testing_support::OtherIpv6Listener;

TEST(Loopback, EachRedirectHostHasItsAddresses) {
  EXPECT_EQ(loopback_addresses_for("127.0.0.1"), LoopbackAddresses::kIpv4);
  EXPECT_EQ(loopback_addresses_for("localhost"), LoopbackAddresses::kIpv4AndIpv6);
  for (const char* other : {"[::1]", "::1", "LOCALHOST", "localhost.", "127.0.0.2", "example.com", ""}) {
    EXPECT_EQ(loopback_addresses_for(other), std::nullopt) << other;
  }
}

TEST(Loopback, ListenerForLocalhostHoldsBothLoopbacks) {
  Result<LoopbackListener> listener = LoopbackListener::bind(0, LoopbackAddresses::kIpv4AndIpv6);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  EXPECT_EQ(listener->fds().size(), 2u);
  const uint16_t port = listener->port();
  EXPECT_FALSE(LoopbackListener::bind(port).ok()) << "127.0.0.1 is held";
  EXPECT_FALSE(OtherIpv6Listener(port).holds()) << "[::1] is held, at the same port";
}

TEST(Loopback, ListenerFor127001LeavesIpv6Alone) {
  Result<LoopbackListener> listener = LoopbackListener::bind(0, LoopbackAddresses::kIpv4);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  EXPECT_EQ(listener->fds().size(), 1u);
  EXPECT_TRUE(OtherIpv6Listener(listener->port()).holds()) << "[::1] is not bound";
}

// Another local user listening on [::1] would receive a browser's callback to localhost: binding
// fails, and holds nothing.
TEST(Loopback, PortTakenOnIpv6FailsTheListener) {
  const uint16_t port = LoopbackListener::bind(0, LoopbackAddresses::kIpv4AndIpv6)->port();
  const OtherIpv6Listener other(port);
  ASSERT_TRUE(other.holds());
  Result<LoopbackListener> listener = LoopbackListener::bind(port, LoopbackAddresses::kIpv4AndIpv6);
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().message(), "Address already in use (os error 98)");
  EXPECT_TRUE(LoopbackListener::bind(port).ok()) << "127.0.0.1 was let go";
}

TEST(Loopback, LocalhostCallbackArrivesOverEitherLoopback) {
  for (const Over over : {Over::kIpv6, Over::kIpv4}) {
    SCOPED_TRACE(over == Over::kIpv6 ? "[::1]" : "127.0.0.1");
    Wait wait({}, "localhost");
    Client stray(wait.port(), over == Over::kIpv6 ? Over::kIpv4 : Over::kIpv6);
    stray.send_text(request("/auth/callback?code=x&state=another"));
    EXPECT_EQ(stray.answer(), kBadRequest) << "the other loopback is served too";
    Client browser(wait.port(), over);
    browser.send_text(request(kCallback));
    const std::string answer = browser.answer();
    EXPECT_EQ(answer, page(kSuccessBody));
    if (answer != page(kSuccessBody)) wait.stop();  // fail instead of waiting for ever
    Result<AuthorizationCode> outcome = wait.outcome();
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(outcome->code, "abc");
  }
}

// A machine whose loopback has no ::1 (here: a network namespace of its own with IPv6 off): nobody
// can listen on [::1], so a listener for localhost holds 127.0.0.1 alone and says why in the log.
TEST(Loopback, WithoutIpv6LocalhostListensOn127001Alone) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No other thread runs in this test, so the child may do more than system calls.
    close(report[0]);
    auto tell = [&](const std::string& text) {
      [[maybe_unused]] const ssize_t written = write(report[1], text.data(), text.size());
      _exit(0);
    };
    if (unshare(CLONE_NEWNET) != 0) tell(std::string("skip: no network namespace: ") + std::strerror(errno));
    const int off = open("/proc/sys/net/ipv6/conf/lo/disable_ipv6", O_WRONLY | O_CLOEXEC);
    if (off < 0 || write(off, "1", 1) != 1) tell(std::string("skip: IPv6 stays on: ") + std::strerror(errno));
    close(off);
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    ioctl(control, SIOCGIFFLAGS, &lo);
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (ioctl(control, SIOCSIFFLAGS, &lo) != 0) tell(std::string("skip: lo stays down: ") + std::strerror(errno));
    close(control);

    const log::ScopedCapture log(log::Filter::parse("info"));
    Result<LoopbackListener> listener = LoopbackListener::bind(0, LoopbackAddresses::kIpv4AndIpv6);
    if (!listener.ok()) tell("bind failed: " + listener.error().message());
    std::string seen = "sockets: " + std::to_string(listener->fds().size());
    for (const std::string& line : log.messages(log::Level::info, log::target::kAuth)) seen += "; log: " + line;
    tell(seen);
  }
  close(report[1]);
  std::string seen;
  char buffer[512];
  ssize_t got = 0;
  while ((got = read(report[0], buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<size_t>(got));
  close(report[0]);
  waitpid(child, nullptr, 0);
  if (seen.starts_with("skip: ")) GTEST_SKIP() << seen;
  EXPECT_EQ(seen,
            "sockets: 1; log: No IPv6 loopback (Cannot assign requested address (os error 99)): listening for the "
            "sign-in's callback on 127.0.0.1 only");
}

// --- a flooded listener ---------------------------------------------------------------------------

// Until destroyed, this process may hold at most `soft` descriptors at once.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0) << std::strerror(errno);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Another local user: a process of its own that opens `count` connections to the port on 127.0.0.1
// and holds them without sending anything until this is destroyed.
class Flood {
 public:
  Flood(uint16_t port, int count) {
    int ready[2];
    int hold[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(hold, O_CLOEXEC), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pid_ = fork();
    if (pid_ == 0) {
      // System calls only from here on: the parent has other threads.
      close(ready[0]);
      close(hold[1]);
      // Its own limit, above this test's: raised to the hard limit, or beyond it as root.
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      const auto needed = static_cast<rlim_t>(count) + 64;
      if (limit.rlim_cur < needed) limit.rlim_cur = needed;
      if (limit.rlim_max < needed) limit.rlim_max = needed;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        limit.rlim_cur = limit.rlim_max;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      int connected = 0;
      while (connected < count) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
        ++connected;
      }
      [[maybe_unused]] const ssize_t written = write(ready[1], &connected, sizeof connected);
      char byte = 0;
      while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    EXPECT_GT(pid_, 0);
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    if (read(ready[0], &connected_, sizeof connected_) != sizeof connected_) connected_ = -1;
    close(ready[0]);
  }
  ~Flood() {
    close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // How many connections it holds.
  int connected() const { return connected_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  int connected_ = 0;
};

// Every descriptor this process may still open, held until destroyed.
class UsedUpDescriptors {
 public:
  UsedUpDescriptors() {
    held_.reserve(4096);  // no allocation once the descriptors are gone
    while (held_.size() < held_.capacity()) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        EXPECT_EQ(errno, EMFILE);
        return;
      }
      held_.push_back(fd);
    }
    ADD_FAILURE() << "the descriptors never ran out";
  }
  ~UsedUpDescriptors() {
    for (const int fd : held_) close(fd);
  }
  UsedUpDescriptors(const UsedUpDescriptors&) = delete;
  UsedUpDescriptors& operator=(const UsedUpDescriptors&) = delete;

 private:
  std::vector<int> held_;
};

// What a wait has done, as its observer was told after each wake-up.
class Activity {
 public:
  WaitObserver observer() {
    return [this](const WaitActivity& now) {
      std::lock_guard lock(mutex_);
      told_.push_back(now);
      changed_.notify_all();
    };
  }
  // The first counts told for which `reached` holds, once they have been. Fails the test instead
  // of hanging it when the wait never gets there, after a minute, a bound unrelated to how long
  // the wait should take.
  WaitActivity await(const std::function<bool(const WaitActivity&)>& reached) {
    std::unique_lock lock(mutex_);
    std::optional<WaitActivity> first;
    auto found = [&] {
      for (const WaitActivity& told : told_) {
        if (reached(told)) {
          first = told;
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(changed_.wait_for(lock, 60s, found)) << "the wait never got there";
    return first.value_or(told_.empty() ? WaitActivity{} : told_.back());
  }
  // The last counts told.
  WaitActivity now() {
    std::lock_guard lock(mutex_);
    return told_.empty() ? WaitActivity{} : told_.back();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WaitActivity> told_;  // GUARDED_BY(mutex_)
};

// Has the wait serve a stray request: it runs, and has made what it needs (a listener in
// non-blocking mode, its wake-up descriptor) before a test takes the descriptors away.
void await_running(const Wait& wait) {
  Client stray(wait.port());
  stray.send_text("\r\n");
  stray.finish_sending();
  EXPECT_EQ(stray.answer(), kBadRequest);
}

// Silent connections are held this long: none is ever closed for its time in these tests, so the
// browser is answered only if it was not held up behind them.
constexpr CallbackLimits kPatient{std::chrono::hours(1), 8192};

// Another local user holds 1,500 silent connections while this process may hold only 1,024
// descriptors, a common default: the wait takes every one of them in and holds few, so the rest of
// the program can still open files; it never wakes without something to do (a wait that spins
// does); and the browser, connecting last, is answered while the silent ones are still within
// their time.
TEST(Loopback, AFloodOfSilentConnectionsStarvesNothing) {
  Activity activity;
  Wait wait(kPatient, "127.0.0.1", activity.observer());
  await_running(wait);
  const DescriptorLimit limit(1024);
  Client browser = Client::unconnected(wait.port());
  const Flood flood(wait.port(), 1500);
  ASSERT_EQ(flood.connected(), 1500);

  const WaitActivity flooded =
      activity.await([](const WaitActivity& now) { return now.accepted >= 1 + 1500 || now.idle_wakeups > 0; });
  const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(file, 0) << "a file opened elsewhere: " << std::strerror(errno);
  if (file >= 0) close(file);
  EXPECT_EQ(flooded.idle_wakeups, 0u) << "of " << flooded.wakeups << " wake-ups while the flood came in";

  browser.connect();
  browser.send_text(request(kCallback));
  EXPECT_EQ(browser.answer(), page(kSuccessBody));
  EXPECT_EQ(wait.outcome()->code, "abc");
  const WaitActivity done = activity.now();
  EXPECT_EQ(done.idle_wakeups, 0u) << "of " << done.wakeups << " wake-ups";
  EXPECT_EQ(done.stalls, 0u);
}

// The process has run out of descriptors, not by the wait's doing, when the browser connects: the
// wait cannot accept it, and rests after each failed try instead of retrying at once; once
// descriptors are to spare again, its next try lets the browser in.
TEST(Loopback, OutOfDescriptorsTheWaitPausesInsteadOfSpinning) {
  Activity activity;
  Wait wait(kPatient, "127.0.0.1", activity.observer());
  await_running(wait);
  const DescriptorLimit limit(1024);
  Client browser = Client::unconnected(wait.port());
  {
    const UsedUpDescriptors used_up;
    browser.connect();
    browser.send_text(request(kCallback));
    const WaitActivity stalled = activity.await([](const WaitActivity& now) { return now.stalls >= 3; });
    EXPECT_GE(stalled.rests + 1, stalled.stalls) << "a failed try without a rest before it";
    EXPECT_EQ(stalled.idle_wakeups, 0u) << "of " << stalled.wakeups << " wake-ups";
  }
  const WaitActivity freed = activity.now();
  EXPECT_EQ(browser.answer(), page(kSuccessBody));
  EXPECT_EQ(wait.outcome()->code, "abc");
  // A try under way as the descriptors were given back may still have failed; none after it.
  EXPECT_LE(activity.now().stalls, freed.stalls + 1);
}

// Out of descriptors while a silent connection is held: the wait drops it at its first failed try,
// and lets the browser in once that try's rest has run out.
TEST(Loopback, OutOfDescriptorsASilentConnectionMakesRoom) {
  Activity activity;
  Wait wait(kPatient, "127.0.0.1", activity.observer());
  Client silent(wait.port());
  await_running(wait);  // accepted after the silent one, which the wait holds now
  const DescriptorLimit limit(1024);
  Client browser = Client::unconnected(wait.port());
  const UsedUpDescriptors used_up;
  browser.connect();
  browser.send_text(request(kCallback));
  EXPECT_EQ(browser.answer(), page(kSuccessBody));
  EXPECT_EQ(silent.answer(), "") << "the silent connection was closed unanswered";
  EXPECT_EQ(wait.outcome()->code, "abc");
  const WaitActivity let_in = activity.await([](const WaitActivity& now) { return now.accepted >= 3; });
  EXPECT_EQ(let_in.rests, 1u) << "rests before the browser was let in";
}

}  // namespace
}  // namespace vellumark::auth
