#pragma once

namespace platform {

// A document's undo manager. Headless nothing is undone; it keeps the settings made on it.
// Threads: main thread only.
class UndoManager {
public:
    // 0 means no limit.
    void setLevelsOfUndo(unsigned long levels) { levelsOfUndo_ = levels; }
    unsigned long levelsOfUndo() const { return levelsOfUndo_; }

private:
    unsigned long levelsOfUndo_ = 0;
};

}  // namespace platform
