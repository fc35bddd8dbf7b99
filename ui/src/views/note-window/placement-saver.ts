import { commands, kWindowMoved, kWindowResized, outerPosition, outerSize, scaleFactor, subscribe } from "../../api";

export const kPlacementDelayMs = 500;

function logFailure(error: unknown): void {
  console.error("Failed to save window position:", error);
}

/**
 * Saves the window's placement once a burst of moves and resizes has paused for 500 ms. The
 * platform reports physical pixels, while note windows are opened at a logical position and
 * size, so the placement is stored in whole logical pixels.
 */
export function startPlacementSaver(noteId: string): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;

  const save = async () => {
    timer = undefined;
    try {
      const position = await outerPosition();
      const size = await outerSize();
      const scale = await scaleFactor();
      const logical = (physical: number) => Math.round(physical / scale);
      await commands.saveWindowPosition({
        noteId,
        x: logical(position.x),
        y: logical(position.y),
        width: logical(size.width),
        height: logical(size.height),
      });
    } catch (error) {
      logFailure(error);
    }
  };

  const restart = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(() => void save(), kPlacementDelayMs);
  };

  const stopMoved = subscribe(kWindowMoved, restart, logFailure);
  const stopResized = subscribe(kWindowResized, restart, logFailure);
  return () => {
    if (timer !== undefined) clearTimeout(timer);
    stopMoved();
    stopResized();
  };
}
