#pragma once

#include <string>
#include <vector>

namespace platform {

// The open panel: the person picks files or folders. Headless runModal answers from DialogAnswers
// kind "openpanel": "ok" chooses the folder the panel shows, "ok:<path>" chooses that path,
// "cancel" (and nothing queued) cancels. Each panel is journaled with its settings and the answer:
//   "openPanel\t<directory>\t<title>\t<prompt>\tfiles:<YES|NO>\tdirectories:<YES|NO>\t
//    create:<YES|NO>\tmultiple:<YES|NO>\t<ok|cancel>"
//
// Threads: main thread only.
class OpenPanel {
public:
    static constexpr long kCancel = 0;
    static constexpr long kOK = 1;

    void setDirectoryURL(std::string path) { directory_ = std::move(path); }
    void setCanChooseFiles(bool can) { canChooseFiles_ = can; }
    void setCanChooseDirectories(bool can) { canChooseDirectories_ = can; }
    void setCanCreateDirectories(bool can) { canCreateDirectories_ = can; }
    void setAllowsMultipleSelection(bool allows) { allowsMultipleSelection_ = allows; }
    void setPrompt(std::string prompt) { prompt_ = std::move(prompt); }
    void setTitle(std::string title) { title_ = std::move(title); }

    long runModal();
    // The chosen paths after kOK.
    const std::vector<std::string>& URLs() const { return chosen_; }

private:
    std::string directory_;
    bool canChooseFiles_ = true;
    bool canChooseDirectories_ = false;
    bool canCreateDirectories_ = true;
    bool allowsMultipleSelection_ = false;
    std::string prompt_;
    std::string title_;
    std::vector<std::string> chosen_;
};

}  // namespace platform
