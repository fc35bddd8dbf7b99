// One function per command of the program, named after it. Each sends its argument object and
// hands the answer or the rejection on unchanged.
import { invoke } from "../bridge";
import type {
  AuthFlowResult,
  AuthFlowStart,
  AuthStatus,
  CreateNoteRequest,
  NoteResponse,
  SavedNote,
  SyncResult,
  SyncStatus,
  UpdateNoteCommand,
  WindowPositionUpdate,
} from "./types";

export function getAllNotes(): Promise<NoteResponse[]> {
  return invoke("get_all_notes");
}

export function getNote(noteId: string): Promise<NoteResponse | null> {
  return invoke("get_note", { noteId });
}

export async function createNote(request: CreateNoteRequest): Promise<NoteResponse> {
  console.info("API: Creating note with request:", request);
  try {
    const note = await invoke<NoteResponse>("create_note", { request });
    console.info("API: Note created successfully:", note);
    return note;
  } catch (error) {
    console.error("API: Failed to create note:", error);
    throw error;
  }
}

export function updateNote(request: UpdateNoteCommand): Promise<SavedNote> {
  return invoke("update_note", { request });
}

export async function deleteNote(noteId: string): Promise<void> {
  await invoke("delete_note", { noteId });
}

export async function openNoteWindow(noteId: string): Promise<void> {
  await invoke("open_note_window", { request: { noteId } });
}

export async function closeNoteWindow(noteId: string): Promise<void> {
  await invoke("close_note_window", { noteId });
}

export async function saveWindowPosition(request: WindowPositionUpdate): Promise<void> {
  await invoke("save_window_position", { request });
}

export function startAuthFlow(): Promise<AuthFlowStart> {
  return invoke("start_auth_flow");
}

export function completeAuthFlow(): Promise<AuthFlowResult> {
  return invoke("complete_auth_flow");
}

export function getAuthState(): Promise<AuthStatus> {
  return invoke("get_auth_state");
}

export async function signOut(): Promise<void> {
  await invoke("sign_out");
}

export function getSyncState(): Promise<SyncStatus> {
  return invoke("get_sync_state");
}

export function triggerSync(): Promise<SyncResult> {
  return invoke("trigger_sync");
}
