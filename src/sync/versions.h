// What this device knows of each note's copy on the notes web service, and the one rule of which
// version a change goes out with.
//
// A note's local `version` is a guess: a save leaves the version the page sent plus one, which is
// what the service will give the change if nobody else changes the note first. So the version a
// page holds can match another device's change on the service, and is never sent unchecked. Per
// note the store keeps:
//
//   S, `server_version`: the service's version last seen here (an answer, a refusal, the list),
//      with the time the service created that note, which tells a note deleted and created again
//      under its id (back at version 1) from the one seen;
//   P, `pushed_version`: the version an entry of this device was made from, when the service
//      accepted that entry as this device's own change (none once anything else was seen);
//   the overwrite count: how many times the sync has written the service's note over the local one
//      in a way a window could show (putting back a note removed here included). Its row outlives
//      the note, so a count is never given twice.
// and each running program keeps in memory, per note window, the count that window last loaded
// (get_note) or was answered with (update_note): its view. Another program on the same
// store has windows of its own, so views are never shared through the store.
//
// The invariant, kept by the functions below and nowhere else:
//   - an update or delete goes out with S only when it follows this device's own accepted change:
//     made from P (a second save before the first one's answer) or from the version P's save left
//     (P + 1, wrapping as local versions do). Any other entry goes out with the version it was made
//     from, so the service's check finds every change this device has not seen;
//   - a change settled without proof that it was this device's own (a refusal whose note merely
//     equals it) records S alone;
//   - a window whose view is behind the note's count saves into a conflict copy, never into the
//     note: its version may be a guess that the service has since given to another device's
//     change. Answered with the note as stored, the window is current again. A delete from it
//     leaves the note as the sync wrote it: the change it never showed beats the delete, as it
//     does on the service. Sent with the version the window held, the delete could not be trusted
//     to meet the service's check: that version may be a guess too.
//
// Thread safety: every function that takes a Connection runs under its lock, which the caller
// holds; WindowViews has a lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/result.h"
#include "db/database.h"
#include "db/records.h"

namespace vellumark::sync::versions {

// The version a save made from `page_version` leaves on the note: one more, wrapping as a signed
// 32-bit integer (2147483647 is followed by -2147483648).
int32_t after_save(int32_t page_version);

// Whether an entry made from `entry_version` follows this device's own accepted change.
bool follows_own_change(int32_t entry_version, std::optional<int32_t> pushed);

// The version an update or delete goes out with: S when the entry follows this device's own
// accepted change, else `carried`, the version its body was queued with.
int32_t to_send(const std::optional<db::SyncVersion>& record, int32_t entry_version, int32_t carried);
Result<int32_t> to_send(db::Connection& connection, std::string_view note_id, int32_t entry_version, int32_t carried);

// A version of the service's note, with the time that note was created on the service: a note
// deleted and created again under its id starts again at version 1, and only that time tells its
// new life from the one seen here. None when the answer that gave the version did not say.
struct ServiceVersion {
  int32_t version = 0;
  std::optional<std::string> created_at;

  static ServiceVersion of(const api::ApiNote& server);
};

// Whether the pull has nothing to write for the service's note at `seen`: this device has seen
// that very version of that very life. Any other version is written over a quiet note, a lower one
// included, and so is the same version of a note created again. A record that keeps no creation
// time is judged by its version. `record` is null when none is kept.
bool is_current(const db::SyncVersion* record, const ServiceVersion& seen);

// The service accepted this device's change made from `entry_version` and answered `service`: S
// and P.
Status record_own_change(db::Connection& connection, std::string_view note_id, const ServiceVersion& service,
                         int32_t entry_version);
// The service holds `service`, and nothing proves it holds a change of this device: S, no P.
Status record_seen(db::Connection& connection, std::string_view note_id, const ServiceVersion& service);
// The note is gone here and on the service: its record goes, and it keeps an overwrite count (0 when
// it had none), which a note put back later raises.
Status forget(db::Connection& connection, std::string_view note_id);

// The sync wrote the service's note over the local one in a way a window could show: every window
// that loaded the note before is behind from now on.
Status count_overwrite(db::Connection& connection, std::string_view note_id);
// The sync is about to write the service's note, which is not stored here: a window may still
// show it when it had a life here before (a record, or a count that forget left), and then it
// counts as overwritten.
Status count_put_back(db::Connection& connection, std::string_view note_id);
// The note's count as a window loading it now sees it; 0 before the sync ever wrote over it.
Result<int32_t> overwrite_count(db::Connection& connection, std::string_view note_id);

// What one note window last loaded of its note, or was answered with: the note's overwrite count
// then.
struct WindowView {
  int32_t overwrites = 0;

  bool operator==(const WindowView&) const = default;
};

// Whether a window holding `view` is behind the note: the sync has written over it since. A save
// from it goes into a conflict copy, and a delete from it leaves the note as the sync wrote it. A
// window this program holds no view of has loaded nothing here and is not behind.
bool is_behind(const std::optional<WindowView>& view, int32_t overwrites);

// The views of this program's note windows, per window label and note. Thread-safe.
class WindowViews {
 public:
  // One window's views, by note id.
  using Held = std::map<std::string, WindowView, std::less<>>;

  // What the window holds now: taken when a call of the window arrives, before it waits for
  // anything, so that a call sent before the answer to an earlier one is judged by the view the
  // window had when it sent it.
  Held held_by(std::string_view window) const;
  // Records what the window now holds. A view read before one already recorded (two calls of one
  // window answered out of order) never takes it back: counts only rise.
  void record(std::string_view window, std::string_view note_id, WindowView view);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Held, std::less<>> views_;  // GUARDED_BY(mutex_); by window label
};

}  // namespace vellumark::sync::versions
