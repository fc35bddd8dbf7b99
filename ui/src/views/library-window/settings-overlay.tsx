import { UiIcon } from "../../components/ui-icon";
import { selectIdentity, selectIsAuthenticated, selectIsSyncing, useNotesStore } from "../../store";
import { AuthCard } from "./auth-card";

function AccountBlock() {
  const identity = useNotesStore(selectIdentity);
  const isSyncing = useNotesStore(selectIsSyncing);
  const signOut = useNotesStore((s) => s.signOut);
  const performSync = useNotesStore((s) => s.performSync);
  return (
    <div className="auth-info">
      <div className="account-row">
        <span className="status-dot" />
        <div>
          <strong>{identity?.email || "Signed in"}</strong>
          <span>Connected to Zonvia Cloud</span>
        </div>
      </div>
      {identity && (
        <p className="auth-details">
          {identity.tid}:{identity.oid}
        </p>
      )}
      <div className="account-actions">
        <button type="button" className="secondary-button" onClick={() => void signOut()}>
          Sign out
        </button>
        <button type="button" className="sync-button-large" disabled={isSyncing} onClick={() => void performSync()}>
          <UiIcon name="sync" />
          {isSyncing ? "Syncing…" : "Sync now"}
        </button>
      </div>
    </div>
  );
}

export function SettingsOverlay({ onClose }: { onClose: () => void }) {
  const isAuthenticated = useNotesStore(selectIsAuthenticated);
  return (
    <div
      className="settings-modal"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="settings-content">
        <button type="button" className="close-button" aria-label="Close settings" onClick={onClose}>
          <UiIcon name="close" />
        </button>
        <div className="modal-kicker">ACCOUNT &amp; SYNC</div>
        <h2>Settings</h2>
        {isAuthenticated ? (
          <AccountBlock />
        ) : (
          <div className="auth-prompt">
            <p>Sign in to sync your notes across devices.</p>
            <AuthCard />
          </div>
        )}
      </div>
    </div>
  );
}
