import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { resetPage } from "../lib/once-per-page";
import { notesStore } from "../store";

beforeEach(() => {
  // The page writes its failures and progress to the console; tests read them from these spies.
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

// Every case starts as a fresh page would.
afterEach(() => {
  cleanup();
  resetPage();
  notesStore.setState(notesStore.getInitialState(), true);
  window.localStorage.clear();
  delete window.__VELLUMARK__;
  window.history.replaceState(null, "", "/");
  vi.useRealTimers();
});
