import { useMemo, useState } from "react";
import { useEffect } from "react";
import { commands, type NoteType } from "../../api";
import { oncePerPage } from "../../lib/once-per-page";
import {
  countsByFilter,
  notesStore,
  selectNotes,
  selectSearchQuery,
  useNotesStore,
  visibleNotes,
  type NoteFilter,
} from "../../store";
import { followNotesChanged } from "./notes-changed-subscription";
import { SettingsOverlay } from "./settings-overlay";
import { Sidebar } from "./sidebar";
import { readSidebarCollapsed, writeSidebarCollapsed } from "./sidebar-setting";
import { Topbar } from "./topbar";
import { Workspace } from "./workspace";

export function LibraryWindow() {
  const notes = useNotesStore(selectNotes);
  const searchQuery = useNotesStore(selectSearchQuery);
  const [filter, setFilter] = useState<NoteFilter>("all");
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [sidebarCollapsed, setSidebarCollapsed] = useState(readSidebarCollapsed);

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
    try {
      const note = await notesStore.getState().createNewNote(type);
      await commands.openNoteWindow(note.id);
    } catch (error) {
      console.error("Failed to create note:", error);
    }
  };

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
        />
      </main>
    </div>
  );
}
