import { commands } from "../api";
import type { AppSlice, StartupSlice } from "./types";

export const createStartupSlice: AppSlice<StartupSlice> = (_set, get) => ({
  initialize: async () => {
    await get().loadNotes();
    try {
      const auth = await commands.getAuthState();
      get().setAuthState({ isAuthenticated: auth.is_authenticated, identity: auth.identity });
      if (!auth.is_authenticated) return;
      get().setSyncState(await commands.getSyncState());
      await get().performSync();
    } catch (error) {
      console.error("Initialization failed:", error);
    }
  },
});
