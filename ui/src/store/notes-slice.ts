import { commands, type NoteResponse } from "../api";
import type { AppSlice, NotesSlice } from "./types";

export const createNotesSlice: AppSlice<NotesSlice> = (set, get) => ({
  notes: [],
  listLoads: { sent: 0, shown: 0, inFlight: 0 },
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
    const load = get().listLoads.sent + 1;
    set((s) => {
      s.listLoads.sent = load;
      s.listLoads.inFlight++;
    });
    try {
      const notes = await commands.getAllNotes();
      // The program takes a window's list as the one it answered last: an older load's answer that
      // comes after a newer one's would show the window another list than the program holds for it.
      if (load > get().listLoads.shown) {
        set((s) => {
          s.listLoads.shown = load;
        });
        get().setNotes(notes);
      }
    } catch (error) {
      console.error("Failed to load notes:", error);
    } finally {
      set((s) => {
        s.listLoads.inFlight--;
      });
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
    try {
      await commands.deleteNote(id);
    } catch (failure) {
      // The note stays, and the list that showed it may be behind it (a refused delete says so):
      // the window shows the notes as stored before the caller tells the user.
      await get().loadNotes();
      throw failure;
    }
    get().removeNote(id);
    await commands.closeNoteWindow(id);
    if (get().authState.isAuthenticated) void get().performSync();
  },
});
