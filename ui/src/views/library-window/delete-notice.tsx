import { failureText, kDeleteRefused } from "../../api";
import { UiIcon } from "../../components/ui-icon";

/** What became of a card's Delete the program did not carry out. */
export interface DeleteNotice {
  refused: boolean;
  text: string;
}

/** The line for a Delete that left the note in place, naming the note as the list now shows it. */
export function deleteNotice(title: string, failure: unknown): DeleteNotice {
  const named = `“${title || "Untitled note"}”`;
  if (failure === kDeleteRefused) {
    return { refused: true, text: `${named} was changed elsewhere, so it was not deleted.` };
  }
  return { refused: false, text: `${named} was not deleted: ${failureText(failure)}` };
}

/**
 * Shown above the notes, and kept in view when the grid scrolls, where the user pressed Delete: a
 * refusal is news, any other failure an alarm.
 */
export function DeleteNoticeLine({ notice, onDismiss }: { notice: DeleteNotice; onDismiss: () => void }) {
  return (
    <div
      className={notice.refused ? "delete-notice" : "delete-notice failed"}
      role={notice.refused ? "status" : "alert"}
    >
      <span>{notice.text}</span>
      <button type="button" className="notice-dismiss" aria-label="Dismiss" title="Dismiss" onClick={onDismiss}>
        <UiIcon name="close" />
      </button>
    </div>
  );
}
