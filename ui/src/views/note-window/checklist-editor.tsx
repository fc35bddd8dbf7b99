import type { ChecklistItemResponse } from "../../api";

interface ChecklistEditorProps {
  items: ChecklistItemResponse[];
  onText: (id: string, text: string) => void;
  onCompleted: (id: string, completed: boolean) => void;
  onRemove: (id: string) => void;
  onAdd: () => void;
}

export function ChecklistEditor({ items, onText, onCompleted, onRemove, onAdd }: ChecklistEditorProps) {
  return (
    <div className="checklist-editor">
      {items.map((item) => (
        <div key={item.id} className="checklist-edit-row">
          <input type="checkbox" checked={item.completed} onChange={(e) => onCompleted(item.id, e.target.checked)} />
          <input
            type="text"
            className="checklist-text-input"
            placeholder="Checklist item"
            value={item.text}
            // Only read when the row mounts: the first row of an empty list takes the focus.
            autoFocus={items.length === 1}
            onChange={(e) => onText(item.id, e.target.value)}
          />
          <button type="button" className="remove-item-btn" aria-label="Remove item" onClick={() => onRemove(item.id)}>
            ×
          </button>
        </div>
      ))}
      <button type="button" className="add-item-btn" onClick={onAdd}>
        + Add item
      </button>
    </div>
  );
}
