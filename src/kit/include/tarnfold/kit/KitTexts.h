// The kit's reading of the updater's texts and its answers' texts
// (docs/ipc.md). Internal to the kit (not installed); plain C++ on any
// thread.
#pragma once

#include <string>

namespace tarnfold
{

// What a text from the updater is.
enum EKitText
{
    KIT_TEXT_OTHER,           // a text this kit does not know: passed on, otherwise ignored
    KIT_TEXT_CHECKING,        // "Action: CheckVersion ###"
    KIT_TEXT_NO_UPDATE,       // "CheckUpdate: no ###"
    KIT_TEXT_UPDATE_REQUEST,  // "Request: Update ###..."
    KIT_TEXT_INFO_UPDATE,     // "Info: Update ###..."
    KIT_TEXT_NOT_SUPPORTED,   // "Info: NotSupported ###..."
    KIT_TEXT_DOWNLOAD,        // "Action: Download ###"
    KIT_TEXT_PROGRESS,        // "Progress: <done>-<total> ###"
    KIT_TEXT_INSTALL_REQUEST, // "Request: Install ###"
    KIT_TEXT_HEALTH_REQUEST,  // "Request: Health ###NewVersion<v>###"
    KIT_TEXT_REVERTED,        // "Error: Reverted ###NewVersion<v>###Reason<text>###"
    KIT_TEXT_ERROR            // "Error: <Name> ###"; nError says which
};

// One text, read.
struct SKitText
{
    EKitText eKind = KIT_TEXT_OTHER;
    std::string strVersion;
    std::string strDescription;
    std::string strChannel;
    std::string strLink;
    std::string strReason;
    bool bCritical = false;
    bool bMajorUpgrade = false;
    bool bRecall = false;
    long long nDone = 0;
    long long nTotal = 0;
    int nError = 0; // a tarnfold_kit_error
};

// Reads one whole text. The fields of the update texts are not escaped: a
// description holding "###" stays whole, and only known fields at the end
// ("Critical1", "MajorUpgrade1", "Channel<name>", "Recall1", "Link<url>")
// are taken off it.
SKitText ReadKitText(const std::string& text);

// The text sent for an answer code (tarnfold_kit_answer_code); null for an
// unknown code.
const char* KitAnswerText(int answer);

} // namespace tarnfold
