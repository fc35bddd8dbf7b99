import { useCallback, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import type { NoteResponse } from "../../api";
import { initialRange, spaceFor, visibleRange, type CardRange, type GridGeometry } from "./card-range";
import { NoteCard, type CardActions } from "./note-card";

interface GridView {
  range: CardRange;
  geometry: GridGeometry | null; // null until the grid was laid out with cards in it
}

function scrollingAncestor(element: HTMLElement): HTMLElement | null {
  for (let node = element.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "auto" || overflow === "scroll") return node;
  }
  return null;
}

/**
 * Reads the grid from the cards it holds; null until they fill two rows, the least that shows how
 * many a row takes and how far apart rows stand.
 */
function measureGeometry(grid: HTMLElement): GridGeometry | null {
  const cards = grid.querySelectorAll<HTMLElement>(":scope > .note-card");
  const tops = Array.from(cards, (card) => card.getBoundingClientRect().top);
  let columns = 1;
  while (columns < tops.length && tops[columns] === tops[0]) columns++;
  const rows = Math.ceil(tops.length / columns);
  if (rows < 2) return null;
  const pitch = (tops[(rows - 1) * columns] - tops[0]) / (rows - 1);
  const gap = parseFloat(getComputedStyle(grid).rowGap) || 0;
  return pitch > 0 ? { columns, pitch, gap } : null;
}

function sameRange(a: CardRange, b: CardRange): boolean {
  return a.start === b.start && a.end === b.end;
}

/** The range to draw now: the measured one, kept within the list when the list got shorter. */
function rangeToDraw(view: GridView, count: number): CardRange {
  if (view.geometry === null) return initialRange(count);
  const { start, end } = view.range;
  if (start < count) return { start, end: Math.min(end, count) };
  const lastRowStart = Math.floor((count - 1) / view.geometry.columns) * view.geometry.columns;
  return { start: Math.max(0, lastRowStart), end: count };
}

/**
 * The library's grid of note cards. A long list puts only the cards on screen and a few rows
 * around them in the page (card-range.ts); a short one puts them all. `empty` is shown when there
 * is no note.
 */
export function NotesGrid({ notes, empty, cards }: { notes: NoteResponse[]; empty: ReactNode; cards: CardActions }) {
  const gridRef = useRef<HTMLDivElement>(null);
  const [view, setView] = useState<GridView>({ range: initialRange(notes.length), geometry: null });
  // What the measuring reads: the latest list length and view, as of the last drawing.
  const latest = useRef({ count: notes.length, view });

  const measure = useCallback(() => {
    const grid = gridRef.current;
    const scroller = grid && scrollingAncestor(grid);
    const rowZero = grid?.firstElementChild;
    if (!grid || !scroller || !rowZero || scroller.clientHeight === 0) return;
    const { count, view: current } = latest.current;
    // The distance between rows is taken once, and again only when the number of columns changes:
    // the space that stands in for the rows above would otherwise move the cards on screen each
    // time a row of another height was measured.
    const measured = measureGeometry(grid);
    let geometry = current.geometry;
    if (measured && (geometry === null || geometry.columns !== measured.columns)) geometry = measured;
    if (geometry === null) return;
    const rowZeroTop = rowZero.getBoundingClientRect().top;
    const box = scroller.getBoundingClientRect();
    const range = visibleRange(count, geometry, box.top - rowZeroTop, box.bottom - rowZeroTop);
    if (geometry !== current.geometry || !sameRange(range, current.range)) setView({ range, geometry });
  }, []);

  useLayoutEffect(() => {
    latest.current = { count: notes.length, view };
  });

  // Again after each change of the range: the cards it brought in may show the grid better.
  useLayoutEffect(measure, [notes, view, measure]);

  useLayoutEffect(() => {
    const grid = gridRef.current;
    const scroller = grid && scrollingAncestor(grid);
    if (!scroller) return;
    let frame = 0;
    const schedule = () => {
      if (frame === 0) {
        frame = requestAnimationFrame(() => {
          frame = 0;
          measure();
        });
      }
    };
    scroller.addEventListener("scroll", schedule, { passive: true });
    const resized = typeof ResizeObserver === "function" ? new ResizeObserver(schedule) : null;
    resized?.observe(scroller);
    return () => {
      scroller.removeEventListener("scroll", schedule);
      resized?.disconnect();
      if (frame !== 0) cancelAnimationFrame(frame);
    };
  }, [measure]);

  const range = rangeToDraw(view, notes.length);
  const geometry = view.geometry;
  const rows = (cards: number) => (geometry ? Math.ceil(cards / geometry.columns) : 0);
  const above = geometry ? spaceFor(Math.floor(range.start / geometry.columns), geometry) : 0;
  const below = geometry ? spaceFor(rows(notes.length) - rows(range.end), geometry) : 0;

  return (
    <div className="notes-grid" ref={gridRef}>
      {notes.length === 0 && empty}
      {above > 0 && <div className="notes-grid-space" aria-hidden="true" style={{ height: above }} />}
      {notes.slice(range.start, range.end).map((note) => (
        <NoteCard key={note.id} note={note} deleteOffered={cards.deleteOffered} onDelete={cards.onDelete} />
      ))}
      {below > 0 && <div className="notes-grid-space" aria-hidden="true" style={{ height: below }} />}
    </div>
  );
}
