import type { ChecklistItemResponse, NoteResponse } from "../api";

export function makeNote(fields: Partial<NoteResponse> & { id: string }): NoteResponse {
  return {
    type: "text",
    title: "",
    content: "",
    color: "sand",
    pinned: false,
    archived: false,
    deletedAt: null,
    version: 1,
    syncState: "pending",
    createdAt: "2026-01-02T03:04:05.000+00:00",
    updatedAt: "2026-01-02T03:04:05.000+00:00",
    checklistItems: [],
    ...fields,
  };
}

export function makeItems(...texts: string[]): ChecklistItemResponse[] {
  return texts.map((text, position) => ({ id: `item-${position}`, text, completed: false, position }));
}
