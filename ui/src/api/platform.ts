// The platform operations the page uses besides the commands: its own window, events between
// windows, and the URL opener.
import { emit, invoke, listen, unlisten } from "../bridge";
import type { PhysicalPosition, PhysicalSize } from "./types";

export const kNotesChanged = "notes-changed";
export const kWindowMoved = "vellumark://window-moved";
export const kWindowResized = "vellumark://window-resized";

export function outerPosition(): Promise<PhysicalPosition> {
  return invoke("plugin:window|outer_position");
}

export function outerSize(): Promise<PhysicalSize> {
  return invoke("plugin:window|outer_size");
}

export function scaleFactor(): Promise<number> {
  return invoke("plugin:window|scale_factor");
}

export async function closeWindow(): Promise<void> {
  await invoke("plugin:window|close");
}

export async function startDragging(): Promise<void> {
  await invoke("plugin:window|start_dragging");
}

export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}

/** Tells every window that notes changed; the event carries nothing. */
export function emitNotesChanged(): Promise<void> {
  return emit(kNotesChanged);
}

export type Unsubscribe = () => void;

/**
 * Subscribes to an event. The returned function ends the subscription at once, or, when the
 * platform has not yet confirmed it, as soon as the confirmation arrives.
 */
export function subscribe<T>(
  event: string,
  handler: (payload: T) => void,
  onError?: (error: unknown) => void,
): Unsubscribe {
  let ended = false;
  let id: number | null = null;
  listen<T>(event, handler).then(
    (registered) => {
      if (ended) void unlisten(event, registered).catch((error) => onError?.(error));
      else id = registered;
    },
    (error) => onError?.(error),
  );
  return () => {
    if (ended) return;
    ended = true;
    if (id !== null) void unlisten(event, id).catch((error) => onError?.(error));
  };
}
