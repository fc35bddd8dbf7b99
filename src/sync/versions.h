// What this device knows of each note's copy on the notes web service, the one rule of which
// version a change goes out with, and the one rule of which window may change a note.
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
//   the write stamp: every write that changes what a window shows of the note (a save or tick from
//      any window of any program on the store, a create, a conflict copy, the sync writing the
//      service's note over the local one or putting it back) gives the note the next number of one
//      sequence kept for the whole store, through the store's one note writer (write_note). A
//      number is never given twice. A write that shows the same keeps the stamp.
// and each running program keeps in memory, per window, the stamp each note had when that window
// was last answered with it: its view. A note window's view comes from get_note and from the
// answers to its saves; the library's from its list and the notes it created. Another program on
// the same store has windows of its own, so views are never shared through the store.
//
// The invariants, kept by the functions below and nowhere else:
//   - an update or delete goes out with S only when it follows this device's own accepted change:
//     made from P (a second save before the first one's answer) or from the version P's save left
//     (P + 1, wrapping as local versions do). Any other entry goes out with the version it was made
//     from, so the service's check finds every change this device has not seen;
//   - a change settled without proof that it was this device's own (a refusal whose note merely
//     equals it) records S alone;
//   - a window changes a note only as it showed it (standing()): a window whose view holds another
//     stamp than the note, or that holds no view of it at all, is behind. Its save goes into a
//     conflict copy, never into the note (its version may be a guess the service has since given
//     another change), and its delete is refused: the change it never showed beats the delete, as it
//     does on the service. Answered with the note as stored, the window is current again. A save
//     from a window that showed a note removed since (deleted elsewhere) saves it again under its
//     id: an edit beats a delete;
//   - a window that is current shows the note as stored, though the stored version may have moved
//     on without a visible change (a pull of another device's Save without a change, the answer to
//     this device's own): its change is made from what is stored, and goes out from the stored
//     version, never from the older one the page holds, so the service's check still finds every
//     change this device has not seen and no other.
//
// Thread safety: every function that takes a Connection runs under its lock, which the caller
// holds; WindowViews has a lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Whether the service's note at `seen` is another life of the note than the one recorded: deleted
// and created again under its id since. Creation times are compared as instants, so one time
// written in two forms is one life; a side that does not say tells nothing.
bool is_new_life(const db::SyncVersion* record, const ServiceVersion& seen);

// The service accepted this device's change made from `entry_version` and answered `service`: S
// and P.
Status record_own_change(db::Connection& connection, std::string_view note_id, const ServiceVersion& service,
                         int32_t entry_version);
// The service holds `service`, and nothing proves it holds a change of this device: S, no P.
Status record_seen(db::Connection& connection, std::string_view note_id, const ServiceVersion& service);
// The note is gone here and on the service: its record goes.
Status forget(db::Connection& connection, std::string_view note_id);

// Whether a window showing `stored` shows what `written` holds: the same kind, title, text, colour,
// flags, deletion time and checklist items, items compared in position order (the order the store
// lists them in; a page or the service may hand them over in another). Versions, the sync state
// and the times are no part of what a window shows.
bool shows_the_same(const db::Note& stored, const db::Note& written);

// The store's one writer of a note a window could show: a save or tick of any window, a create, a
// conflict copy, the sync writing the service's note. Writes `note` with exactly its checklist
// items over the stored one, in one transaction (a savepoint inside the caller's), and answers the
// note's stamp after it. A note new to the store, or one that now shows otherwise than it did, takes
// the next stamp: every window answered with the note before is behind it from then on. A write that
// shows the same (a Save without a change, a pull that moved only the version, the sync state) keeps
// the stamp, so a window that was current stays current.
Result<int64_t> write_note(db::Connection& connection, const db::Note& note);
// The note's stamp now, or nullopt when it is not stored.
Result<std::optional<int64_t>> stamp_of(db::Connection& connection, std::string_view note_id);

// What one window was last answered with of one note.
struct WindowView {
  int64_t stamp = 0;
  // The note as a note window showed it, which a save merges over should the note be removed
  // meanwhile; null for a note the library listed or created.
  std::shared_ptr<const db::Note> shown;
};

// Where a window stands to the note a change of it is about.
enum class Standing {
  current,  // it was answered with the note as stored: its change goes into the note
  behind,   // the note was written since, or the window holds no view of it: the change must not
            // overwrite or delete it
  removed,  // it showed the note, which is gone since: a save brings it back
  unknown,  // no such note, and the window never showed one
};
// `view` is null when the window holds none; `stamp` is nullopt when the note is not stored.
Standing standing(const WindowView* view, std::optional<int64_t> stamp);

// The views of this program's windows, per window label and note. Thread-safe.
class WindowViews {
 public:
  // One note's view, and the arrival of the call whose answer recorded it.
  struct Entry {
    std::string note_id;
    WindowView view;
    uint64_t order = 0;
  };
  // A whole list the window was answered with: every note that holds the list's last stamp or an
  // older one now is listed as it stands, and any other note was written since or never listed.
  // The library's view of thousands of notes is then two numbers, whatever their count.
  struct List {
    int64_t last_stamp = 0;
    uint64_t order = 0;
  };
  struct Held {
    std::optional<List> list;
    std::vector<Entry> entries;  // by note_id; none older than `list`
  };

  // A call of a window, as it arrived. Calls arrive in the order the page sent them, and the page
  // shows the answer of the last one sent: a view is replaced only by the answer to a call that
  // arrived later, never by an earlier call answered late. `held` is what the window held on
  // arrival, before the call waited for anything: a change is judged by it. `lifetime` names the
  // window the call came from, of all the windows that bore its label: an answer that comes after
  // that window closed is for nobody, and records nothing.
  struct Arrival {
    std::string window;
    uint64_t lifetime = 0;
    uint64_t order = 0;
    std::shared_ptr<const Held> held;

    // Where the window stood, on arrival, to the note that now holds `stamp` (nullopt: not stored).
    Standing standing(std::string_view note_id, std::optional<int64_t> stamp) const;
    // The note window's own view of the note on arrival; null when it held none.
    const WindowView* view_of(std::string_view note_id) const;
  };

  Arrival arrive(std::string_view window);
  // The call was answered with the note at `view`. A later call's list does not replace it when
  // that list was read before this note was written (its stamp is newer than the list's): the list
  // says nothing of the note, and the window shows it from this answer, as the library shows a note
  // it created whatever the order its list loads come back in.
  void record(const Arrival& call, std::string_view note_id, WindowView view);
  // The call was answered with every note, as of `last_stamp`.
  void record_list(const Arrival& call, int64_t last_stamp);
  // The call deleted the note.
  void record_deleted(const Arrival& call, std::string_view note_id);
  // The window is closed: its views go.
  void close_window(std::string_view window);

 private:
  // One open window under its label: which one it is, and its views (null while it holds none).
  struct Window {
    uint64_t lifetime = 0;
    std::shared_ptr<const Held> held;
  };

  // The views of the window the call came from, or null when that window has closed since.
  // REQUIRES: mutex_ is held.
  Window* window_of(const Arrival& call);
  // Views are replaced, never changed in place: an arrival keeps what the window held then, however
  // long its call runs.
  static void replace(Window& window, Held held);

  mutable std::mutex mutex_;
  uint64_t arrivals_ = 0;                                   // GUARDED_BY(mutex_)
  uint64_t lifetimes_ = 0;                                  // GUARDED_BY(mutex_)
  std::map<std::string, Window, std::less<>> windows_;     // GUARDED_BY(mutex_); open ones, by label
};

}  // namespace vellumark::sync::versions
