import { useEffect, useRef, useState, type MouseEvent } from "react";
import {
  closeWindow,
  commands,
  emitNotesChanged,
  failureText,
  kDeleteRefused,
  type ChecklistItemResponse,
  type NoteResponse,
  type SavedNote,
} from "../../api";
import { deleteQuestion, isChecklistNote } from "../../lib/note-kind";
import { oncePerPage } from "../../lib/once-per-page";
import { ChecklistEditor } from "./checklist-editor";
import { addItem, itemRecord, removeItem, setItemCompleted, setItemText, toggleItem } from "./checklist-items";
import { NoteHeader } from "./note-header";
import { saveRequest } from "./save-request";
import { startPlacementSaver } from "./placement-saver";

const itemsOf = (note: NoteResponse) => note.checklistItems ?? [];

/**
 * A line under the note in view mode: a change that failed, or what became of a change that did
 * not go where the user meant it to.
 */
interface Notice {
  kind: "error" | "notice";
  text: string;
}

const kRestoredText = "This note had been deleted elsewhere; your changes brought it back.";

/** The note as stored, and the line that says where the save went when not simply into the note. */
function splitAnswer(answer: SavedNote): { stored: NoteResponse; notice: Notice | null } {
  const { conflictCopy, restored, ...stored } = answer;
  if (conflictCopy) {
    return {
      stored,
      notice: {
        kind: "notice",
        text: `This note was changed on another device, so your changes were saved in a new note, “${conflictCopy.title}”.`,
      },
    };
  }
  return { stored, notice: restored ? { kind: "notice", text: kRestoredText } : null };
}

/**
 * One change at a time: while a Save, a tick or a Delete waits for its answer, no other is made,
 * so each is made from what the window showed after the last answer. The ref answers at once,
 * also to a second click in the same turn (a double-click) before the controls are drawn disabled.
 */
function useOneChangeAtATime() {
  const inFlight = useRef(false);
  const [busy, setBusy] = useState(false);
  const free = () => !inFlight.current;
  const run = async (change: () => Promise<void>) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setBusy(true);
    try {
      await change();
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  };
  return { busy, free, run };
}

export function NoteWindow({ noteId }: { noteId: string }) {
  const [note, setNote] = useState<NoteResponse | null>(null);
  const [editing, setEditing] = useState(false);
  const [editTitle, setEditTitle] = useState("");
  const [editText, setEditText] = useState("");
  const [editItems, setEditItems] = useState<ChecklistItemResponse[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const change = useOneChangeAtATime();

  const resetEditFields = (from: NoteResponse) => {
    setEditTitle(from.title);
    setEditText(from.content);
    setEditItems(itemsOf(from));
  };

  useEffect(() => {
    oncePerPage("note-placement", () => startPlacementSaver(noteId));
    oncePerPage("note-load", () => {
      commands.getNote(noteId).then(
        (loaded) => {
          if (loaded === null) {
            setError("Note not found");
            return;
          }
          setNote(loaded);
          resetEditFields(loaded);
          // A checklist without items has nothing to show, so it opens ready for the first item.
          if (isChecklistNote(loaded) && itemsOf(loaded).length === 0) setEditing(true);
        },
        (failure) => setError(failureText(failure)),
      );
    });
    // The view lives as long as its page; the loading and the placement save belong to the page.
  }, [noteId]);

  const save = async () => {
    if (!note) return;
    await change.run(async () => {
      const request = saveRequest(note, { title: editTitle, text: editText, items: editItems });
      try {
        const { stored, notice: line } = splitAnswer(await commands.updateNote(request));
        // The window shows the note as stored from now on, and the next round of editing starts from it.
        setNote(stored);
        resetEditFields(stored);
        setNotice(line);
        await emitNotesChanged();
        setSaveError(null);
        setEditing(false);
      } catch (failure) {
        // The window stays in edit mode with every field as typed, so that Save can be pressed again.
        setSaveError(failureText(failure));
      }
    });
  };

  const cancel = () => {
    if (note) resetEditFields(note);
    setEditing(false);
  };

  // A failed Save's line belongs to its round of editing, also when its answer came after Cancel.
  const startEditing = () => {
    setSaveError(null);
    setNotice(null);
    setEditing(true);
  };

  // Not on a checkbox: a double-click there is two ticks, the second made or dropped as it comes.
  // React runs no handler of a disabled checkbox but passes its events on to the block, where an
  // engine delivers them, so the block tells the target apart itself.
  const editOnDoubleClick = (event: MouseEvent) => {
    if (event.target instanceof HTMLInputElement) return;
    startEditing();
  };

  const toggle = async (itemId: string) => {
    if (!note) return;
    await change.run(async () => {
      const before = { note, editItems };
      const items = toggleItem(itemsOf(note), itemId);
      setNote({ ...note, checklistItems: items });
      setEditItems(items);
      try {
        const answer = await commands.updateNote({
          id: note.id,
          checklistItems: items.map(itemRecord),
          version: note.version,
        });
        const { stored, notice: line } = splitAnswer(answer);
        setNote(stored);
        setEditItems(itemsOf(stored));
        setNotice(line);
        await emitNotesChanged();
      } catch (failure) {
        // The tick is undone and the window stays usable: the failure shows in the line.
        setNote(before.note);
        setEditItems(before.editItems);
        setNotice({ kind: "error", text: failureText(failure) });
      }
    });
  };

  // The note stayed: the window shows it as stored, which also makes it the window's view of the
  // note, so that a Delete pressed again is made from it.
  const showKeptNote = async (failure: unknown) => {
    const line: Notice =
      failure === kDeleteRefused
        ? { kind: "notice", text: kDeleteRefused }
        : { kind: "error", text: failureText(failure) };
    let stored: NoteResponse | null;
    try {
      stored = await commands.getNote(noteId);
    } catch (reloadFailure) {
      setError(failureText(reloadFailure));
      return;
    }
    if (stored === null) {
      setError("Note not found");
      return;
    }
    setNote(stored);
    resetEditFields(stored);
    setSaveError(null);
    setEditing(false);
    setNotice(line);
  };

  const remove = async () => {
    // Not even asked while another change waits: the question would hold the window on what it
    // showed before that change's answer.
    if (!note || !change.free()) return;
    if (!window.confirm(deleteQuestion(note.title))) return;
    await change.run(async () => {
      try {
        await commands.deleteNote(note.id);
      } catch (failure) {
        await showKeptNote(failure);
        return;
      }
      try {
        await emitNotesChanged();
        await closeWindow();
      } catch (failure) {
        setError(failureText(failure));
      }
    });
  };

  if (error !== null) {
    // The window has no frame: without the strip and Close it could be neither moved nor closed.
    return (
      <div className="sticky-note error">
        <NoteHeader />
        <div className="sticky-note-content">Error: {error}</div>
      </div>
    );
  }

  if (!note) return <div className="sticky-note loading">Loading...</div>;

  const checklist = isChecklistNote(note);
  return (
    <div className={`sticky-note color-${note.color || "sand"}`}>
      <NoteHeader onEdit={editing ? undefined : startEditing} onDelete={() => void remove()} busy={change.busy} />
      <div className="sticky-note-content">
        {editing ? (
          <>
            <input
              type="text"
              className="title-input"
              placeholder="Title (optional)"
              value={editTitle}
              autoFocus
              onChange={(e) => setEditTitle(e.target.value)}
            />
            {checklist ? (
              <ChecklistEditor
                items={editItems}
                onText={(id, text) => setEditItems((items) => setItemText(items, id, text))}
                onCompleted={(id, completed) => setEditItems((items) => setItemCompleted(items, id, completed))}
                onRemove={(id) => setEditItems((items) => removeItem(items, id))}
                onAdd={() => setEditItems((items) => addItem(items, crypto.randomUUID()))}
              />
            ) : (
              <textarea
                className="content-input"
                placeholder="Note content..."
                value={editText}
                onChange={(e) => setEditText(e.target.value)}
              />
            )}
            {saveError !== null && (
              <p className="save-error" role="alert">
                {saveError}
              </p>
            )}
            <div className="edit-actions">
              <button type="button" className="save-btn" disabled={change.busy} onClick={() => void save()}>
                Save
              </button>
              <button type="button" className="cancel-btn" onClick={cancel}>
                Cancel
              </button>
            </div>
          </>
        ) : (
          <div className="note-display" title="Double-click to edit" onDoubleClick={editOnDoubleClick}>
            {note.title !== "" && <h2 className="note-title">{note.title}</h2>}
            {checklist ? (
              itemsOf(note).length > 0 ? (
                <ul className="checklist">
                  {itemsOf(note).map((item) => (
                    <li key={item.id} className={item.completed ? "checked" : undefined}>
                      <input
                        type="checkbox"
                        checked={item.completed}
                        disabled={change.busy}
                        onChange={() => void toggle(item.id)}
                      />
                      <span>{item.text}</span>
                    </li>
                  ))}
                </ul>
              ) : (
                <p className="note-text empty-checklist">Click Edit to add checklist items.</p>
              )
            ) : (
              <p className="note-text">{note.content || "Double-click to edit..."}</p>
            )}
          </div>
        )}
        {!editing && notice !== null && (
          <p
            className={notice.kind === "error" ? "save-error" : "save-notice"}
            role={notice.kind === "error" ? "alert" : "status"}
          >
            {notice.text}
          </p>
        )}
      </div>
    </div>
  );
}
