import { commands } from "../api";
import type { AppSlice, NotesSlice } from "./types";

export const createNotesSlice: AppSlice<NotesSlice> = (set, get) => ({
  notes: [],
  searchQuery: "",

  setNotes: (notes) =>
    set((s) => {
      s.notes = notes;
    }),
  addNote: (note) =>
    set((s) => {
      s.notes.push(note);
    }),
  updateNote: (note) =>
    set((s) => {
      const index = s.notes.findIndex((n) => n.id === note.id);
      if (index >= 0) s.notes[index] = note;
    }),
  removeNote: (id) =>
    set((s) => {
      s.notes = s.notes.filter((n) => n.id !== id);
    }),
  setSearchQuery: (query) =>
    set((s) => {
      s.searchQuery = query;
    }),

  loadNotes: async () => {
    try {
      get().setNotes(await commands.getAllNotes());
    } catch (error) {
      console.error("Failed to load notes:", error);
    }
  },

  createNewNote: async (type, title = "") => {
    let note;
    try {
      note = await commands.createNote({ type, title, content: "", color: "sand" });
    } catch (error) {
      console.error("Failed to create note:", error);
      throw error;
    }
    get().addNote(note);
    if (get().authState.isAuthenticated) void get().performSync();
    return note;
  },

  deleteNote: async (id) => {
    await commands.deleteNote(id);
    get().removeNote(id);
    await commands.closeNoteWindow(id);
    if (get().authState.isAuthenticated) void get().performSync();
  },
});
