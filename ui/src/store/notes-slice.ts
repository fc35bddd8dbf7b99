import { commands, type NoteResponse } from "../api";
import type { AppSlice, NotesSlice } from "./types";

export const createNotesSlice: AppSlice<NotesSlice> = (set, get) => ({
  notes: [],
  searchQuery: "",

  setNotes: (notes) =>
    set((s) => {
      // The list arrives whole from the program and nothing changes a note in place. Frozen here, the
      // list is taken as it is; left unfrozen, the store would walk it note by note and item by
      // item to freeze it, at every load and in every window, although only the library shows it.
      s.notes = Object.freeze(notes) as NoteResponse[];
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
