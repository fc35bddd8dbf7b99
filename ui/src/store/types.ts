import type { StateCreator } from "zustand";
import type { NoteResponse, NoteType, SyncStatus, UserIdentity } from "../api";

export interface AuthState {
  isAuthenticated: boolean;
  identity: UserIdentity | null;
}

export interface NotesSlice {
  notes: NoteResponse[];
  /**
   * The loads of the list sent, the last of them whose answer `notes` shows, and how many are on
   * their way: while any is, `notes` may be about to change under the user.
   */
  listLoads: { sent: number; shown: number; inFlight: number };
  searchQuery: string;
  setNotes: (notes: NoteResponse[]) => void;
  addNote: (note: NoteResponse) => void;
  updateNote: (note: NoteResponse) => void;
  removeNote: (id: string) => void;
  setSearchQuery: (query: string) => void;
  loadNotes: () => Promise<void>;
  createNewNote: (type: NoteType, title?: string) => Promise<NoteResponse>;
  deleteNote: (id: string) => Promise<void>;
}

export interface AuthSlice {
  authState: AuthState;
  setAuthState: (authState: AuthState) => void;
  /** Runs the whole sign-in; resolves with the text to show when it failed, else null. */
  signIn: () => Promise<string | null>;
  signOut: () => Promise<void>;
}

export interface SyncSlice {
  syncState: SyncStatus | null;
  isSyncing: boolean;
  syncError: string | null;
  setSyncState: (syncState: SyncStatus) => void;
  setIsSyncing: (isSyncing: boolean) => void;
  performSync: () => Promise<void>;
}

export interface StartupSlice {
  initialize: () => Promise<void>;
}

export type AppState = NotesSlice & AuthSlice & SyncSlice & StartupSlice;

export type AppSlice<T> = StateCreator<AppState, [["zustand/immer", never]], [], T>;
