import { act, fireEvent, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { kDeleteRefused } from "../../api";
import { notesStore } from "../../store";
import { deferred, installPlatform, kIdentity } from "../../test/fake-platform";
import { makeItems, makeNote } from "../../test/notes";
import { renderPage, screen, settle } from "../../test/render-page";

const kNotes = [
  makeNote({ id: "groceries", title: "Groceries", content: "milk" }),
  makeNote({ id: "plan", title: "Plan", content: "roadmap", pinned: true }),
  makeNote({ id: "old", title: "Old", archived: true }),
  makeNote({ id: "keep", title: "Keep", pinned: true, archived: true }),
];

async function startLibrary(setup: Parameters<typeof installPlatform>[0] = {}) {
  const platform = installPlatform({ notes: kNotes, ...setup });
  const page = renderPage("/");
  await settle();
  return { platform, page, user: userEvent.setup() };
}

const cardTitles = () => [...document.querySelectorAll(".note-card-title")].map((el) => el.textContent);
const navItem = (label: string) =>
  within(screen.getByRole("navigation", { name: "Notes filters" })).getByRole("button", {
    name: new RegExp(`^${label}`),
  });

describe("library filters, counts and search", () => {
  it("counts over the whole list and lists each filter's notes", async () => {
    const { user } = await startLibrary();
    const nav = screen.getByRole("navigation", { name: "Notes filters" });
    const counts = [...nav.querySelectorAll(".nav-item")].map((b) => b.textContent);
    expect(counts).toEqual(["All notes2", "Pinned1", "Archived2"]);
    expect(cardTitles()).toEqual(["Groceries", "Plan"]);
    expect(screen.getByText("2 notes")).toBeTruthy();

    await user.click(within(screen.getByRole("tablist")).getByText("Pinned"));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Pinned");
    expect(cardTitles()).toEqual(["Plan", "Keep"]);
    expect(navItem("Pinned").className).toBe("nav-item active");

    await user.click(navItem("Archived"));
    expect(cardTitles()).toEqual(["Old", "Keep"]);
    expect(document.querySelector(".filter-tab.active")?.textContent).toBe("Archived");
  });

  it("searches title and text, keeps the counts, and says when nothing matched", async () => {
    const { user } = await startLibrary();
    const search = screen.getByPlaceholderText("Search your notes…");

    await user.type(search, "ROAD");
    expect(notesStore.getState().searchQuery).toBe("ROAD");
    expect(cardTitles()).toEqual(["Plan"]);
    expect(screen.getByText("1 note")).toBeTruthy();
    expect(navItem("All notes").textContent).toBe("All notes2");

    await user.type(search, "x");
    expect(screen.getByText("0 notes")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "No notes found" })).toBeTruthy();
    expect(screen.getByText("Try a different search term.")).toBeTruthy();
  });

  it("invites creating a note when a filter is empty without a search", async () => {
    const { user } = await startLibrary({ notes: [makeNote({ id: "a" })] });
    await user.click(navItem("Archived"));
    expect(screen.getByText("Create a note to start building your workspace.")).toBeTruthy();
  });
});

describe("note cards", () => {
  it.each([
    {
      name: "a checklist shows three items and how many more",
      note: makeNote({ id: "c", type: "Checklist", checklistItems: makeItems("a", "b", "c", "d", "e") }),
      rows: ["a", "b", "c"],
      lines: ["+2 more"],
    },
    {
      name: "a checklist without items",
      note: makeNote({ id: "c", type: "checklist" }),
      rows: [],
      lines: ["Empty checklist"],
    },
    { name: "an empty text note", note: makeNote({ id: "t", type: "voice" }), rows: [], lines: ["Empty note"] },
  ])("$name", async ({ note, rows, lines }) => {
    await startLibrary({ notes: [note] });
    const card = document.querySelector(".note-card")!;
    expect([...card.querySelectorAll(".checklist-preview-item")].map((r) => r.textContent)).toEqual(rows);
    expect([...card.querySelectorAll(".checklist-more, .note-card-preview")].map((r) => r.textContent)).toEqual(lines);
    expect(card.querySelector(".note-card-title")).toBeNull();
    expect(within(card as HTMLElement).getByRole("button", { name: "Delete note" })).toBeTruthy();
  });

  it("carries its colour unchanged, a pin badge, and the title in the delete button's name", async () => {
    await startLibrary({ notes: [makeNote({ id: "x", title: "Plan", color: "teal", pinned: true })] });
    const card = document.querySelector(".note-card")!;
    expect(card.className).toBe("note-card note-color-teal");
    expect(card.querySelector(".pin-indicator")?.textContent).toBe("📌");
    expect(screen.getByRole("button", { name: "Delete Plan" })).toBeTruthy();
  });

  it("opens the note's window on a click, and logs a refusal", async () => {
    const { platform, user } = await startLibrary();
    platform.refuse("open_note_window", "window failed");
    await user.click(screen.getByText("Groceries"));
    expect(platform.argsOf("open_note_window")).toEqual([{ request: { noteId: "groceries" } }]);
    await waitFor(() => expect(console.error).toHaveBeenCalledWith("Failed to open note window:", "window failed"));
  });

  it("asks before deleting, and sends nothing when cancelled", async () => {
    const { platform, user } = await startLibrary();
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    await user.click(screen.getByRole("button", { name: "Delete Groceries" }));
    expect(confirm).toHaveBeenCalledWith("Delete “Groceries”? This cannot be undone.");
    expect(platform.sent()).not.toContain("delete_note");
    expect(platform.sent()).not.toContain("open_note_window");
  });

  it("deletes after OK without opening the note, and closes its window", async () => {
    const { platform, user } = await startLibrary({ notes: [makeNote({ id: "u" }), ...kNotes] });
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(true);
    platform.answer("get_all_notes", kNotes);
    await user.click(screen.getAllByRole("button", { name: "Delete note" })[0]);
    expect(confirm).toHaveBeenCalledWith("Delete “Untitled note”? This cannot be undone.");
    await waitFor(() => expect(platform.sent().slice(-2)).toEqual(["delete_note", "close_note_window"]));
    expect(platform.argsOf("delete_note")).toEqual([{ noteId: "u" }]);
    expect(platform.sent()).not.toContain("open_note_window");
    expect(notesStore.getState().notes.map((n) => n.id)).not.toContain("u");
  });

  it("logs a refused delete", async () => {
    const { platform, user } = await startLibrary();
    vi.spyOn(window, "confirm").mockReturnValue(true);
    platform.refuse("delete_note", "Failed to delete note");
    await user.click(screen.getByRole("button", { name: "Delete Groceries" }));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith("Failed to delete note:", "Failed to delete note"));
  });
});

describe("a card's Delete and the list it was made from", () => {
  const deleteButton = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

  it("is not offered while the list is being loaded again, and comes back with the list", async () => {
    const { platform, user } = await startLibrary();
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(true);
    const reload = deferred<unknown>();
    platform.answer("get_all_notes", () => reload.promise);

    await act(async () => platform.fire("notes-changed"));
    expect(deleteButton("Delete Groceries").disabled).toBe(true);
    await user.click(deleteButton("Delete Groceries"));
    expect(confirm).not.toHaveBeenCalled();

    await act(async () => reload.resolve([makeNote({ id: "groceries", title: "Groceries, changed" })]));
    expect(deleteButton("Delete Groceries, changed").disabled).toBe(false);
    await user.click(deleteButton("Delete Groceries, changed"));
    expect(confirm).toHaveBeenCalledWith("Delete “Groceries, changed”? This cannot be undone.");
    await waitFor(() => expect(platform.argsOf("delete_note")).toEqual([{ noteId: "groceries" }]));
  });

  it("is not made when a load was sent in the same turn, before the card was drawn disabled", async () => {
    const { platform } = await startLibrary();
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(true);
    platform.answer("get_all_notes", () => new Promise(() => {}));
    act(() => {
      void notesStore.getState().loadNotes();
      screen.getByRole("button", { name: "Delete Groceries" }).click();
    });
    expect(confirm).not.toHaveBeenCalled();
    expect(platform.sent()).not.toContain("delete_note");
  });

  it.each([
    {
      name: "refused as made from a note that changed",
      refusal: kDeleteRefused,
      role: "status",
      className: "delete-notice",
      text: "“Plan, changed” was changed elsewhere, so it was not deleted.",
    },
    {
      name: "that failed",
      refusal: "database is locked",
      role: "alert",
      className: "delete-notice failed",
      text: "“Plan, changed” was not deleted: database is locked",
    },
  ])("says above the notes that a Delete $name left the note, shown as stored", async (c) => {
    const { platform, user } = await startLibrary();
    vi.spyOn(window, "confirm").mockReturnValue(true);
    const stored = kNotes.map((n) => (n.id === "plan" ? { ...n, title: "Plan, changed" } : n));
    platform.refuse("delete_note", c.refusal).answer("get_all_notes", stored);

    await user.click(screen.getByRole("button", { name: "Delete Plan" }));
    const notice = await screen.findByRole(c.role);
    expect([notice.className, notice.textContent]).toEqual([c.className, c.text]);
    expect(notice.nextElementSibling!.className).toBe("content-toolbar");
    expect(cardTitles()).toEqual(["Groceries", "Plan, changed"]);
    expect(console.error).toHaveBeenCalledWith("Failed to delete note:", c.refusal);

    await user.click(within(notice).getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole(c.role)).toBeNull();
  });

  it.each([
    { name: "the next Delete", press: "Delete Groceries" },
    { name: "a new note", press: "New note" },
  ])("keeps the notice until $name", async ({ press }) => {
    const { platform, user } = await startLibrary();
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(true);
    platform.refuse("delete_note", kDeleteRefused).answer("create_note", makeNote({ id: "fresh" }));
    await user.click(screen.getByRole("button", { name: "Delete Plan" }));
    await screen.findByRole("status");
    await user.click(navItem("Pinned"));
    await user.click(navItem("All notes"));
    expect(screen.getByRole("status")).toBeTruthy();

    confirm.mockReturnValue(false);
    await user.click(screen.getByRole("button", { name: press }));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("says nothing when the note was deleted and only its window failed to close", async () => {
    const { platform, user } = await startLibrary();
    vi.spyOn(window, "confirm").mockReturnValue(true);
    platform.refuse("close_note_window", "window is gone");
    await user.click(screen.getByRole("button", { name: "Delete Plan" }));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith("Failed to delete note:", "window is gone"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(cardTitles()).toEqual(["Groceries"]);
  });
});

describe("creating", () => {
  it.each([
    { button: "New note", type: "text" },
    { button: "New checklist", type: "checklist" },
  ])("$button creates a $type note, lists it last and opens its window", async ({ button, type }) => {
    const { platform, user } = await startLibrary();
    platform.answer("create_note", makeNote({ id: "fresh", title: "Fresh", type }));
    await user.click(screen.getByRole("button", { name: button }));
    await waitFor(() => expect(platform.argsOf("open_note_window")).toEqual([{ request: { noteId: "fresh" } }]));
    expect(platform.argsOf("create_note")).toEqual([{ request: { type, title: "", content: "", color: "sand" } }]);
    expect(cardTitles()).toEqual(["Groceries", "Plan", "Fresh"]);
  });

  it("creates a text note from the empty state", async () => {
    const { platform, user } = await startLibrary({ notes: [] });
    platform.answer("create_note", makeNote({ id: "fresh" }));
    await user.click(screen.getByRole("button", { name: "Create note" }));
    await waitFor(() => expect(platform.sent()).toContain("open_note_window"));
    expect(platform.argsOf("create_note")[0]).toMatchObject({ request: { type: "text" } });
  });

  it("keeps a created note whose window fails to open, and logs the failure", async () => {
    const { platform, user } = await startLibrary({ notes: [] });
    platform.answer("create_note", makeNote({ id: "fresh", title: "Fresh" })).refuse("open_note_window", "no window");
    await user.click(screen.getByRole("button", { name: "New note" }));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith("Failed to create note:", "no window"));
    expect(cardTitles()).toEqual(["Fresh"]);
  });
});

describe("the notes-changed subscription", () => {
  it("reloads the list on each event, and syncs only when subscribed signed in", async () => {
    const { platform } = await startLibrary();
    platform.answer("get_all_notes", [makeNote({ id: "n", title: "From a note window" })]);
    const before = platform.sent().length;

    await act(async () => platform.fire("notes-changed"));
    await settle();
    expect(platform.sent().slice(before)).toEqual(["get_all_notes"]);
    expect(cardTitles()).toEqual(["From a note window"]);
  });

  it("is renewed with the new sign-in state whenever it flips", async () => {
    const { platform } = await startLibrary();
    const firstId = platform.argsOf("plugin:event|listen")[0].handler;

    act(() => notesStore.getState().setAuthState({ isAuthenticated: true, identity: kIdentity }));
    await settle();
    expect(platform.argsOf("plugin:event|unlisten")).toEqual([{ event: "notes-changed", handler: firstId }]);
    expect(platform.listenerCount("notes-changed")).toBe(1);

    const before = platform.sent().length;
    await act(async () => platform.fire("notes-changed"));
    await settle();
    expect(platform.sent().slice(before)).toEqual(["get_all_notes", "trigger_sync", "get_all_notes", "get_sync_state"]);

    // A new identity with the same flag keeps the subscription.
    act(() => notesStore.getState().setAuthState({ isAuthenticated: true, identity: null }));
    await settle();
    expect(platform.argsOf("plugin:event|unlisten")).toHaveLength(1);

    act(() => notesStore.getState().setAuthState({ isAuthenticated: false, identity: null }));
    await settle();
    expect(platform.argsOf("plugin:event|unlisten")).toHaveLength(2);
    const last = platform.sent().length;
    await act(async () => platform.fire("notes-changed"));
    await settle();
    expect(platform.sent().slice(last)).toEqual(["get_all_notes"]);
  });

  it("ends a subscription that is replaced before the platform confirmed it", async () => {
    const platform = installPlatform();
    const confirmations: ((id: number) => void)[] = [];
    platform.listen = (event) => {
      platform.calls.push({ cmd: "plugin:event|listen", args: { event } });
      return new Promise<number>((resolve) => confirmations.push(resolve));
    };
    renderPage("/");
    await settle();
    act(() => notesStore.getState().setAuthState({ isAuthenticated: true, identity: kIdentity }));
    expect(platform.argsOf("plugin:event|unlisten")).toEqual([]);

    confirmations[0](41);
    await settle();
    expect(platform.argsOf("plugin:event|unlisten")).toEqual([{ event: "notes-changed", handler: 41 }]);
  });
});

describe("sidebar", () => {
  it.each([
    { stored: "collapsed", collapsed: true, written: "expanded", label: "Expand sidebar" },
    { stored: "Collapsed", collapsed: false, written: "collapsed", label: "Collapse sidebar" },
    { stored: null, collapsed: false, written: "collapsed", label: "Collapse sidebar" },
  ])("starts from the stored $stored and writes $written on toggle", async ({ stored, collapsed, written, label }) => {
    if (stored !== null) window.localStorage.setItem("vellumark-sidebar", stored);
    const { user } = await startLibrary();
    const root = document.querySelector(".library-window")!;
    expect(root.classList.contains("sidebar-collapsed")).toBe(collapsed);

    await user.click(screen.getByRole("button", { name: label }));
    expect(window.localStorage.getItem("vellumark-sidebar")).toBe(written);
    expect(root.classList.contains("sidebar-collapsed")).toBe(!collapsed);
  });
});

describe("sync status and sync buttons", () => {
  it("shows a failed sync's text as its second line and tooltip", async () => {
    await startLibrary({ signedIn: true });
    act(() => notesStore.setState({ syncError: "Sync already in progress", syncState: { pending_count: 0 } }));
    const status = document.querySelector(".sync-status")!;
    expect(status.getAttribute("title")).toBe("Sync already in progress");
    expect(status.textContent).toBe("Sync failedSync already in progress");
    expect(status.querySelector(".status-dot")!.className).toBe("status-dot");
  });

  it("offers the top-bar sync only when signed in, disabled while syncing", async () => {
    const { platform, user } = await startLibrary({ signedIn: true });
    const running = deferred<unknown>();
    platform.answer("trigger_sync", () => running.promise);
    await user.click(screen.getByTitle("Sync notes"));
    expect((screen.getByTitle("Sync notes") as HTMLButtonElement).disabled).toBe(true);
    expect(document.querySelector(".sync-status")!.textContent).toMatch(/^Syncing changes/);
    running.resolve({ notes_pulled: 0, notes_pushed: 0, conflicts: 0, errors: [] });
    await waitFor(() => expect((screen.getByTitle("Sync notes") as HTMLButtonElement).disabled).toBe(false));
  });

  it("has no top-bar sync when signed out", async () => {
    await startLibrary();
    expect(screen.queryByTitle("Sync notes")).toBeNull();
  });
});

describe("settings", () => {
  it("closes on its button or a press outside its panel, reloading the list", async () => {
    const { platform, user } = await startLibrary();
    await user.click(screen.getByTitle("Settings & account"));
    fireEvent.mouseDown(document.querySelector(".settings-content")!);
    expect(document.querySelector(".settings-modal")).not.toBeNull();

    const before = platform.sent().length;
    fireEvent.mouseDown(document.querySelector(".settings-modal")!);
    expect(document.querySelector(".settings-modal")).toBeNull();
    await settle();
    expect(platform.sent().slice(before)).toEqual(["get_all_notes"]);

    await user.click(screen.getByRole("button", { name: "Settings" }));
    await user.click(screen.getByRole("button", { name: "Close settings" }));
    expect(document.querySelector(".settings-modal")).toBeNull();
  });

  it("signs in from the card, waiting for the browser, then shows the account", async () => {
    const { platform, user } = await startLibrary();
    const completion = deferred<unknown>();
    platform
      .answer("start_auth_flow", { authorization_url: "https://login.example.com/a" })
      .answer("complete_auth_flow", () => completion.promise);
    await user.click(screen.getByTitle("Settings & account"));
    expect(screen.getByText("Sign in to sync your notes across devices.")).toBeTruthy();

    await user.click(screen.getByRole("button", { name: "Sign in with Microsoft" }));
    const waiting = screen.getByRole("button", { name: "Waiting for Microsoft…" }) as HTMLButtonElement;
    expect(waiting.disabled).toBe(true);
    expect(screen.getByText("Finish signing in in your browser. This window will update automatically.")).toBeTruthy();

    await act(async () => completion.resolve({ identity: kIdentity }));
    await settle();
    expect(screen.getByText("ada@example.com")).toBeTruthy();
    expect(screen.getByText("Connected to Zonvia Cloud")).toBeTruthy();
    expect(screen.getByText("tenant-1:object-1")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Sync now" })).toBeTruthy();
  });

  it("shows a failed sign-in in the card, and a second try clears it", async () => {
    const { platform, user } = await startLibrary();
    platform.refuse("start_auth_flow", "Cannot listen for OAuth callback on port 8765: in use");
    await user.click(screen.getByTitle("Settings & account"));
    await user.click(screen.getByRole("button", { name: "Sign in with Microsoft" }));
    await waitFor(() =>
      expect(document.querySelector(".error-message")?.textContent).toBe(
        "Cannot listen for OAuth callback on port 8765: in use",
      ),
    );
    const retry = deferred<unknown>();
    platform.answer("start_auth_flow", () => retry.promise);
    await user.click(screen.getByRole("button", { name: "Sign in with Microsoft" }));
    expect(document.querySelector(".error-message")).toBeNull();
    retry.reject("not available in this build");
    await waitFor(() =>
      expect(document.querySelector(".error-message")?.textContent).toBe("not available in this build"),
    );
  });

  it("signs out to the sign-in card, and a restored identity shows as Signed in", async () => {
    const { platform, user } = await startLibrary({ signedIn: true });
    act(() => notesStore.getState().setAuthState({ isAuthenticated: true, identity: { ...kIdentity, email: null } }));
    await user.click(screen.getByTitle("Settings & account"));
    expect(screen.getByText("Signed in")).toBeTruthy();

    await user.click(screen.getByRole("button", { name: "Sign out" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Sign in with Microsoft" })).toBeTruthy());
    expect(platform.sent()).toContain("sign_out");
  });

  it("shows Syncing… on the large button while a sync runs", async () => {
    const { platform, user } = await startLibrary({ signedIn: true });
    const running = deferred<unknown>();
    platform.answer("trigger_sync", () => running.promise);
    await user.click(screen.getByTitle("Settings & account"));
    await user.click(screen.getByRole("button", { name: "Sync now" }));
    expect((screen.getByRole("button", { name: "Syncing…" }) as HTMLButtonElement).disabled).toBe(true);
    running.resolve({ notes_pulled: 0, notes_pushed: 0, conflicts: 0, errors: ["Push failed: 500"] });
    await waitFor(() => expect(screen.getByRole("button", { name: "Sync now" })).toBeTruthy());
    expect(notesStore.getState().syncError).toBe("Push failed: 500");
  });
});
