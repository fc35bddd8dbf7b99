import { UiIcon } from "../../components/ui-icon";
import { kFilters, type NoteFilter } from "../../store";
import { SyncStatus } from "./sync-status";

interface SidebarProps {
  filter: NoteFilter;
  counts: Record<NoteFilter, number>;
  onFilter: (filter: NoteFilter) => void;
  onOpenSettings: () => void;
}

export function Sidebar({ filter, counts, onFilter, onOpenSettings }: SidebarProps) {
  return (
    <aside className="library-sidebar">
      <div className="brand-block">
        <div className="brand-mark">
          <img src="/zonvia-logo.png" alt="Zonvia Assistant" />
        </div>
        <div className="brand-copy">
          <strong>Vellumark</strong>
          <span>Personal workspace</span>
        </div>
      </div>
      <nav className="side-nav" aria-label="Notes filters">
        <div className="nav-label">LIBRARY</div>
        {kFilters.map((f) => (
          <button
            key={f.id}
            type="button"
            className={f.id === filter ? "nav-item active" : "nav-item"}
            onClick={() => onFilter(f.id)}
          >
            <UiIcon name={f.icon} />
            <span>{f.label}</span>
            <small>{counts[f.id]}</small>
          </button>
        ))}
      </nav>
      <div className="sidebar-footer">
        <SyncStatus />
        <button type="button" className="nav-item" onClick={onOpenSettings}>
          <UiIcon name="settings" />
          <span>Settings</span>
        </button>
      </div>
    </aside>
  );
}
