import { memo, type MouseEvent } from "react";
import { commands, type NoteResponse } from "../../api";
import { TrashIcon } from "../../components/trash-icon";
import { isChecklistNote } from "../../lib/note-kind";

const kPreviewItems = 3;

function ChecklistPreview({ note }: { note: NoteResponse }) {
  const items = note.checklistItems ?? [];
  return (
    <div className="note-card-checklist">
      {items.slice(0, kPreviewItems).map((item) => (
        <div key={item.id} className="checklist-preview-item">
          <input type="checkbox" checked={item.completed} readOnly disabled />
          <span>{item.text}</span>
        </div>
      ))}
      {items.length > kPreviewItems && <div className="checklist-more">+{items.length - kPreviewItems} more</div>}
      {items.length === 0 && <div className="checklist-more">Empty checklist</div>}
    </div>
  );
}

export interface CardActions {
  /** False while the list is being loaded again: the card may be about to show another note. */
  deleteOffered: boolean;
  onDelete: (note: NoteResponse) => void;
}

// A card holds no subscription to the store: what it offers comes from the library.
export const NoteCard = memo(function NoteCard({
  note,
  deleteOffered,
  onDelete,
}: { note: NoteResponse } & CardActions) {
  const open = () => {
    commands.openNoteWindow(note.id).catch((error) => console.error("Failed to open note window:", error));
  };

  const pressDelete = (event: MouseEvent) => {
    event.stopPropagation();
    onDelete(note);
  };

  return (
    <article className={`note-card note-color-${note.color}`} onClick={open}>
      {note.title !== "" && <h3 className="note-card-title">{note.title}</h3>}
      {isChecklistNote(note) ? (
        <ChecklistPreview note={note} />
      ) : (
        <p className="note-card-preview">{note.content || "Empty note"}</p>
      )}
      {note.pinned && <span className="pin-indicator">📌</span>}
      <button
        type="button"
        className="card-delete-btn"
        title="Delete note"
        aria-label={note.title ? `Delete ${note.title}` : "Delete note"}
        disabled={!deleteOffered}
        onClick={pressDelete}
      >
        <TrashIcon />
      </button>
    </article>
  );
});
