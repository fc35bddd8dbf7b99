// The records that cross between the page and the program. Notes and command arguments use
// camelCase keys; the sign-in and sync results keep the program's snake_case keys.

export interface ChecklistItemResponse {
  id: string;
  text: string;
  completed: boolean;
  position: number;
}

export interface NoteResponse {
  id: string;
  type: string;
  title: string;
  content: string;
  color: string;
  pinned: boolean;
  archived: boolean;
  deletedAt: string | null;
  version: number;
  syncState: string;
  createdAt: string;
  updatedAt: string;
  checklistItems: ChecklistItemResponse[];
}

/** What the page sends to create a note: the program assigns the id, and new notes have no items. */
export interface CreateNoteRequest {
  type: string;
  title: string;
  content: string;
  color: string;
}

/** A key left out keeps the stored value. */
export interface UpdateNoteCommand {
  id: string;
  title?: string;
  content?: string;
  checklistItems?: ChecklistItemResponse[];
  version: number;
}

/**
 * What update_note answers: the note as the save left it. A save from a window that missed a change
 * made on another device is kept in a new note, named in `conflictCopy`, and the answer is then the
 * note as stored. A save into a note deleted elsewhere while the window showed it stores the note
 * again under its id, and says so with `restored`.
 */
export interface SavedNote extends NoteResponse {
  conflictCopy?: { id: string; title: string };
  restored?: boolean;
}

/** How delete_note refuses a delete from a window that missed a change to the note: the note stays. */
export const kDeleteRefused = "This note was changed elsewhere, so it was not deleted.";

export interface WindowPositionUpdate {
  noteId: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface UserIdentity {
  tid: string;
  oid: string;
  email: string | null;
  name: string | null;
}

export interface AuthStatus {
  is_authenticated: boolean;
  identity: UserIdentity | null;
  last_token_refresh: number | null;
}

export interface AuthFlowStart {
  authorization_url: string;
}

export interface AuthFlowResult {
  identity: UserIdentity;
}

export interface SyncStatus {
  pending_count: number;
}

export interface SyncResult {
  notes_pulled: number;
  notes_pushed: number;
  conflicts: number;
  errors: string[];
}

export type NoteType = "text" | "checklist";

export interface PhysicalPosition {
  x: number;
  y: number;
}

export interface PhysicalSize {
  width: number;
  height: number;
}
