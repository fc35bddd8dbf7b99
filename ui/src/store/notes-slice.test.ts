import { describe, expect, it, vi } from "vitest";
import { deferred, installPlatform, kIdentity, type Deferred } from "../test/fake-platform";
import { makeNote } from "../test/notes";
import { notesStore } from "./notes-store";
import { selectNotesLoading } from "./selectors";

const signIn = () => notesStore.setState({ authState: { isAuthenticated: true, identity: kIdentity } });

describe("store updates", () => {
  it("keeps the identity of every note a change leaves alone", () => {
    const [a, b, c] = ["a", "b", "c"].map((id) => makeNote({ id }));
    notesStore.getState().setNotes([a, b, c]);
    const changed = makeNote({ id: "b", title: "new" });

    notesStore.getState().updateNote(changed);
    notesStore.getState().updateNote(makeNote({ id: "missing" }));

    const notes = notesStore.getState().notes;
    expect(notes.map((n) => n.id)).toEqual(["a", "b", "c"]);
    expect(notes[0]).toBe(a);
    expect(notes[1]).toEqual(changed);
    expect(notes[2]).toBe(c);
  });

  it("removes every note with the identifier and appends new ones last", () => {
    notesStore.getState().setNotes(["a", "b", "a"].map((id) => makeNote({ id })));
    notesStore.getState().removeNote("a");
    notesStore.getState().addNote(makeNote({ id: "z" }));
    expect(notesStore.getState().notes.map((n) => n.id)).toEqual(["b", "z"]);
  });

  it("keeps the list when loading fails, and says why on the console", async () => {
    installPlatform().refuse("get_all_notes", "disk I/O error");
    notesStore.getState().setNotes([makeNote({ id: "kept" })]);
    await expect(notesStore.getState().loadNotes()).resolves.toBeUndefined();
    expect(notesStore.getState().notes.map((n) => n.id)).toEqual(["kept"]);
    expect(console.error).toHaveBeenCalledWith("Failed to load notes:", "disk I/O error");
  });
});

describe("loadNotes", () => {
  it.each([
    { name: "answered", settle: (older: Deferred<unknown>) => older.resolve([makeNote({ id: "old" })]) },
    { name: "refused", settle: (older: Deferred<unknown>) => older.reject("disk I/O error") },
  ])("keeps showing the last load sent when an older one is $name after it", async ({ settle }) => {
    const platform = installPlatform();
    const older = deferred<unknown>();
    const newer = deferred<unknown>();
    const answers = [older, newer];
    platform.answer("get_all_notes", () => answers.shift()!.promise);

    const first = notesStore.getState().loadNotes();
    const second = notesStore.getState().loadNotes();
    expect(selectNotesLoading(notesStore.getState())).toBe(true);
    newer.resolve([makeNote({ id: "new" })]);
    await second;
    expect(notesStore.getState().notes.map((n) => n.id)).toEqual(["new"]);
    expect(selectNotesLoading(notesStore.getState())).toBe(true);

    settle(older);
    await first;
    expect(notesStore.getState().notes.map((n) => n.id)).toEqual(["new"]);
    expect(selectNotesLoading(notesStore.getState())).toBe(false);
  });

  it("shows an older load's answer that comes first, and is loading until every load is answered", async () => {
    const platform = installPlatform();
    const answers = [deferred<unknown>(), deferred<unknown>()];
    const pending = [...answers];
    platform.answer("get_all_notes", () => pending.shift()!.promise);

    const loads = [notesStore.getState().loadNotes(), notesStore.getState().loadNotes()];
    answers[0].resolve([makeNote({ id: "old" })]);
    await loads[0];
    expect(notesStore.getState().notes.map((n) => n.id)).toEqual(["old"]);
    expect(selectNotesLoading(notesStore.getState())).toBe(true);
    answers[1].reject("disk I/O error");
    await loads[1];
    expect(notesStore.getState().notes.map((n) => n.id)).toEqual(["old"]);
    expect(selectNotesLoading(notesStore.getState())).toBe(false);
  });
});

describe("createNewNote", () => {
  it("sends a sand-coloured empty note, appends the answer and syncs when signed in", async () => {
    const platform = installPlatform();
    const created = makeNote({ id: "new", type: "checklist" });
    const sync = deferred<unknown>();
    platform.answer("create_note", created).answer("trigger_sync", () => sync.promise);
    notesStore.getState().setNotes([makeNote({ id: "old" })]);
    signIn();

    await expect(notesStore.getState().createNewNote("checklist")).resolves.toEqual(created);

    expect(platform.argsOf("create_note")).toEqual([
      { request: { type: "checklist", title: "", content: "", color: "sand" } },
    ]);
    expect(notesStore.getState().notes.map((n) => n.id)).toEqual(["old", "new"]);
    // The sync was started, not awaited.
    expect(notesStore.getState().isSyncing).toBe(true);
    sync.resolve({ notes_pulled: 0, notes_pushed: 0, conflicts: 0, errors: [] });
    await vi.waitFor(() => expect(notesStore.getState().isSyncing).toBe(false));
    expect(platform.sent()).toEqual(["create_note", "trigger_sync", "get_all_notes", "get_sync_state"]);
    expect(console.info).toHaveBeenCalledWith("API: Creating note with request:", {
      type: "checklist",
      title: "",
      content: "",
      color: "sand",
    });
    expect(console.info).toHaveBeenCalledWith("API: Note created successfully:", created);
  });

  it("does not sync when signed out", async () => {
    const platform = installPlatform().answer("create_note", makeNote({ id: "new" }));
    await notesStore.getState().createNewNote("text", "Groceries");
    expect(platform.argsOf("create_note")[0]).toEqual({
      request: { type: "text", title: "Groceries", content: "", color: "sand" },
    });
    expect(platform.sent()).toEqual(["create_note"]);
  });

  it("rejects with the program's text and leaves the list as it was", async () => {
    installPlatform().refuse("create_note", "Failed to upsert note");
    await expect(notesStore.getState().createNewNote("text")).rejects.toBe("Failed to upsert note");
    expect(notesStore.getState().notes).toEqual([]);
    expect(vi.mocked(console.error).mock.calls).toEqual([
      ["API: Failed to create note:", "Failed to upsert note"],
      ["Failed to create note:", "Failed to upsert note"],
    ]);
  });
});

describe("deleteNote", () => {
  it("deletes, drops the note, closes its window, then syncs when signed in", async () => {
    const platform = installPlatform({ notes: [makeNote({ id: "b" })] });
    notesStore.getState().setNotes(["a", "b"].map((id) => makeNote({ id })));
    signIn();

    await notesStore.getState().deleteNote("a");
    await vi.waitFor(() => expect(notesStore.getState().isSyncing).toBe(false));

    expect(platform.sent()).toEqual([
      "delete_note",
      "close_note_window",
      "trigger_sync",
      "get_all_notes",
      "get_sync_state",
    ]);
    expect(platform.argsOf("delete_note")).toEqual([{ noteId: "a" }]);
    expect(platform.argsOf("close_note_window")).toEqual([{ noteId: "a" }]);
    expect(notesStore.getState().notes.map((n) => n.id)).toEqual(["b"]);
  });

  it.each([
    {
      name: "a refused delete keeps the note and shows the list as stored",
      refuse: "delete_note",
      sent: ["delete_note", "get_all_notes"],
      left: ["a", "b"],
    },
    {
      name: "a refused window close leaves the note gone and starts no sync",
      refuse: "close_note_window",
      sent: ["delete_note", "close_note_window"],
      left: [],
    },
  ])("$name", async ({ refuse, sent, left }) => {
    const platform = installPlatform({ notes: ["a", "b"].map((id) => makeNote({ id })) }).refuse(refuse, "boom");
    notesStore.getState().setNotes([makeNote({ id: "a" })]);
    signIn();

    await expect(notesStore.getState().deleteNote("a")).rejects.toBe("boom");

    expect(platform.sent()).toEqual(sent);
    expect(notesStore.getState().notes.map((n) => n.id)).toEqual(left);
    expect(console.error).not.toHaveBeenCalled();
  });

  it("removes the note as soon as the program deleted it, before the window is closed", async () => {
    const platform = installPlatform();
    const closing = deferred<null>();
    platform.answer("close_note_window", () => closing.promise);
    notesStore.getState().setNotes([makeNote({ id: "a" })]);

    const running = notesStore.getState().deleteNote("a");
    await vi.waitFor(() => expect(platform.sent()).toContain("close_note_window"));
    expect(notesStore.getState().notes).toEqual([]);
    closing.resolve(null);
    await running;
  });
});
