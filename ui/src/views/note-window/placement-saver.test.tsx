import { act } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { installPlatform, type FakePlatform } from "../../test/fake-platform";
import { makeNote } from "../../test/notes";
import { renderPage, settle } from "../../test/render-page";

const kMoved = "vellumark://window-moved";
const kResized = "vellumark://window-resized";

async function openNoteWindow(exists = true): Promise<FakePlatform> {
  const platform = installPlatform({ label: "note-n", notes: exists ? [makeNote({ id: "n" })] : [] });
  renderPage("/?noteId=n");
  await settle();
  // Only the placement timer is faked: the page's start-up has settled with real timers.
  vi.useFakeTimers();
  return platform;
}

function place(platform: FakePlatform, x: number, y: number, width: number, height: number, scale: number) {
  platform
    .answer("plugin:window|outer_position", { x, y })
    .answer("plugin:window|outer_size", { width, height })
    .answer("plugin:window|scale_factor", scale);
}

async function wait(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

describe("placement save", () => {
  it("saves once, 500 ms after the last of a burst of moves and resizes", async () => {
    const platform = await openNoteWindow();
    place(platform, 200, 150, 300, 500, 1);

    for (let i = 0; i < 20; i++) {
      platform.fire(kMoved, { x: i, y: i });
      await wait(100);
    }
    platform.fire(kResized, { width: 1, height: 1 });
    await wait(499);
    expect(platform.argsOf("save_window_position")).toEqual([]);

    await wait(1);
    expect(platform.sent({ withPlatform: true }).slice(-4)).toEqual([
      "plugin:window|outer_position",
      "plugin:window|outer_size",
      "plugin:window|scale_factor",
      "save_window_position",
    ]);
    expect(platform.argsOf("save_window_position")).toEqual([
      { request: { noteId: "n", x: 200, y: 150, width: 300, height: 500 } },
    ]);

    await wait(5000);
    expect(platform.argsOf("save_window_position")).toHaveLength(1);
  });

  it.each([
    { name: "a scaled display", physical: [301, 187, 438, 500], scale: 1.25, logical: [241, 150, 350, 400] },
    { name: "a double-density display", physical: [400, 300, 701, 800], scale: 2, logical: [200, 150, 351, 400] },
    {
      name: "a display left of and above the primary",
      physical: [-1920, -35, 350, 400],
      scale: 1,
      logical: [-1920, -35, 350, 400],
    },
  ])("stores whole logical pixels on $name", async ({ physical, scale, logical }) => {
    const platform = await openNoteWindow();
    const [x, y, width, height] = physical;
    place(platform, x, y, width, height, scale);

    platform.fire(kMoved, { x, y });
    await wait(500);

    const [lx, ly, lw, lh] = logical;
    expect(platform.argsOf("save_window_position")).toEqual([
      { request: { noteId: "n", x: lx, y: ly, width: lw, height: lh } },
    ]);
  });

  it("keeps working in the error view", async () => {
    const platform = await openNoteWindow(false);
    expect(document.querySelector(".sticky-note")!.className).toBe("sticky-note error");
    platform.fire(kResized, { width: 10, height: 10 });
    await wait(500);
    expect(platform.argsOf("save_window_position")).toHaveLength(1);
  });

  it.each([
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|scale_factor",
    "save_window_position",
  ])("only logs when %s fails", async (failing) => {
    const platform = await openNoteWindow();
    platform.refuse(failing, "refused");
    platform.fire(kMoved, { x: 1, y: 1 });
    await wait(500);
    expect(console.error).toHaveBeenCalledWith("Failed to save window position:", "refused");
    expect(document.querySelector(".sticky-note")!.className).toBe("sticky-note color-sand");
  });
});
