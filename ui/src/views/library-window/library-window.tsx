import { useCallback, useMemo, useState } from "react";
import { useEffect } from "react";
import { commands, type NoteResponse, type NoteType } from "../../api";
import { deleteQuestion } from "../../lib/note-kind";
import { oncePerPage } from "../../lib/once-per-page";
import {
  countsByFilter,
  notesStore,
  selectNotes,
  selectNotesLoading,
  selectSearchQuery,
  useNotesStore,
  visibleNotes,
  type NoteFilter,
} from "../../store";
import { deleteNotice, type DeleteNotice } from "./delete-notice";
import { followNotesChanged } from "./notes-changed-subscription";
import { SettingsOverlay } from "./settings-overlay";
import { Sidebar } from "./sidebar";
import { readSidebarCollapsed, writeSidebarCollapsed } from "./sidebar-setting";
import { Topbar } from "./topbar";
import { Workspace } from "./workspace";

export function LibraryWindow() {
  const notes = useNotesStore(selectNotes);
  const searchQuery = useNotesStore(selectSearchQuery);
  const notesLoading = useNotesStore(selectNotesLoading);
  const [filter, setFilter] = useState<NoteFilter>("all");
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [sidebarCollapsed, setSidebarCollapsed] = useState(readSidebarCollapsed);
  const [notice, setNotice] = useState<DeleteNotice | null>(null);

  useEffect(() => {
    oncePerPage("library-load", () => void notesStore.getState().loadNotes());
    oncePerPage("library-notes-changed", followNotesChanged);
  }, []);

  const counts = useMemo(() => countsByFilter(notes), [notes]);
  const visible = useMemo(() => visibleNotes(notes, filter, searchQuery), [notes, filter, searchQuery]);

  const toggleSidebar = () => {
    const collapsed = !sidebarCollapsed;
    setSidebarCollapsed(collapsed);
    writeSidebarCollapsed(collapsed);
  };

  const create = async (type: NoteType) => {
    setNotice(null);
    try {
      const note = await notesStore.getState().createNewNote(type);
      await commands.openNoteWindow(note.id);
    } catch (error) {
      console.error("Failed to create note:", error);
    }
  };

  const remove = useCallback((note: NoteResponse) => {
    // Read at the press, not from the last drawing: a load sent since may be about to change the list.
    if (selectNotesLoading(notesStore.getState())) return;
    setNotice(null);
    if (!window.confirm(deleteQuestion(note.title))) return;
    const { deleteNote } = notesStore.getState();
    deleteNote(note.id).catch((failure) => {
      console.error("Failed to delete note:", failure);
      // Said only while the list, now as stored, still shows the note.
      const kept = notesStore.getState().notes.find((n) => n.id === note.id);
      if (kept) setNotice(deleteNotice(kept.title, failure));
    });
  }, []);
  const cards = useMemo(() => ({ deleteOffered: !notesLoading, onDelete: remove }), [notesLoading, remove]);

  const closeSettings = () => {
    setSettingsOpen(false);
    void notesStore.getState().loadNotes();
  };

  return (
    <div className={sidebarCollapsed ? "library-window sidebar-collapsed" : "library-window"}>
      {settingsOpen && <SettingsOverlay onClose={closeSettings} />}
      <Sidebar filter={filter} counts={counts} onFilter={setFilter} onOpenSettings={() => setSettingsOpen(true)} />
      <main className="library-main">
        <Topbar
          sidebarCollapsed={sidebarCollapsed}
          onToggleSidebar={toggleSidebar}
          onOpenSettings={() => setSettingsOpen(true)}
        />
        <Workspace
          filter={filter}
          notes={visible}
          searching={searchQuery !== ""}
          onFilter={setFilter}
          onCreate={(type) => void create(type)}
          cards={cards}
          notice={notice}
          onDismissNotice={() => setNotice(null)}
        />
      </main>
    </div>
  );
}
