// Work that must happen once per page, however often React mounts the views (its strict mode
// mounts them twice in development). The views live as long as their page, so what starts here
// runs until the page goes away.

type Stop = () => void;

const started = new Map<string, Stop | undefined>();

export function oncePerPage(key: string, start: () => Stop | void): void {
  if (started.has(key)) return;
  started.set(key, undefined);
  started.set(key, start() ?? undefined);
}

/** Ends everything started and forgets it, as a new page would; tests start each case this way. */
export function resetPage(): void {
  const stops = [...started.values()];
  started.clear();
  for (const stop of stops) stop?.();
}
