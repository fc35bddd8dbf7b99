import { describe, expect, it } from "vitest";
import { deferred, installPlatform, kIdentity } from "../test/fake-platform";
import { makeNote } from "../test/notes";
import { notesStore } from "./notes-store";

const kUrl = "https://login.example.com/authorize?state=1";

describe("sign-in", () => {
  it("opens the address, waits for the browser, then loads and syncs as the new user", async () => {
    const platform = installPlatform({ notes: [makeNote({ id: "n" })] })
      .answer("start_auth_flow", { authorization_url: kUrl })
      .answer("complete_auth_flow", { identity: kIdentity });

    await expect(notesStore.getState().signIn()).resolves.toBeNull();

    expect(platform.sent({ withPlatform: true })).toEqual([
      "start_auth_flow",
      "plugin:opener|open_url",
      "complete_auth_flow",
      "get_all_notes",
      "trigger_sync",
      "get_all_notes",
      "get_sync_state",
    ]);
    expect(platform.argsOf("start_auth_flow")).toEqual([{}]);
    expect(platform.argsOf("plugin:opener|open_url")).toEqual([{ url: kUrl }]);
    expect(notesStore.getState().authState).toEqual({ isAuthenticated: true, identity: kIdentity });
    expect(notesStore.getState().notes.map((n) => n.id)).toEqual(["n"]);
  });

  it("does not wait for the sync it starts", async () => {
    const sync = deferred<unknown>();
    installPlatform()
      .answer("start_auth_flow", { authorization_url: kUrl })
      .answer("complete_auth_flow", { identity: kIdentity })
      .answer("trigger_sync", () => sync.promise);

    await expect(notesStore.getState().signIn()).resolves.toBeNull();
    expect(notesStore.getState().isSyncing).toBe(true);
    sync.resolve({ notes_pulled: 0, notes_pushed: 0, conflicts: 0, errors: [] });
  });

  it.each([
    {
      name: "no flow could start",
      cmd: "start_auth_flow",
      text: "OAuth redirect URI must include a port",
      shown: "OAuth redirect URI must include a port",
    },
    {
      name: "the browser could not be opened",
      cmd: "plugin:opener|open_url",
      text: "Command plugin:opener|open_url not allowed by ACL",
      shown: "Command plugin:opener|open_url not allowed by ACL",
    },
    {
      name: "the sign-in failed",
      cmd: "complete_auth_flow",
      text: "Microsoft sign-in failed: access_denied",
      shown: "Microsoft sign-in failed: access_denied",
    },
    { name: "an empty failure text", cmd: "complete_auth_flow", text: "", shown: "Failed to sign in" },
  ])("ends with a text to show when $name, leaving the window as it was", async ({ cmd, text, shown }) => {
    const platform = installPlatform()
      .answer("start_auth_flow", { authorization_url: kUrl })
      .answer("complete_auth_flow", { identity: kIdentity })
      .refuse(cmd, text);

    await expect(notesStore.getState().signIn()).resolves.toBe(shown);

    expect(notesStore.getState().authState).toEqual({ isAuthenticated: false, identity: null });
    expect(platform.sent()).not.toContain("get_all_notes");
  });
});

describe("sign-out", () => {
  const signedIn = () =>
    notesStore.setState({
      authState: { isAuthenticated: true, identity: kIdentity },
      syncState: { pending_count: 3 },
      syncError: "Sync already in progress",
    });

  it("signs the window out and keeps what it knew of the sync", async () => {
    const platform = installPlatform();
    signedIn();
    await notesStore.getState().signOut();
    expect(platform.argsOf("sign_out")).toEqual([{}]);
    expect(notesStore.getState()).toMatchObject({
      authState: { isAuthenticated: false, identity: null },
      syncState: { pending_count: 3 },
      syncError: "Sync already in progress",
    });
  });

  it("stays signed in, silently, when the program refuses", async () => {
    installPlatform().refuse("sign_out", "Failed to delete tokens from keyring");
    signedIn();
    await expect(notesStore.getState().signOut()).resolves.toBeUndefined();
    expect(notesStore.getState().authState.isAuthenticated).toBe(true);
    expect(console.error).not.toHaveBeenCalled();
  });
});
