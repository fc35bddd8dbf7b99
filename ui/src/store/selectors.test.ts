import { describe, expect, it } from "vitest";
import { makeNote } from "../test/notes";
import { countsByFilter, resultCountText, syncStatusView, visibleNotes, type NoteFilter } from "./selectors";

const notes = [
  makeNote({ id: "plain", title: "Groceries", content: "milk\neggs" }),
  makeNote({ id: "pinned", title: "Plan", content: "Q3 roadmap", pinned: true }),
  makeNote({ id: "archived", title: "Old", content: "done", archived: true }),
  makeNote({ id: "pinned-archived", title: "Keep", content: "  two spaces", pinned: true, archived: true }),
  makeNote({
    id: "checklist",
    type: "checklist",
    title: "Trip",
    checklistItems: [{ id: "i", text: "passport", completed: false, position: 0 }],
  }),
];

describe("filters", () => {
  it.each<{ filter: NoteFilter; listed: string[] }>([
    { filter: "all", listed: ["plain", "pinned", "checklist"] },
    { filter: "pinned", listed: ["pinned", "pinned-archived"] },
    { filter: "archived", listed: ["archived", "pinned-archived"] },
  ])("$filter lists its notes in list order", ({ filter, listed }) => {
    expect(visibleNotes(notes, filter, "").map((n) => n.id)).toEqual(listed);
  });

  it("counts a pinned archived note under Archived only, whatever the search", () => {
    expect(countsByFilter(notes)).toEqual({ all: 3, pinned: 1, archived: 2 });
  });
});

describe("search", () => {
  it.each([
    { name: "capitals find small letters in a title", query: "GROCERIES", found: ["plain"] },
    { name: "the text is searched", query: "roadmap", found: ["pinned"] },
    { name: "across a line break the query is a plain substring", query: "milk\neggs", found: ["plain"] },
    { name: "checklist items are not searched", query: "passport", found: [] },
    { name: "spaces are not trimmed", query: "  ", found: ["pinned-archived"] },
    { name: "an empty query lets everything through", query: "", found: notes.map((n) => n.id) },
  ])("$name", ({ query, found }) => {
    const all = [...visibleNotes(notes, "all", query), ...visibleNotes(notes, "archived", query)];
    expect([...new Set(all.map((n) => n.id))].sort()).toEqual([...found].sort());
  });
});

describe("texts", () => {
  it.each([
    [0, "0 notes"],
    [1, "1 note"],
    [2, "2 notes"],
  ])("result count of %i reads %s", (count, text) => {
    expect(resultCountText(count)).toBe(text);
  });

  it.each([
    {
      name: "never read the outbox",
      state: { isSyncing: false, syncError: null, syncState: null },
      view: { working: false, headline: "Notes are current", detail: "0 pending changes", tooltip: undefined },
    },
    {
      name: "one change waiting",
      state: { isSyncing: false, syncError: null, syncState: { pending_count: 1 } },
      view: { working: true, headline: "Waiting to sync", detail: "1 pending changes", tooltip: undefined },
    },
    {
      name: "syncing wins over a failure",
      state: { isSyncing: true, syncError: "boom", syncState: { pending_count: 0 } },
      view: { working: true, headline: "Syncing changes", detail: "boom", tooltip: "boom" },
    },
    {
      name: "a failure with nothing pending keeps the plain dot",
      state: { isSyncing: false, syncError: "Sync timed out after 35 seconds", syncState: { pending_count: 0 } },
      view: {
        working: false,
        headline: "Sync failed",
        detail: "Sync timed out after 35 seconds",
        tooltip: "Sync timed out after 35 seconds",
      },
    },
    {
      name: "a failure with changes pending",
      state: { isSyncing: false, syncError: "boom", syncState: { pending_count: 2 } },
      view: { working: true, headline: "Sync failed", detail: "boom", tooltip: "boom" },
    },
  ])("sync status when $name", ({ state, view }) => {
    expect(syncStatusView(state)).toEqual(view);
  });
});
