/*
 * Builds manifest texts for the reader's tests and prints a read CUpdateInfo as lines, so a whole
 * reading can be compared as one string. DescribeModel prints the general line and the sections
 * through DescribeGeneral. It then prints each file, followed by that file's actions indented two
 * spaces through DescribeAction, and ends with the action types of event 0 from the events store.
 * Booleans print as 0 or 1 because the stream keeps its default format.
 */
#include "ManifestText.h"

#include "tarnfold/model/EventInfo.h"
#include "tarnfold/model/UpdateInfo.h"

#include <sstream>

namespace tarnfold
{

namespace model_test
{
const std::string DIGEST_A = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string DIGEST_B = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";

// files is inserted verbatim between the files tags; an empty text gives a manifest with no files.
std::string Manifest(const std::string& files)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-info><general><version>2.0"
           "</version></general><files>" +
           files + "</files></update-info>\n";
}

std::string DownloadFile(const std::string& name, const std::string& attributes,
                         const std::string& extraChildren)
{
    return "<file name=\"" + name + "\" loaction=\"%app%" + name + "\" " + attributes +
           "><action type=\"download\"><location>http://h/" + name + "</location>" + extraChildren +
           "<destination>%updatertemp%" + name +
           "</destination></action><action type=\"copy\"><oldlocation>%updatertemp%" + name +
           "</oldlocation><newlocation>%app%" + name + "</newlocation></action></file>";
}

namespace
{
void DescribeGeneral(const CUpdateInfo& info, std::ostream& out)
{
    out << "version=" << info.GetNewVersion() << " close=" << info.GetAppCloseMode()
        << " separately=" << info.IsCheckSeparately() << " errors=" << info.IsShowErrors()
        << " self=" << info.IsSelfUpdate() << " force=" << info.IsForceUpdate()
        << " reinstall=" << info.IsReinstall() << " intro=" << info.GetIntroduction().utf8_string()
        << " constants=" << info.GetConstantCount() << "\n";
    for (int s = 0; s < info.GetSectionCount(); ++s)
    {
        const CSection* section = info.GetSection(s);
        // The check, enable and selected flags print with no separators between them, for example
        // "110".
        out << "section " << section->GetName() << "|" << section->GetTitle() << "|"
            << section->GetVersion() << "|" << section->GetDescription() << "|"
            << section->GetCheck() << section->GetEnable() << section->GetSelectedByUser() << "\n";
    }
}

void DescribeAction(const CAction* action, std::ostream& out)
{
    out << "  " << action->GetType();
    // Each cast is tried in turn rather than chosen by type, so an action matching none prints
    // only its type.
    if (const auto* download = ActionAs<CActionDownload>(action))
    {
        for (int l = 0; l < download->GetDownloadLocationCount(); ++l)
            out << " <" << download->GetDownloadLocation(l) << ">";
        out << " -> " << download->GetDownloadDestination() << " " << download->IsDelete();
    }
    if (const auto* copy = ActionAs<CActionCopy>(action))
        out << " " << copy->GetOldLocation() << " -> " << copy->GetNewLocation() << " "
            << copy->IsOverwrite();
    if (const auto* remove = ActionAs<CActionDelete>(action))
        out << " " << remove->GetLocation() << " " << remove->IsAskConfirmation();
    if (const auto* chmod = ActionAs<CActionChmod>(action))
        out << " " << chmod->GetLocation() << " " << chmod->IsAskConfirmation();
    out << "\n";
}
} // namespace

std::string DescribeModel(const CUpdateInfo& info, CEventInfo& events, EFileChecks checks)
{
    std::ostringstream out;
    DescribeGeneral(info, out);
    for (int f = 0; f < info.GetFileCount(); ++f)
    {
        const CFileData* file = info.GetFileData(f);
        out << "file " << file->GetName() << "|" << file->GetFullPath() << "|" << file->GetVersion()
            << "|" << file->GetFileHash() << "|" << file->GetCheckType() << "|"
            << file->GetSection();
        // LEFT_OUT omits sha256, size and the download flag, so readings that differ only there
        // print alike.
        if (checks == EFileChecks::INCLUDED)
            out << "|" << file->GetSha256() << "|" << file->GetSize() << "|"
                << file->HasDownloadAction();
        out << "\n";
        for (int a = 0; a < file->GetActionCount(); ++a)
            DescribeAction(file->GetAction(a), out);
    }
    // Only event 0 is described, the same one that ModelTest's Events() reads.
    CEventData* event = events.GetEventData(0);
    for (int e = 0; e < event->GetEventActionCount(); ++e)
        out << "event " << event->GetEventAction(e)->GetType() << "\n";
    return out.str();
}
} // namespace model_test

} // namespace tarnfold
