import { describe, expect, it, vi } from "vitest";
import { deferred, installPlatform, kIdentity, type FakePlatform } from "../test/fake-platform";
import { makeNote } from "../test/notes";
import { notesStore } from "./notes-store";

const kBefore = [makeNote({ id: "before" })];
const kAfter = [makeNote({ id: "after" })];

interface SyncCase {
  name: string;
  signedIn: boolean;
  alreadySyncing?: boolean;
  program?: (platform: FakePlatform) => void;
  sent: string[];
  syncError: string | null;
  notes: string[];
  pending: number | null;
  consoleError?: string;
}

const cases: SyncCase[] = [
  {
    name: "a clean sync reloads the list and the outbox size",
    signedIn: true,
    program: (p) => p.answer("get_sync_state", { pending_count: 4 }),
    sent: ["trigger_sync", "get_all_notes", "get_sync_state"],
    syncError: null,
    notes: ["after"],
    pending: 4,
  },
  {
    name: "errors of the run are joined with a middle dot and nothing is reloaded",
    signedIn: true,
    program: (p) =>
      p.answer("trigger_sync", {
        notes_pulled: 0,
        notes_pushed: 0,
        conflicts: 0,
        errors: ["Pull failed: a", "Push failed: b"],
      }),
    sent: ["trigger_sync"],
    syncError: "Pull failed: a · Push failed: b",
    notes: ["before"],
    pending: 1,
    consoleError: "Sync failed:",
  },
  {
    name: "a sync refused by the program records its text",
    signedIn: true,
    program: (p) => p.refuse("trigger_sync", "Sync already in progress"),
    sent: ["trigger_sync"],
    syncError: "Sync already in progress",
    notes: ["before"],
    pending: 1,
    consoleError: "Sync failed:",
  },
  {
    name: "a refused outbox read fails the sync after the list was reloaded",
    signedIn: true,
    program: (p) => p.refuse("get_sync_state", "database is locked"),
    sent: ["trigger_sync", "get_all_notes", "get_sync_state"],
    syncError: "database is locked",
    notes: ["after"],
    pending: 1,
    consoleError: "Sync failed:",
  },
  {
    name: "signed out, nothing is sent",
    signedIn: false,
    sent: [],
    syncError: "stale",
    notes: ["before"],
    pending: 1,
  },
  {
    name: "a sync already running in this window, nothing is sent",
    signedIn: true,
    alreadySyncing: true,
    sent: [],
    syncError: "stale",
    notes: ["before"],
    pending: 1,
  },
];

describe("performSync", () => {
  it.each(cases)("$name", async (c) => {
    const platform = installPlatform({ notes: kAfter });
    c.program?.(platform);
    notesStore.setState({
      authState: { isAuthenticated: c.signedIn, identity: c.signedIn ? kIdentity : null },
      notes: kBefore,
      syncState: { pending_count: 1 },
      syncError: "stale",
      isSyncing: c.alreadySyncing ?? false,
    });

    await notesStore.getState().performSync();

    const state = notesStore.getState();
    expect(platform.sent()).toEqual(c.sent);
    expect(state.syncError).toBe(c.syncError);
    expect(state.notes.map((n) => n.id)).toEqual(c.notes);
    expect(state.syncState?.pending_count ?? null).toBe(c.pending);
    // A run this window started always ends; one it found running is not its to end.
    expect(state.isSyncing).toBe(c.alreadySyncing ?? false);
    if (c.consoleError) expect(console.error).toHaveBeenCalledWith(c.consoleError, expect.anything());
    else expect(console.error).not.toHaveBeenCalled();
    if (!c.signedIn) expect(console.info).toHaveBeenCalledWith("Skipping sync - not authenticated");
  });

  it("runs once when started twice in one window, syncing until the answer arrives", async () => {
    const platform = installPlatform();
    const answer = deferred<unknown>();
    platform.answer("trigger_sync", () => answer.promise);
    notesStore.setState({ authState: { isAuthenticated: true, identity: kIdentity }, syncError: "old" });

    const first = notesStore.getState().performSync();
    const second = notesStore.getState().performSync();
    expect(notesStore.getState()).toMatchObject({ isSyncing: true, syncError: null });
    await second;
    answer.resolve({ notes_pulled: 1, notes_pushed: 2, conflicts: 0, errors: [] });
    await first;

    expect(platform.sent().filter((c) => c === "trigger_sync")).toHaveLength(1);
    expect(notesStore.getState().isSyncing).toBe(false);
    expect(console.info).toHaveBeenCalledWith("Sync completed:", {
      notes_pulled: 1,
      notes_pushed: 2,
      conflicts: 0,
      errors: [],
    });
  });

  it("never rejects, even when the platform itself is missing", async () => {
    notesStore.setState({ authState: { isAuthenticated: true, identity: kIdentity } });
    await expect(notesStore.getState().performSync()).resolves.toBeUndefined();
    expect(notesStore.getState().syncError).toBe("The Vellumark platform bridge is not available");
    expect(notesStore.getState().isSyncing).toBe(false);
    expect(vi.mocked(console.error).mock.calls[0]?.[0]).toBe("Sync failed:");
  });
});
