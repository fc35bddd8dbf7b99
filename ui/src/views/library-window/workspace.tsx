import { UiIcon } from "../../components/ui-icon";
import type { NoteResponse, NoteType } from "../../api";
import { filterLabel, kFilters, resultCountText, type NoteFilter } from "../../store";
import { DeleteNoticeLine, type DeleteNotice } from "./delete-notice";
import type { CardActions } from "./note-card";
import { NotesGrid } from "./notes-grid";

interface WorkspaceProps {
  filter: NoteFilter;
  notes: NoteResponse[];
  searching: boolean;
  onFilter: (filter: NoteFilter) => void;
  onCreate: (type: NoteType) => void;
  cards: CardActions;
  notice: DeleteNotice | null;
  onDismissNotice: () => void;
}

export function Workspace({
  filter,
  notes,
  searching,
  onFilter,
  onCreate,
  cards,
  notice,
  onDismissNotice,
}: WorkspaceProps) {
  return (
    <section className="workspace">
      <div className="page-heading">
        <div>
          <div className="eyebrow">NOTES WORKSPACE</div>
          <h1>{filterLabel(filter)}</h1>
          <p>Capture ideas, decisions, and next steps in one place.</p>
        </div>
        <div className="create-actions">
          <button type="button" className="secondary-button" onClick={() => onCreate("checklist")}>
            <UiIcon name="check" />
            New checklist
          </button>
          <button type="button" className="primary-button" onClick={() => onCreate("text")}>
            <UiIcon name="plus" />
            New note
          </button>
        </div>
      </div>
      {notice !== null && <DeleteNoticeLine notice={notice} onDismiss={onDismissNotice} />}
      <div className="content-toolbar">
        <div className="filter-tabs" role="tablist">
          {kFilters.map((f) => (
            <button
              key={f.id}
              type="button"
              className={f.id === filter ? "filter-tab active" : "filter-tab"}
              onClick={() => onFilter(f.id)}
            >
              {f.label}
            </button>
          ))}
        </div>
        <span className="result-count">{resultCountText(notes.length)}</span>
      </div>
      <NotesGrid
        notes={notes}
        cards={cards}
        empty={
          <div className="empty-state">
            <div className="empty-icon">
              <UiIcon name="notes" />
            </div>
            <h2>No notes found</h2>
            <p>{searching ? "Try a different search term." : "Create a note to start building your workspace."}</p>
            <button type="button" className="primary-button" onClick={() => onCreate("text")}>
              <UiIcon name="plus" />
              Create note
            </button>
          </div>
        }
      />
    </section>
  );
}
