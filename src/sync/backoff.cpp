/*
 * Turns a count of failed attempts into the text of the next attempt's time, by adding a capped,
 * randomised wait to a time point. The one-argument overload supplies the clock and generator; the
 * other functions take theirs from the caller, so fixed inputs give repeatable results.
 */
#include "sync/backoff.h"

#include <random>

namespace vellumark::sync {
namespace {

constexpr uint32_t kFirstCappedAttempt = 6;  // 5 × 2^6 = 320 s is already past the cap
constexpr std::chrono::seconds kCap{300};

uint64_t thread_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

}  // namespace

std::chrono::seconds retry_delay(uint32_t attempt, const RandomSource& random) {
  // Tested before the shift: 5 << attempt is undefined from attempt 64 on.
  if (attempt >= kFirstCappedAttempt) return kCap;
  const uint64_t base = uint64_t{5} << attempt;
  // At least 1, since base is at least 5, so the modulo below never divides by zero. Attempt 3
  // gives base 40 and quarter 10: a wait of 40 to 49 s.
  const uint64_t quarter = base / 4;
  const uint64_t extra = random() % quarter;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(base + extra));
}

std::string next_attempt_time(uint32_t attempt, runtime::Timestamp now, const RandomSource& random) {
  return runtime::format_timestamp(now + retry_delay(attempt, random));
}

std::string next_attempt_time(uint32_t attempt) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return next_attempt_time(attempt, now, thread_random);
}

}  // namespace vellumark::sync
