// Which cards of a long grid to put in the page. Every card that is on screen, or near it, is
// rendered; the rows above and below stand in as empty space of the same height, so the grid
// scrolls as if every card were there. The engine otherwise restyles every card of the library
// each time it restyles the page, which it does whenever another window opens, and that grows
// with the library.

/** The grid as drawn: cards per row, and the distance from one row's top to the next's. */
export interface GridGeometry {
  columns: number;
  pitch: number;
  gap: number;
}

/** Cards `start` (a row's first) up to `end`, not included. */
export interface CardRange {
  start: number;
  end: number;
}

/** Cards put in the page before the grid was ever measured: more than a screen holds. */
export const kFirstCards = 60;
/** Rows rendered beyond each edge of the screen, so that scrolling never shows a gap. */
export const kOverscanRows = 4;

export function initialRange(count: number): CardRange {
  return { start: 0, end: Math.min(count, kFirstCards) };
}

/**
 * The range for the part of the grid between `viewTop` and `viewBottom`, measured in pixels from
 * the top of the grid's first row.
 */
export function visibleRange(count: number, grid: GridGeometry, viewTop: number, viewBottom: number): CardRange {
  const rows = Math.ceil(count / grid.columns);
  const clampRow = (row: number) => Math.min(rows, Math.max(0, row));
  const first = clampRow(Math.floor(viewTop / grid.pitch) - kOverscanRows);
  const last = clampRow(Math.ceil(viewBottom / grid.pitch) + kOverscanRows);
  return { start: first * grid.columns, end: Math.min(count, last * grid.columns) };
}

/** The height of the empty space that stands in for `rows` rows; the grid adds its gap after it. */
export function spaceFor(rows: number, grid: GridGeometry): number {
  return rows > 0 ? rows * grid.pitch - grid.gap : 0;
}
