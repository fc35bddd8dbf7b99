import type { NoteResponse, SyncStatus } from "../api";
import type { AppState } from "./types";

export type NoteFilter = "all" | "pinned" | "archived";

export interface FilterDefinition {
  id: NoteFilter;
  label: string;
  icon: "notes" | "pin" | "archive";
}

export const kFilters: readonly FilterDefinition[] = [
  { id: "all", label: "All notes", icon: "notes" },
  { id: "pinned", label: "Pinned", icon: "pin" },
  { id: "archived", label: "Archived", icon: "archive" },
];

export function filterLabel(filter: NoteFilter): string {
  return kFilters.find((f) => f.id === filter)?.label ?? "";
}

/** Which notes a filter lists: archived pinned notes stay under Pinned. */
export function passesFilter(note: NoteResponse, filter: NoteFilter): boolean {
  switch (filter) {
    case "all":
      return !note.archived;
    case "pinned":
      return note.pinned;
    case "archived":
      return note.archived;
  }
}

/** The count beside a filter: archived notes count under Archived only. */
export function countsByFilter(notes: readonly NoteResponse[]): Record<NoteFilter, number> {
  const counts = { all: 0, pinned: 0, archived: 0 };
  for (const note of notes) {
    if (note.archived) counts.archived++;
    else {
      counts.all++;
      if (note.pinned) counts.pinned++;
    }
  }
  return counts;
}

/** The query is taken as typed (lower-cased, not trimmed); only the title and the text are searched. */
export function matchesSearch(note: NoteResponse, searchQuery: string): boolean {
  const query = searchQuery.toLowerCase();
  if (query === "") return true;
  return note.title.toLowerCase().includes(query) || note.content.toLowerCase().includes(query);
}

export function visibleNotes(notes: readonly NoteResponse[], filter: NoteFilter, searchQuery: string): NoteResponse[] {
  return notes.filter((note) => passesFilter(note, filter) && matchesSearch(note, searchQuery));
}

export function resultCountText(count: number): string {
  return count === 1 ? `${count} note` : `${count} notes`;
}

export function pendingCount(syncState: SyncStatus | null): number {
  return syncState?.pending_count ?? 0;
}

export interface SyncStatusView {
  working: boolean;
  headline: string;
  detail: string;
  tooltip: string | undefined;
}

export function syncStatusView(state: Pick<AppState, "isSyncing" | "syncError" | "syncState">): SyncStatusView {
  const pending = pendingCount(state.syncState);
  let headline: string;
  if (state.isSyncing) headline = "Syncing changes";
  else if (state.syncError !== null) headline = "Sync failed";
  else if (pending > 0) headline = "Waiting to sync";
  else headline = "Notes are current";
  return {
    working: state.isSyncing || pending > 0,
    headline,
    detail: state.syncError ?? `${pending} pending changes`,
    tooltip: state.syncError ?? undefined,
  };
}

export const selectNotes = (s: AppState) => s.notes;
export const selectNotesLoading = (s: AppState) => s.listLoads.inFlight > 0;
export const selectSearchQuery = (s: AppState) => s.searchQuery;
export const selectIsAuthenticated = (s: AppState) => s.authState.isAuthenticated;
export const selectIdentity = (s: AppState) => s.authState.identity;
export const selectIsSyncing = (s: AppState) => s.isSyncing;
export const selectSyncError = (s: AppState) => s.syncError;
export const selectSyncState = (s: AppState) => s.syncState;
