import { useEffect, useState } from "react";
import { oncePerPage } from "../lib/once-per-page";
import { notesStore } from "../store";
import { LibraryWindow } from "../views/library-window/library-window";
import { NoteWindow } from "../views/note-window/note-window";

/** The identifier is read once: the window shows one view for the life of its page. */
function noteIdFromAddress(): string {
  return new URLSearchParams(window.location.search).get("noteId") ?? "";
}

export function AppRoot() {
  const [noteId] = useState(noteIdFromAddress);

  // Runs after the chosen view's own start work, which its effects began first.
  useEffect(() => {
    oncePerPage("initialize", () => void notesStore.getState().initialize());
  }, []);

  return noteId !== "" ? <NoteWindow noteId={noteId} /> : <LibraryWindow />;
}
