import { UiIcon } from "../../components/ui-icon";
import { selectIsAuthenticated, selectIsSyncing, selectSearchQuery, useNotesStore } from "../../store";

interface TopbarProps {
  sidebarCollapsed: boolean;
  onToggleSidebar: () => void;
  onOpenSettings: () => void;
}

export function Topbar({ sidebarCollapsed, onToggleSidebar, onOpenSettings }: TopbarProps) {
  const searchQuery = useNotesStore(selectSearchQuery);
  const isAuthenticated = useNotesStore(selectIsAuthenticated);
  const isSyncing = useNotesStore(selectIsSyncing);
  const setSearchQuery = useNotesStore((s) => s.setSearchQuery);
  const performSync = useNotesStore((s) => s.performSync);
  const toggleLabel = sidebarCollapsed ? "Expand sidebar" : "Collapse sidebar";

  return (
    <header className="topbar">
      <div className="topbar-start">
        <button
          type="button"
          className="icon-button sidebar-toggle"
          title={toggleLabel}
          aria-label={toggleLabel}
          onClick={onToggleSidebar}
        >
          <UiIcon name="sidebar" />
        </button>
        <label className="global-search">
          <UiIcon name="search" />
          <input
            type="search"
            value={searchQuery}
            placeholder="Search your notes…"
            onChange={(e) => setSearchQuery(e.target.value)}
          />
        </label>
      </div>
      <div className="topbar-actions">
        {isAuthenticated && (
          <button
            type="button"
            className="icon-button"
            title="Sync notes"
            disabled={isSyncing}
            onClick={() => void performSync()}
          >
            <UiIcon name="sync" />
          </button>
        )}
        <button type="button" className="profile-button" title="Settings & account" onClick={onOpenSettings}>
          <UiIcon name="user" />
        </button>
      </div>
    </header>
  );
}
