// The page's only way out: the object the program injects into every window of its own origin.
// Everything else in the page reaches the program through these few functions.

export interface PlatformBridge {
  readonly label: string;
  invoke(cmd: string, argsJson: string): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
}

declare global {
  interface Window {
    __VELLUMARK__?: PlatformBridge;
  }
}

const kMissing = "The Vellumark platform bridge is not available";

// Looked up on every call rather than once at load: the object is a property of the window, and a
// page opened outside the program has none, which must fail the call, not the page's start.
function platform(): PlatformBridge {
  const bridge = window.__VELLUMARK__;
  if (!bridge) throw new Error(kMissing);
  return bridge;
}

function call<T>(run: (bridge: PlatformBridge) => Promise<T>): Promise<T> {
  try {
    return run(platform());
  } catch (error) {
    return Promise.reject(error);
  }
}

/** This window's label: "main" for the library, "note-<id>" for a note window. */
export function windowLabel(): string {
  return window.__VELLUMARK__?.label ?? "";
}

/**
 * Calls a command or a platform operation. Resolves with the parsed JSON answer, rejects with the
 * program's error text unchanged.
 */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return call((bridge) => bridge.invoke(cmd, JSON.stringify(args)) as Promise<T>);
}

/** Resolves with the listener id once the platform has registered the handler. */
export function listen<T>(event: string, handler: (payload: T) => void): Promise<number> {
  return call((bridge) => bridge.listen(event, handler as (payload: unknown) => void));
}

export function unlisten(event: string, id: number): Promise<void> {
  return call((bridge) => bridge.unlisten(event, id));
}

/** Delivers the event to the listeners of every window. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return call((bridge) => bridge.emit(event, payload));
}

export function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  return call((bridge) => bridge.emitTo(label, event, payload));
}
