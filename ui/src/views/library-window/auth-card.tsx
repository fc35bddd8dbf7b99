import { useState } from "react";
import { useNotesStore } from "../../store";

export function AuthCard() {
  const signIn = useNotesStore((s) => s.signIn);
  const [waiting, setWaiting] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  const start = async () => {
    setWaiting(true);
    setFailure(null);
    const text = await signIn();
    setWaiting(false);
    if (text !== null) setFailure(text);
  };

  return (
    <div className="auth-card">
      <p className="auth-subtitle">Sync your notes across all devices</p>
      <button type="button" className="primary-button" disabled={waiting} onClick={() => void start()}>
        {waiting ? "Waiting for Microsoft…" : "Sign in with Microsoft"}
      </button>
      {waiting && (
        <p className="instructions">Finish signing in in your browser. This window will update automatically.</p>
      )}
      {failure !== null && <div className="error-message">{failure}</div>}
    </div>
  );
}
