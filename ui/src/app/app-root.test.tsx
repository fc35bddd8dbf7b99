import { waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { notesStore } from "../store";
import { installPlatform, kIdentity } from "../test/fake-platform";
import { makeNote } from "../test/notes";
import { renderPage, screen, settle } from "../test/render-page";

const kSyncTail = ["get_sync_state", "trigger_sync", "get_all_notes", "get_sync_state"];

describe("page start", () => {
  it.each([
    {
      name: "library, signed out",
      address: "/",
      signedIn: false,
      sent: ["get_all_notes", "get_all_notes", "get_auth_state"],
      listens: ["notes-changed"],
    },
    {
      name: "library, signed in",
      address: "/",
      signedIn: true,
      sent: ["get_all_notes", "get_all_notes", "get_auth_state", ...kSyncTail],
      // Made once signed out, then renewed when the start-up finds the user signed in.
      listens: ["notes-changed", "notes-changed"],
      unlistens: 1,
    },
    {
      name: "note window, signed out",
      address: "/?noteId=n1",
      signedIn: false,
      sent: ["get_note", "get_all_notes", "get_auth_state"],
      listens: ["vellumark://window-moved", "vellumark://window-resized"],
    },
    {
      name: "note window, signed in",
      address: "/?noteId=n1",
      signedIn: true,
      sent: ["get_note", "get_all_notes", "get_auth_state", ...kSyncTail],
      listens: ["vellumark://window-moved", "vellumark://window-resized"],
    },
  ])("$name: sends its start-up calls once, in order", async ({ address, signedIn, sent, listens, unlistens = 0 }) => {
    const platform = installPlatform({ notes: [makeNote({ id: "n1" })], signedIn });

    renderPage(address);
    await waitFor(() => expect(platform.sent()).toEqual(sent));
    await settle();

    expect(platform.sent()).toEqual(sent);
    expect(platform.argsOf("plugin:event|listen").map((a) => a.event)).toEqual(listens);
    expect(platform.argsOf("plugin:event|unlisten")).toHaveLength(unlistens);
    expect(platform.listenerCount("notes-changed")).toBe(address === "/" ? 1 : 0);
    expect(notesStore.getState().authState).toEqual({
      isAuthenticated: signedIn,
      identity: signedIn ? kIdentity : null,
    });
  });

  it.each([
    { address: "/", view: "library" },
    { address: "/?noteId=", view: "library" },
    { address: "/?other=1", view: "library" },
    { address: "/?noteId=missing", view: "note" },
    { address: "/?noteId=n%201", view: "note" },
  ])("$address shows the $view view", async ({ address, view }) => {
    const platform = installPlatform({ notes: [makeNote({ id: "n 1", title: "Spaced" })] });
    const { container } = renderPage(address);
    await settle();
    expect(container.querySelector(".library-window") !== null).toBe(view === "library");
    expect(container.querySelector(".sticky-note") !== null).toBe(view === "note");
    if (view === "note")
      expect(platform.argsOf("get_note")).toEqual([{ noteId: address.includes("n%201") ? "n 1" : "missing" }]);
  });

  it("stops its start-up at a refused sign-in check and stays signed out", async () => {
    const platform = installPlatform().refuse("get_auth_state", "Failed to retrieve tokens from keyring");
    renderPage("/");
    await settle();
    expect(platform.sent()).toEqual(["get_all_notes", "get_all_notes", "get_auth_state"]);
    expect(console.error).toHaveBeenCalledWith("Initialization failed:", "Failed to retrieve tokens from keyring");
    expect(screen.queryByTitle("Sync notes")).toBeNull();
  });

  it("stays signed in without a sync when the outbox cannot be read", async () => {
    const platform = installPlatform({ signedIn: true }).refuse("get_sync_state", "no such table");
    renderPage("/");
    await settle();
    expect(platform.sent()).toEqual(["get_all_notes", "get_all_notes", "get_auth_state", "get_sync_state"]);
    expect(notesStore.getState()).toMatchObject({ syncState: null, authState: { isAuthenticated: true } });
    expect(console.error).toHaveBeenCalledWith("Initialization failed:", "no such table");
  });
});
