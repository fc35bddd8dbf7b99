import { describe, expect, it } from "vitest";
import { initialRange, kFirstCards, spaceFor, visibleRange } from "./card-range";

// Four cards a row, 142 pixels tall with a gap of 12.
const kGrid = { columns: 4, pitch: 154, gap: 12 };

describe("the cards a long grid puts in the page", () => {
  it.each([
    { name: "the top, with four rows beyond the screen", count: 1000, view: [0, 800], range: [0, 40] },
    { name: "the grid still below the screen's top", count: 1000, view: [-300, 500], range: [0, 32] },
    { name: "the middle, with four rows on each side", count: 1000, view: [15400, 16200], range: [384, 440] },
    { name: "the end, with the last row short", count: 1001, view: [38000, 38800], range: [968, 1001] },
    { name: "a list shorter than the screen", count: 5, view: [0, 800], range: [0, 5] },
  ])("$name", ({ count, view, range }) => {
    const { start, end } = visibleRange(count, kGrid, view[0], view[1]);
    expect([start, end]).toEqual(range);
  });

  it("starts with more cards than a screen holds, or all of a shorter list", () => {
    expect(initialRange(1000)).toEqual({ start: 0, end: kFirstCards });
    expect(initialRange(3)).toEqual({ start: 0, end: 3 });
  });

  it("stands in for rows with their height, the gap after the last one left to the grid", () => {
    expect(spaceFor(0, kGrid)).toBe(0);
    expect(spaceFor(3, kGrid)).toBe(3 * 154 - 12);
  });
});
