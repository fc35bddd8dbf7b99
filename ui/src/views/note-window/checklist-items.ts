import type { ChecklistItemResponse } from "../../api";

/** A copy with exactly the four keys the program reads, whatever else the item carried. */
export function itemRecord(item: ChecklistItemResponse): ChecklistItemResponse {
  return { id: item.id, text: item.text, completed: item.completed, position: item.position };
}

/** A new empty row goes last, numbered by the rows before it. */
export function addItem(items: readonly ChecklistItemResponse[], id: string): ChecklistItemResponse[] {
  return [...items, { id, text: "", completed: false, position: items.length }];
}

export function setItemText(
  items: readonly ChecklistItemResponse[],
  id: string,
  text: string,
): ChecklistItemResponse[] {
  return items.map((item) => (item.id === id ? { ...item, text } : item));
}

export function setItemCompleted(
  items: readonly ChecklistItemResponse[],
  id: string,
  completed: boolean,
): ChecklistItemResponse[] {
  return items.map((item) => (item.id === id ? { ...item, completed } : item));
}

export function toggleItem(items: readonly ChecklistItemResponse[], id: string): ChecklistItemResponse[] {
  return items.map((item) => (item.id === id ? { ...item, completed: !item.completed } : item));
}

/** Removing renumbers the remaining rows 0, 1, 2 … in row order, so positions stay unique. */
export function removeItem(items: readonly ChecklistItemResponse[], id: string): ChecklistItemResponse[] {
  return items.filter((item) => item.id !== id).map((item, position) => ({ ...item, position }));
}
