import { commands, failureText, openUrl } from "../api";
import type { AppSlice, AuthSlice } from "./types";

export const createAuthSlice: AppSlice<AuthSlice> = (set, get) => ({
  authState: { isAuthenticated: false, identity: null },

  setAuthState: (authState) =>
    set((s) => {
      s.authState = authState;
    }),

  signIn: async () => {
    let identity;
    try {
      const start = await commands.startAuthFlow();
      await openUrl(start.authorization_url);
      // Ends only once the browser's redirect reached the program; the user may take their time.
      ({ identity } = await commands.completeAuthFlow());
    } catch (error) {
      return failureText(error) || "Failed to sign in";
    }
    get().setAuthState({ isAuthenticated: true, identity });
    await get().loadNotes();
    void get().performSync();
    return null;
  },

  signOut: async () => {
    try {
      await commands.signOut();
    } catch {
      // The program kept the session, so the window stays signed in.
      return;
    }
    get().setAuthState({ isAuthenticated: false, identity: null });
  },
});
