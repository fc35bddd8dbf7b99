import { commands, failureText } from "../api";
import type { AppSlice, SyncSlice } from "./types";

export const kSyncErrorSeparator = " · ";

export const createSyncSlice: AppSlice<SyncSlice> = (set, get) => ({
  syncState: null,
  isSyncing: false,
  syncError: null,

  setSyncState: (syncState) =>
    set((s) => {
      s.syncState = syncState;
    }),
  setIsSyncing: (isSyncing) =>
    set((s) => {
      s.isSyncing = isSyncing;
    }),

  performSync: async () => {
    const { authState, isSyncing } = get();
    if (!authState.isAuthenticated) {
      console.info("Skipping sync - not authenticated");
      return;
    }
    if (isSyncing) return;
    // Checked and set with no await in between, so two calls in this window never both pass.
    set((s) => {
      s.isSyncing = true;
      s.syncError = null;
    });
    try {
      const result = await commands.triggerSync();
      console.info("Sync completed:", result);
      if (result.errors.length > 0) throw new Error(result.errors.join(kSyncErrorSeparator));
      await get().loadNotes();
      get().setSyncState(await commands.getSyncState());
    } catch (error) {
      console.error("Sync failed:", error);
      set((s) => {
        s.syncError = failureText(error);
      });
    } finally {
      get().setIsSyncing(false);
    }
  },
});
