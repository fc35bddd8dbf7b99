import type { ChecklistItemResponse, NoteResponse, UpdateNoteCommand } from "../../api";
import { isChecklistNote } from "../../lib/note-kind";
import { itemRecord } from "./checklist-items";

interface EditFields {
  title: string;
  text: string;
  items: readonly ChecklistItemResponse[];
}

/**
 * The request that Save sends. The title, and a text note's text, go as edited, empty included:
 * a key left out keeps the stored value, so an emptied field would come back. A checklist's text
 * is not edited here; it goes back as loaded, and only when there is one.
 */
export function saveRequest(note: NoteResponse, edit: EditFields): UpdateNoteCommand {
  if (!isChecklistNote(note)) {
    return { id: note.id, title: edit.title, content: edit.text, version: note.version };
  }
  return {
    id: note.id,
    title: edit.title,
    ...(edit.text !== "" && { content: edit.text }),
    checklistItems: edit.items.map(itemRecord),
    version: note.version,
  };
}
