export { notesStore, useNotesStore } from "./notes-store";
export * from "./selectors";
export type { AppState, AuthState } from "./types";
