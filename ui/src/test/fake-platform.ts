// A stand-in for the object the program injects into each window (window.__VELLUMARK__): the one
// seam between the page and the program. Commands answer from a table the test fills; every call
// is recorded with its parsed arguments.
import type { NoteResponse } from "../api";
import type { PlatformBridge } from "../bridge";

type Answer = (args: Record<string, unknown>) => unknown;

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

export class FakePlatform implements PlatformBridge {
  readonly calls: RecordedCall[] = [];
  readonly emitted: { event: string; payload: unknown }[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly listeners = new Map<number, { event: string; handler: (payload: unknown) => void }>();
  private nextListenerId = 1;

  constructor(readonly label: string) {}

  /** Sets the answer of a command: a function of its arguments, or a fixed value. */
  answer(cmd: string, answer: Answer | unknown): this {
    this.answers.set(cmd, typeof answer === "function" ? (answer as Answer) : () => answer);
    return this;
  }

  /** Makes a command reject with the program's plain text. */
  refuse(cmd: string, text: string): this {
    return this.answer(cmd, () => Promise.reject(text));
  }

  invoke(cmd: string, argsJson: string): Promise<unknown> {
    const args = JSON.parse(argsJson) as Record<string, unknown>;
    this.calls.push({ cmd, args });
    const answer = this.answers.get(cmd);
    if (!answer) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(answer(args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<number> {
    const id = this.nextListenerId++;
    this.calls.push({ cmd: "plugin:event|listen", args: { event, handler: id } });
    this.listeners.set(id, { event, handler });
    return Promise.resolve(id);
  }

  unlisten(event: string, id: number): Promise<void> {
    this.calls.push({ cmd: "plugin:event|unlisten", args: { event, handler: id } });
    this.listeners.delete(id);
    return Promise.resolve();
  }

  emit(event: string, payload?: unknown): Promise<void> {
    this.calls.push({ cmd: "plugin:event|emit", args: { event, payload } });
    this.emitted.push({ event, payload });
    return Promise.resolve();
  }

  emitTo(target: string, event: string, payload?: unknown): Promise<void> {
    this.calls.push({ cmd: "plugin:event|emit_to", args: { target, event, payload } });
    return Promise.resolve();
  }

  /** Delivers an event to this window's listeners, as the platform would. */
  fire(event: string, payload: unknown = null): void {
    for (const listener of [...this.listeners.values()]) if (listener.event === event) listener.handler(payload);
  }

  listenerCount(event: string): number {
    return [...this.listeners.values()].filter((l) => l.event === event).length;
  }

  /** The names of the calls made so far, in order; platform operations are left out unless asked for. */
  sent({ withPlatform = false } = {}): string[] {
    return this.calls.map((c) => c.cmd).filter((cmd) => withPlatform || !cmd.startsWith("plugin:"));
  }

  argsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

export interface PlatformSetup {
  label?: string;
  notes?: NoteResponse[];
  signedIn?: boolean;
}

export const kIdentity = { tid: "tenant-1", oid: "object-1", email: "ada@example.com", name: "Ada" };

/** Installs a platform whose program holds the given notes and answers every command successfully. */
export function installPlatform({ label = "main", notes = [], signedIn = false }: PlatformSetup = {}): FakePlatform {
  const platform = new FakePlatform(label)
    .answer("get_all_notes", () => notes)
    .answer("get_note", (args: Record<string, unknown>) => notes.find((n) => n.id === args.noteId) ?? null)
    .answer("get_auth_state", {
      is_authenticated: signedIn,
      identity: signedIn ? kIdentity : null,
      last_token_refresh: signedIn ? 1_800_000_000 : null,
    })
    .answer("get_sync_state", { pending_count: 0 })
    .answer("trigger_sync", { notes_pulled: 0, notes_pushed: 0, conflicts: 0, errors: [] })
    .answer("open_note_window", null)
    .answer("close_note_window", null)
    .answer("delete_note", null)
    .answer("save_window_position", null)
    .answer("sign_out", null)
    .answer("plugin:window|outer_position", { x: 0, y: 0 })
    .answer("plugin:window|outer_size", { width: 350, height: 400 })
    .answer("plugin:window|scale_factor", 1)
    .answer("plugin:window|close", null)
    .answer("plugin:window|start_dragging", null)
    .answer("plugin:opener|open_url", null);
  window.__VELLUMARK__ = platform;
  return platform;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
