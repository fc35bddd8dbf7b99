import { kNotesChanged, subscribe, type Unsubscribe } from "../../api";
import { notesStore } from "../../store";

/**
 * Keeps the library's "notes-changed" subscription: each event reloads the list and, when the
 * window was signed in at the time of subscribing, runs a sync. The subscription is renewed with
 * the current flag whenever the sign-in state flips.
 */
export function followNotesChanged(): Unsubscribe {
  const subscribeWith = (signedIn: boolean) =>
    subscribe(kNotesChanged, async () => {
      const { loadNotes, performSync } = notesStore.getState();
      await loadNotes();
      if (signedIn) await performSync();
    });

  let current = subscribeWith(notesStore.getState().authState.isAuthenticated);
  const stopWatching = notesStore.subscribe((state, previous) => {
    if (state.authState.isAuthenticated === previous.authState.isAuthenticated) return;
    current();
    current = subscribeWith(state.authState.isAuthenticated);
  });
  return () => {
    stopWatching();
    current();
  };
}
