import type { NoteResponse } from "../api";

/** Only checklists get their own display; every other kind, known or not, shows as text. */
export function isChecklistNote(note: Pick<NoteResponse, "type">): boolean {
  return (note.type ?? "").toLowerCase() === "checklist";
}

export function deleteQuestion(title: string): string {
  return `Delete “${title || "Untitled note"}”? This cannot be undone.`;
}
