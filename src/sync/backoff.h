// When a failed outbox entry may be tried again.
//
// The wait doubles from 10 seconds with each failure, carries a random extra of less than a quarter
// of it, and stops at 300 seconds; there is no last attempt. Thread-safe: the generator is per
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/clock.h"

namespace vellumark::sync {

// Draws one uniformly distributed 64-bit value.
using RandomSource = std::function<uint64_t()>;

// The wait after `attempt` failed attempts (the one that just failed included): 5 × 2^attempt
// seconds plus `random() % (that / 4)` for attempts 0 to 5, else exactly 300 seconds. `random` is
// called only where it shows.
std::chrono::seconds retry_delay(uint32_t attempt, const RandomSource& random);

// `now` plus the wait, as timestamp text ("2026-03-01T10:00:10.500+00:00"); the sub-second part of
// `now` carries over.
std::string next_attempt_time(uint32_t attempt, runtime::Timestamp now, const RandomSource& random);

// The same from the UTC clock and this thread's generator.
std::string next_attempt_time(uint32_t attempt);

}  // namespace vellumark::sync
