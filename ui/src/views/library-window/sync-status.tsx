import { useShallow } from "zustand/react/shallow";
import { syncStatusView, useNotesStore } from "../../store";

export function SyncStatus() {
  const { isSyncing, syncError, syncState } = useNotesStore(
    useShallow((s) => ({ isSyncing: s.isSyncing, syncError: s.syncError, syncState: s.syncState })),
  );
  const view = syncStatusView({ isSyncing, syncError, syncState });
  return (
    <div className="sync-status" title={view.tooltip}>
      <span className={view.working ? "status-dot working" : "status-dot"} />
      <div>
        <strong>{view.headline}</strong>
        <span>{view.detail}</span>
      </div>
    </div>
  );
}
