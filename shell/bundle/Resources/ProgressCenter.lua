-- Stand-in for the scripting layer's progress centre: made once per process.
ProgressCenter = {}
import("StandinJournal").record("progress-centre")
