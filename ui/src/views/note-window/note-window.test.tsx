import { act, fireEvent, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { kDeleteRefused, type NoteResponse } from "../../api";
import { deferred, installPlatform, type FakePlatform } from "../../test/fake-platform";
import { makeItems, makeNote } from "../../test/notes";
import { renderPage, screen, settle } from "../../test/render-page";

async function openNote(note: NoteResponse | null, id = note?.id ?? "gone") {
  const platform = installPlatform({ label: `note-${id}`, notes: note ? [note] : [] });
  const page = renderPage(`/?noteId=${id}`);
  await settle();
  return { platform, page, user: userEvent.setup() };
}

/** Answers update_note as the program would: the request merged over the note, one version up. */
function answerUpdates(platform: FakePlatform, note: NoteResponse) {
  platform.answer("update_note", ({ request }: Record<string, unknown>) => {
    const r = request as Partial<NoteResponse> & { version: number };
    return { ...note, ...r, version: r.version + 1 };
  });
}

const root = () => document.querySelector(".sticky-note")!;
const button = (name: string) => screen.getByRole("button", { name });
const queryButton = (name: string) => screen.queryByRole("button", { name });

describe("note window views", () => {
  it("shows Loading... until the note arrives, then the note", async () => {
    const platform = installPlatform({ label: "note-a" });
    const answer = deferred<NoteResponse | null>();
    platform.answer("get_note", () => answer.promise);
    renderPage("/?noteId=a");
    expect(root().className).toBe("sticky-note loading");
    expect(root().textContent).toBe("Loading...");

    await act(async () => answer.resolve(makeNote({ id: "a", title: "Hello", content: "line 1\n  line 2" })));
    expect(root().className).toBe("sticky-note color-sand");
    expect(screen.getByRole("heading", { name: "Hello" })).toBeTruthy();
    expect(document.querySelector(".note-text")!.textContent).toBe("line 1\n  line 2");
    expect(document.querySelector(".note-display")!.getAttribute("title")).toBe("Double-click to edit");
    expect(document.querySelector(".drag-handle")!.getAttribute("title")).toBe("Drag to move");
  });

  it.each([
    { name: "a note that does not exist", refuse: null, text: "Error: Note not found" },
    {
      name: "a refused load",
      refuse: "database disk image is malformed",
      text: "Error: database disk image is malformed",
    },
  ])("$name shows the error with only the drag strip and Close", async ({ refuse, text }) => {
    const platform = installPlatform({ label: "note-x" });
    if (refuse) platform.refuse("get_note", refuse);
    renderPage("/?noteId=x");
    await settle();

    expect(root().className).toBe("sticky-note error");
    expect(root().querySelector(".sticky-note-content")!.textContent).toBe(text);
    expect(root().querySelector(".drag-handle")).not.toBeNull();
    expect(queryButton("Edit")).toBeNull();
    expect(queryButton("Delete note")).toBeNull();

    fireEvent.mouseDown(root().querySelector(".drag-handle")!);
    fireEvent.click(button("×"));
    await settle();
    expect(platform.sent({ withPlatform: true })).toEqual(
      expect.arrayContaining(["plugin:window|start_dragging", "plugin:window|close"]),
    );
  });

  it.each([
    { name: "an empty colour is sand", color: "", type: "text", className: "sticky-note color-sand", shows: "text" },
    {
      name: "any colour goes in unchanged",
      color: "sky",
      type: "text",
      className: "sticky-note color-sky",
      shows: "text",
    },
    {
      name: "checklist in any letter case",
      color: "sand",
      type: "CheckList",
      className: "sticky-note color-sand",
      shows: "checklist",
    },
    {
      name: "a voice note shows as text",
      color: "sand",
      type: "voice",
      className: "sticky-note color-sand",
      shows: "text",
    },
  ])("$name", async ({ color, type, className, shows }) => {
    await openNote(makeNote({ id: "n", color, type, content: "body", checklistItems: makeItems("one") }));
    expect(root().className).toBe(className);
    expect(document.querySelector(shows === "checklist" ? ".checklist" : ".note-text")).not.toBeNull();
  });

  it("shows an empty text note's hint", async () => {
    await openNote(makeNote({ id: "n" }));
    expect(document.querySelector(".note-text")!.textContent).toBe("Double-click to edit...");
    expect(document.querySelector(".note-title")).toBeNull();
  });
});

describe("editing a text note", () => {
  it("saves the edited title and text, tells the other windows, and shows the answer", async () => {
    const note = makeNote({ id: "n", title: "Old", content: "old text", version: 4 });
    const { platform, user } = await openNote(note);
    answerUpdates(platform, note);

    await user.click(button("Edit"));
    expect(document.activeElement).toBe(screen.getByPlaceholderText("Title (optional)"));
    await user.clear(screen.getByPlaceholderText("Title (optional)"));
    await user.type(screen.getByPlaceholderText("Title (optional)"), "New");
    await user.type(screen.getByPlaceholderText("Note content..."), "!");
    await user.click(button("Save"));

    await waitFor(() => expect(platform.emitted).toEqual([{ event: "notes-changed", payload: undefined }]));
    expect(platform.argsOf("update_note")).toEqual([
      { request: { id: "n", title: "New", content: "old text!", version: 4 } },
    ]);
    expect(screen.getByRole("heading", { name: "New" })).toBeTruthy();
    expect(queryButton("Save")).toBeNull();
  });

  it("saves an emptied title and text as empty", async () => {
    const note = makeNote({ id: "n", title: "Title", content: "Text", version: 2 });
    const { platform, user } = await openNote(note);
    answerUpdates(platform, note);

    await user.dblClick(document.querySelector(".note-display")!);
    await user.clear(screen.getByPlaceholderText("Title (optional)"));
    await user.clear(screen.getByPlaceholderText("Note content..."));
    await user.click(button("Save"));

    await waitFor(() => expect(platform.argsOf("update_note")).toHaveLength(1));
    expect(platform.argsOf("update_note")[0]).toEqual({ request: { id: "n", title: "", content: "", version: 2 } });
    await waitFor(() => expect(document.querySelector(".note-text")!.textContent).toBe("Double-click to edit..."));
  });

  it("cancels back to the note without sending anything", async () => {
    const { platform, user } = await openNote(makeNote({ id: "n", title: "Keep", content: "kept" }));
    await user.click(button("Edit"));
    await user.type(screen.getByPlaceholderText("Title (optional)"), " changed");
    await user.click(button("Cancel"));
    await user.click(button("Edit"));
    expect((screen.getByPlaceholderText("Title (optional)") as HTMLInputElement).value).toBe("Keep");
    expect(platform.sent()).not.toContain("update_note");
  });

  it("keeps what was typed when a save fails, shows why above Save, and saves it on the next try", async () => {
    const note = makeNote({ id: "n", title: "Old", content: "old text", version: 4 });
    const { platform, user } = await openNote(note);
    platform.refuse("update_note", "database is locked");
    await user.click(button("Edit"));
    await user.clear(screen.getByPlaceholderText("Title (optional)"));
    await user.type(screen.getByPlaceholderText("Title (optional)"), "Typed title");
    await user.type(screen.getByPlaceholderText("Note content..."), " and more");
    await user.click(button("Save"));

    const line = await screen.findByRole("alert");
    expect(line.className).toBe("save-error");
    expect(line.textContent).toBe("database is locked");
    expect(line.nextElementSibling!.className).toBe("edit-actions");
    expect(root().className).toBe("sticky-note color-sand");
    expect((screen.getByPlaceholderText("Title (optional)") as HTMLInputElement).value).toBe("Typed title");
    expect((screen.getByPlaceholderText("Note content...") as HTMLTextAreaElement).value).toBe("old text and more");
    expect(platform.emitted).toEqual([]);

    answerUpdates(platform, note);
    await user.click(button("Save"));
    await waitFor(() => expect(screen.getByRole("heading", { name: "Typed title" })).toBeTruthy());
    expect(platform.argsOf("update_note")[1]).toEqual({
      request: { id: "n", title: "Typed title", content: "old text and more", version: 4 },
    });
    expect(platform.emitted.map((e) => e.event)).toEqual(["notes-changed"]);
    await user.click(button("Edit"));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("keeps the stored answer when only telling the other windows fails, so the next try sends its version", async () => {
    const note = makeNote({ id: "n", title: "T", version: 4 });
    const { platform, user } = await openNote(note);
    answerUpdates(platform, note);
    vi.spyOn(platform, "emit").mockRejectedValueOnce("Command plugin:event|emit not allowed by ACL");
    await user.click(button("Edit"));
    await user.type(screen.getByPlaceholderText("Title (optional)"), "2");
    await user.click(button("Save"));

    expect((await screen.findByRole("alert")).textContent).toBe("Command plugin:event|emit not allowed by ACL");
    expect((screen.getByPlaceholderText("Title (optional)") as HTMLInputElement).value).toBe("T2");
    await user.click(button("Save"));
    await waitFor(() => expect(queryButton("Save")).toBeNull());
    expect(platform.argsOf("update_note").map((a) => (a.request as { version: number }).version)).toEqual([4, 5]);
  });

  it("after a save kept as a copy, shows the note as stored, names the copy, and edits from the stored note", async () => {
    const note = makeNote({ id: "n", title: "Plan", content: "mine", version: 3 });
    const { platform, user } = await openNote(note);
    const stored = makeNote({ id: "n", title: "Plan", content: "theirs", version: 3 });
    platform.answer("update_note", () => ({ ...stored, conflictCopy: { id: "c", title: "Plan (conflict copy)" } }));
    await user.click(button("Edit"));
    await user.type(screen.getByPlaceholderText("Note content..."), " and more");
    await user.click(button("Save"));

    const line = await screen.findByRole("status");
    expect(line.className).toBe("save-notice");
    expect(line.textContent).toBe(
      "This note was changed on another device, so your changes were saved in a new note, “Plan (conflict copy)”.",
    );
    expect(document.querySelector(".note-text")!.textContent).toBe("theirs");
    expect(platform.emitted.map((e) => e.event)).toEqual(["notes-changed"]);

    answerUpdates(platform, stored);
    await user.click(button("Edit"));
    expect(screen.queryByRole("status")).toBeNull();
    expect((screen.getByPlaceholderText("Note content...") as HTMLTextAreaElement).value).toBe("theirs");
    await user.type(screen.getByPlaceholderText("Note content..."), "!");
    await user.click(button("Save"));
    await waitFor(() => expect(document.querySelector(".note-text")!.textContent).toBe("theirs!"));
    expect(screen.queryByRole("status")).toBeNull();
    expect(platform.argsOf("update_note")[1]).toEqual({
      request: { id: "n", title: "Plan", content: "theirs!", version: 3 },
    });
  });

  it("after a save into a note deleted elsewhere, shows the note brought back and says so", async () => {
    const note = makeNote({ id: "n", title: "Plan", content: "mine", version: 3 });
    const { platform, user } = await openNote(note);
    platform.answer("update_note", () => ({ ...note, content: "mine, kept", version: 1, restored: true }));
    await user.click(button("Edit"));
    await user.type(screen.getByPlaceholderText("Note content..."), ", kept");
    await user.click(button("Save"));

    const line = await screen.findByRole("status");
    expect([line.className, line.textContent]).toEqual([
      "save-notice",
      "This note had been deleted elsewhere; your changes brought it back.",
    ]);
    expect(document.querySelector(".note-text")!.textContent).toBe("mine, kept");
    expect(platform.emitted.map((e) => e.event)).toEqual(["notes-changed"]);

    answerUpdates(platform, note);
    await user.click(button("Edit"));
    await user.click(button("Save"));
    await waitFor(() => expect(queryButton("Save")).toBeNull());
    expect(screen.queryByRole("status")).toBeNull();
    expect(platform.argsOf("update_note")[1]).toMatchObject({ request: { version: 1 } });
  });

  it("drops a failed save's line with Cancel, also when the failure arrives after it", async () => {
    const { platform, user } = await openNote(makeNote({ id: "n", title: "T" }));
    platform.refuse("update_note", "Note not found");
    await user.click(button("Edit"));
    await user.click(button("Save"));
    await screen.findByRole("alert");
    await user.click(button("Cancel"));
    await user.click(button("Edit"));
    expect(screen.queryByRole("alert")).toBeNull();

    const late = deferred<NoteResponse>();
    platform.answer("update_note", () => late.promise);
    await user.click(button("Save"));
    await user.click(button("Cancel"));
    await act(async () => late.reject("database is locked"));
    await user.dblClick(document.querySelector(".note-display")!);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("editing a checklist", () => {
  it("opens an empty checklist in edit mode with the title focused; Cancel shows the hint", async () => {
    const { user } = await openNote(makeNote({ id: "c", type: "checklist" }));
    expect(document.activeElement).toBe(screen.getByPlaceholderText("Title (optional)"));
    await user.click(button("Cancel"));
    expect(screen.getByText("Click Edit to add checklist items.").className).toBe("note-text empty-checklist");
  });

  it("focuses the first row added to an empty list, and the only row when edit mode opens", async () => {
    const { user } = await openNote(makeNote({ id: "c", type: "checklist" }));
    await user.click(button("+ Add item"));
    expect(document.activeElement).toBe(screen.getByPlaceholderText("Checklist item"));
    await user.click(button("+ Add item"));
    expect(document.activeElement).toBe(button("+ Add item"));
  });

  it("puts the focus in the only item's field when edit mode opens on a one-item checklist", async () => {
    const { user } = await openNote(makeNote({ id: "c", type: "checklist", checklistItems: makeItems("only") }));
    await user.click(button("Edit"));
    expect(document.activeElement).toBe(screen.getByDisplayValue("only"));
  });

  it("sends every row with exactly its four keys, renumbered after a removal", async () => {
    const note = makeNote({ id: "c", type: "checklist", content: "hidden text", version: 7 });
    const { platform, user } = await openNote(note);
    answerUpdates(platform, note);
    for (let i = 0; i < 3; i++) await user.click(button("+ Add item"));
    const fields = screen.getAllByPlaceholderText("Checklist item");
    await user.type(fields[0], "first");
    await user.type(fields[2], "third");
    await user.click(screen.getAllByRole("checkbox")[2]);
    await user.click(screen.getAllByRole("button", { name: "Remove item" })[1]);
    await user.click(button("Save"));

    await waitFor(() => expect(platform.argsOf("update_note")).toHaveLength(1));
    const { request } = platform.argsOf("update_note")[0] as { request: Record<string, unknown> };
    expect(Object.keys(request)).toEqual(["id", "title", "content", "checklistItems", "version"]);
    expect(request).toMatchObject({ id: "c", title: "", content: "hidden text", version: 7 });
    const items = request.checklistItems as Record<string, unknown>[];
    expect(items.map((i) => [i.text, i.completed, i.position])).toEqual([
      ["first", false, 0],
      ["third", true, 1],
    ]);
    for (const item of items) {
      expect(Object.keys(item)).toEqual(["id", "text", "completed", "position"]);
      expect(item.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    }
  });

  it("keeps the rows as edited when a save fails", async () => {
    const note = makeNote({ id: "c", type: "checklist", checklistItems: makeItems("a", "b") });
    const { platform, user } = await openNote(note);
    platform.refuse("update_note", "Note not found");
    await user.click(button("Edit"));
    await user.type(screen.getAllByPlaceholderText("Checklist item")[1], "!");
    await user.click(screen.getAllByRole("button", { name: "Remove item" })[0]);
    await user.click(button("+ Add item"));
    await user.click(button("Save"));

    expect((await screen.findByRole("alert")).textContent).toBe("Note not found");
    expect(screen.getAllByPlaceholderText("Checklist item").map((f) => (f as HTMLInputElement).value)).toEqual([
      "b!",
      "",
    ]);
  });

  it("sends an empty list when every row was removed, leaving out an empty text", async () => {
    const note = makeNote({ id: "c", type: "checklist", title: "Trip", checklistItems: makeItems("a", "b") });
    const { platform, user } = await openNote(note);
    answerUpdates(platform, note);
    await user.click(button("Edit"));
    for (const remove of screen.getAllByRole("button", { name: "Remove item" })) await user.click(remove);
    await user.click(button("Save"));
    await waitFor(() => expect(platform.argsOf("update_note")).toHaveLength(1));
    expect(platform.argsOf("update_note")[0]).toEqual({
      request: { id: "c", title: "Trip", checklistItems: [], version: 1 },
    });
  });
});

describe("ticking an item in view mode", () => {
  const note = () =>
    makeNote({
      id: "c",
      type: "checklist",
      title: "T",
      content: "x",
      version: 3,
      checklistItems: [
        { id: "a", text: "A", completed: false, position: 5 },
        { id: "b", text: "B", completed: true, position: 9 },
      ],
    });

  it("shows the change at once, sends all items with only the one inverted, then tells the others", async () => {
    const { platform, user } = await openNote(note());
    const answer = deferred<NoteResponse>();
    platform.answer("update_note", () => answer.promise);

    await user.click(screen.getAllByRole("checkbox")[0]);
    expect(document.querySelectorAll(".checklist li.checked")).toHaveLength(2);
    expect(platform.argsOf("update_note")).toEqual([
      {
        request: {
          id: "c",
          checklistItems: [
            { id: "a", text: "A", completed: true, position: 5 },
            { id: "b", text: "B", completed: true, position: 9 },
          ],
          version: 3,
        },
      },
    ]);
    expect(platform.emitted).toEqual([]);

    await act(async () =>
      answer.resolve({ ...note(), version: 4, checklistItems: [{ id: "a", text: "A", completed: true, position: 0 }] }),
    );
    await settle();
    expect(platform.emitted.map((e) => e.event)).toEqual(["notes-changed"]);
    expect(document.querySelectorAll(".checklist li")).toHaveLength(1);
  });

  it("undoes a refused tick, shows why in a line, and stays usable", async () => {
    const { platform, user } = await openNote(note());
    platform.refuse("update_note", "Failed to upsert note");
    await user.click(screen.getAllByRole("checkbox")[0]);

    const line = await screen.findByRole("alert");
    expect(line.className).toBe("save-error");
    expect(line.textContent).toBe("Failed to upsert note");
    expect(root().className).toBe("sticky-note color-sand");
    expect(screen.getAllByRole("checkbox").map((box) => (box as HTMLInputElement).checked)).toEqual([false, true]);
    expect(platform.emitted).toEqual([]);

    answerUpdates(platform, note());
    await user.click(screen.getAllByRole("checkbox")[0]);
    await waitFor(() => expect(platform.emitted.map((e) => e.event)).toEqual(["notes-changed"]));
    expect(screen.getAllByRole("checkbox").map((box) => (box as HTMLInputElement).checked)).toEqual([true, true]);
    await user.click(button("Edit"));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows the note as stored and names the copy when the tick was kept in one", async () => {
    const { platform, user } = await openNote(note());
    const stored = { ...note(), version: 7, checklistItems: [{ id: "z", text: "Theirs", completed: false, position: 0 }] };
    platform.answer("update_note", () => ({ ...stored, conflictCopy: { id: "copy", title: "T (conflict copy)" } }));
    await user.click(screen.getAllByRole("checkbox")[0]);

    const line = await screen.findByRole("status");
    expect(line.className).toBe("save-notice");
    expect(line.textContent).toContain("“T (conflict copy)”");
    expect(document.querySelector(".checklist")!.textContent).toBe("Theirs");
  });

  // The second click comes once the first tick's answer is shown: how soon the page shows it after a
  // real double-click is the engine's timing, which a test must not depend on.
  it("changes the item twice when the first tick is answered before the second click", async () => {
    const { platform, user } = await openNote(note());
    answerUpdates(platform, note());
    await user.click(screen.getAllByRole("checkbox")[0]);
    await settle();
    await user.click(screen.getAllByRole("checkbox")[0]);
    await settle();
    expect(platform.argsOf("update_note")).toHaveLength(2);
    expect(queryButton("Save")).toBeNull();
  });

  it("makes one change on a double-click made before the first tick is answered, and stays in view mode", async () => {
    const { platform, user } = await openNote(note());
    const answer = deferred<NoteResponse>();
    platform.answer("update_note", () => answer.promise);
    await user.dblClick(screen.getAllByRole("checkbox")[0]);
    await act(async () => answer.resolve({ ...note(), version: 4, checklistItems: toggleFirst(note()) }));
    await settle();
    expect(platform.argsOf("update_note")).toHaveLength(1);
    expect(screen.getAllByRole("checkbox").map((box) => (box as HTMLInputElement).checked)).toEqual([true, true]);
    expect(queryButton("Save")).toBeNull();
  });
});

const toggleFirst = (note: NoteResponse) =>
  note.checklistItems.map((item, i) => (i === 0 ? { ...item, completed: !item.completed } : item));

/** The controls that make a change: Save in edit mode, Delete, and the checkboxes in view mode. */
const changeControls = () =>
  [...document.querySelectorAll<HTMLButtonElement | HTMLInputElement>(".save-btn, .delete-btn, .checklist input")].map(
    (control) => ({ control: control.className || control.type, disabled: control.disabled }),
  );

describe("one change at a time", () => {
  const note = () =>
    makeNote({ id: "c", type: "checklist", title: "T", version: 3, checklistItems: makeItems("a", "b") });
  const answered = ["answered", "refused"] as const;

  it.each(answered)("while a tick waits, no other change is made or asked; all come back when %s", async (outcome) => {
    const { platform, user } = await openNote(note());
    const answer = deferred<NoteResponse>();
    platform.answer("update_note", () => answer.promise);
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(true);

    await user.click(screen.getAllByRole("checkbox")[0]);
    expect(changeControls()).toEqual([
      { control: "delete-btn", disabled: true },
      { control: "checkbox", disabled: true },
      { control: "checkbox", disabled: true },
    ]);
    await user.click(screen.getAllByRole("checkbox")[1]);
    await user.click(button("Delete note"));
    expect(confirm).not.toHaveBeenCalled();
    expect(platform.sent()).not.toContain("delete_note");
    expect(platform.argsOf("update_note")).toHaveLength(1);

    await act(async () =>
      outcome === "answered"
        ? answer.resolve({ ...note(), version: 4, checklistItems: toggleFirst(note()) })
        : answer.reject("database is locked"),
    );
    await settle();
    expect(changeControls().every((c) => !c.disabled)).toBe(true);
    answerUpdates(platform, note());
    await user.click(screen.getAllByRole("checkbox")[1]);
    await waitFor(() => expect(platform.argsOf("update_note")).toHaveLength(2));
  });

  it.each(answered)("while a Save waits, Save and Delete do nothing; they come back when %s", async (outcome) => {
    const { platform, user } = await openNote(note());
    const answer = deferred<NoteResponse>();
    platform.answer("update_note", () => answer.promise);
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(true);

    await user.click(button("Edit"));
    await user.type(screen.getByPlaceholderText("Title (optional)"), "!");
    await user.click(button("Save"));
    expect(changeControls()).toEqual([
      { control: "delete-btn", disabled: true },
      { control: "save-btn", disabled: true },
    ]);
    await user.click(button("Save"));
    await user.click(button("Delete note"));
    expect(confirm).not.toHaveBeenCalled();
    expect(platform.sent()).not.toContain("delete_note");
    expect(platform.argsOf("update_note")).toHaveLength(1);

    await act(async () =>
      outcome === "answered" ? answer.resolve({ ...note(), title: "T!", version: 4 }) : answer.reject("Note not found"),
    );
    await settle();
    expect(changeControls().length).toBeGreaterThan(1);
    expect(changeControls().every((c) => !c.disabled)).toBe(true);
    await user.click(button("Delete note"));
    expect(confirm).toHaveBeenCalledTimes(1);
  });

  // One act() is one turn: React draws nothing until it ends, so the second control is still drawn
  // enabled when it is pressed, as on a double-click the engine delivers before the page redraws. (A
  // tick is drawn at once, since React settles a checkbox's state after its event: a Delete after it
  // meets a disabled button.)
  it.each([
    { name: "two clicks of Save", edit: true, press: ["Save", "Save"], sent: ["update_note"], asked: 0 },
    { name: "a Save and a Delete", edit: true, press: ["Save", "Delete note"], sent: ["update_note"], asked: 0 },
    { name: "two clicks of Delete", edit: false, press: ["Delete note", "Delete note"], sent: ["delete_note"], asked: 1 },
    { name: "a Delete and a tick", edit: false, press: ["Delete note", "tick"], sent: ["delete_note"], asked: 1 },
  ])("$name in one turn make one change, and ask no more", async ({ edit, press, sent, asked }) => {
    const { platform, user } = await openNote(note());
    platform.answer("update_note", () => deferred<NoteResponse>().promise);
    platform.answer("delete_note", () => deferred<null>().promise);
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(true);
    if (edit) await user.click(button("Edit"));
    const before = platform.sent().length;

    const controls = press.map((name) => (name === "tick" ? screen.getAllByRole("checkbox")[0] : button(name)));
    await act(async () => controls.forEach((control) => control.click()));
    await settle();
    expect(platform.sent().slice(before)).toEqual(sent);
    expect(confirm, "the Delete's question").toHaveBeenCalledTimes(asked);
  });

  it("while a Delete waits, no tick is made", async () => {
    const { platform, user } = await openNote(note());
    const answer = deferred<null>();
    platform.answer("delete_note", () => answer.promise);
    vi.spyOn(window, "confirm").mockReturnValue(true);

    await user.click(button("Delete note"));
    expect(changeControls().every((c) => c.disabled)).toBe(true);
    await user.click(screen.getAllByRole("checkbox")[0]);
    expect(platform.sent()).not.toContain("update_note");
    await act(async () => answer.resolve(null));
    await waitFor(() => expect(platform.sent({ withPlatform: true })).toContain("plugin:window|close"));
  });
});

describe("delete, close and drag", () => {
  it("sends nothing when the delete is cancelled", async () => {
    const { platform, user } = await openNote(makeNote({ id: "n", title: "Plan" }));
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    await user.click(button("Delete note"));
    expect(confirm).toHaveBeenCalledWith("Delete “Plan”? This cannot be undone.");
    expect(platform.sent({ withPlatform: true })).not.toContain("delete_note");
  });

  it("deletes, tells the other windows, then closes its own window", async () => {
    const { platform, user } = await openNote(makeNote({ id: "n" }));
    vi.spyOn(window, "confirm").mockReturnValue(true);
    const before = platform.calls.length;
    await user.click(button("Delete note"));
    await waitFor(() => expect(platform.sent({ withPlatform: true })).toContain("plugin:window|close"));
    expect(platform.calls.slice(before).map((c) => [c.cmd, c.args])).toEqual([
      ["delete_note", { noteId: "n" }],
      ["plugin:event|emit", { event: "notes-changed" }],
      ["plugin:window|close", {}],
    ]);
  });

  it.each([
    { name: "refused as made from a note that changed", refusal: kDeleteRefused, line: "save-notice", role: "status" },
    { name: "that failed", refusal: "database is locked", line: "save-error", role: "alert" },
  ])("after a Delete $name, shows the note as stored with a line, and the next Delete deletes it", async (c) => {
    const { platform, user } = await openNote(makeNote({ id: "n", title: "Plan", content: "mine", version: 2 }));
    const stored = makeNote({ id: "n", title: "Plan", content: "theirs", version: 5 });
    platform.refuse("delete_note", c.refusal).answer("get_note", stored);
    vi.spyOn(window, "confirm").mockReturnValue(true);
    await user.click(button("Edit"));
    await user.type(screen.getByPlaceholderText("Note content..."), " typed");
    await user.click(button("Delete note"));

    const line = await screen.findByRole(c.role);
    expect([line.className, line.textContent]).toEqual([c.line, c.refusal]);
    expect(platform.argsOf("get_note")).toEqual([{ noteId: "n" }, { noteId: "n" }]);
    expect(document.querySelector(".note-text")!.textContent).toBe("theirs");
    expect(queryButton("Save")).toBeNull();
    expect(platform.emitted).toEqual([]);
    expect(platform.sent({ withPlatform: true })).not.toContain("plugin:window|close");
    await user.click(button("Edit"));
    expect((screen.getByPlaceholderText("Note content...") as HTMLTextAreaElement).value).toBe("theirs");

    platform.answer("delete_note", null);
    await user.click(button("Delete note"));
    await waitFor(() => expect(platform.sent({ withPlatform: true })).toContain("plugin:window|close"));
    expect(platform.argsOf("delete_note")).toHaveLength(2);
  });

  it.each([
    { name: "is gone", reload: () => null, text: "Error: Note not found" },
    { name: "cannot be read", reload: () => Promise.reject("disk I/O error"), text: "Error: disk I/O error" },
  ])("after a refused Delete, a note that $name shows as at loading", async ({ reload, text }) => {
    const { platform, user } = await openNote(makeNote({ id: "n", title: "Plan" }));
    platform.refuse("delete_note", kDeleteRefused).answer("get_note", reload);
    vi.spyOn(window, "confirm").mockReturnValue(true);
    await user.click(button("Delete note"));
    await waitFor(() => expect(root().className).toBe("sticky-note error"));
    expect(root().querySelector(".sticky-note-content")!.textContent).toBe(text);
  });

  it("shows a failure to close after a delete", async () => {
    const { platform, user } = await openNote(makeNote({ id: "n" }));
    vi.spyOn(window, "confirm").mockReturnValue(true);
    platform.refuse("plugin:window|close", "window is gone");
    await user.click(button("Delete note"));
    await waitFor(() => expect(root().textContent).toContain("Error: window is gone"));
  });

  it("closes while editing without saving, and only logs a refused close", async () => {
    const { platform, user } = await openNote(makeNote({ id: "n", title: "T" }));
    platform.refuse("plugin:window|close", "not allowed");
    await user.click(button("Edit"));
    await user.click(button("×"));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith("Failed to close window:", "not allowed"));
    expect(platform.sent()).not.toContain("update_note");
    expect(root().className).toBe("sticky-note color-sand");
  });

  it("starts dragging on a press of any button without selecting text, logging a refusal", async () => {
    const { platform } = await openNote(makeNote({ id: "n" }));
    platform.refuse("plugin:window|start_dragging", "Command plugin:window|start_dragging not allowed by ACL");
    const handle = document.querySelector(".drag-handle")!;
    const press = new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 2 });
    act(() => {
      handle.dispatchEvent(press);
    });
    expect(press.defaultPrevented).toBe(true);
    await waitFor(() =>
      expect(console.error).toHaveBeenCalledWith(
        "Failed to start dragging:",
        "Command plugin:window|start_dragging not allowed by ACL",
      ),
    );
  });
});
