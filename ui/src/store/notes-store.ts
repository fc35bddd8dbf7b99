import { create } from "zustand";
import { immer } from "zustand/middleware/immer";
import { createAuthSlice } from "./auth-slice";
import { createNotesSlice } from "./notes-slice";
import { createStartupSlice } from "./startup-slice";
import { createSyncSlice } from "./sync-slice";
import type { AppState } from "./types";

/**
 * The window's state. Built afresh with every page and never saved; every change goes through a
 * draft, so values a change leaves alone keep their identity.
 */
export const notesStore = create<AppState>()(
  immer((...a) => ({
    ...createNotesSlice(...a),
    ...createAuthSlice(...a),
    ...createSyncSlice(...a),
    ...createStartupSlice(...a),
  })),
);

export const useNotesStore = notesStore;
