import type { MouseEvent } from "react";
import { closeWindow, startDragging } from "../../api";
import { TrashIcon } from "../../components/trash-icon";

function drag(event: MouseEvent) {
  // The press must not start a text selection: the platform takes the mouse from here.
  event.preventDefault();
  startDragging().catch((error) => console.error("Failed to start dragging:", error));
}

export function close() {
  closeWindow().catch((error) => console.error("Failed to close window:", error));
}

interface NoteHeaderProps {
  /** Absent in the error view, which offers only moving and closing the window. */
  onEdit?: () => void;
  onDelete?: () => void;
  /** Another change of the note waits for its answer: Delete is shown, not offered. */
  busy?: boolean;
}

export function NoteHeader({ onEdit, onDelete, busy = false }: NoteHeaderProps) {
  return (
    <div className="sticky-note-header">
      <div className="drag-handle" title="Drag to move" onMouseDown={drag} />
      {onEdit && (
        <button type="button" className="edit-btn" title="Edit note" onClick={onEdit}>
          Edit
        </button>
      )}
      {onDelete && (
        <button
          type="button"
          className="delete-btn"
          title="Delete note"
          aria-label="Delete note"
          disabled={busy}
          onClick={onDelete}
        >
          <TrashIcon />
        </button>
      )}
      <button type="button" className="close-btn" title="Close" onClick={close}>
        ×
      </button>
    </div>
  );
}
