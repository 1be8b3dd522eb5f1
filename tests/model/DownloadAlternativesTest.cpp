// The optional alternatives of a download action (patches against an older
// file, a compressed full file): a manifest reads the same with or without
// them, apart from the alternatives themselves.
#include "ModelTest.h"

#include "tarnfold/model/UpdateInfo.h"

#include <sstream>

namespace
{
const std::string DIGEST_A = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string DIGEST_B = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";
const std::string DIGEST_C = "fd61a03af4f77d870fc21e05e7e80678095c92d808cfb3b5c279ee04c74aca13";

std::string Manifest(const std::string& files)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-info><general><version>2.0"
           "</version></general><files>" +
           files + "</files></update-info>\n";
}

std::string DownloadFile(const std::string& name, const std::string& attributes,
                         const std::string& extraChildren = "")
{
    return "<file name=\"" + name + "\" loaction=\"%app%" + name + "\" " + attributes +
           "><action type=\"download\"><location>http://h/" + name + "</location>" + extraChildren +
           "<destination>%updatertemp%" + name +
           "</destination></action><action type=\"copy\"><oldlocation>%updatertemp%" + name +
           "</oldlocation><newlocation>%app%" + name + "</newlocation></action></file>";
}

// Everything the manifest reader gave before download actions had
// alternatives: the whole model but them.
std::string DumpModel(const CUpdateInfo& info)
{
    std::ostringstream out;
    out << "version=" << info.GetNewVersion() << " close=" << info.GetAppCloseMode()
        << " separately=" << info.IsCheckSeparately() << " errors=" << info.IsShowErrors()
        << " self=" << info.IsSelfUpdate() << " force=" << info.IsForceUpdate()
        << " reinstall=" << info.IsReinstall() << " intro=" << info.GetIntroduction().utf8_string()
        << " constants=" << info.GetConstantCount() << "\n";
    for (int s = 0; s < info.GetSectionCount(); ++s)
    {
        const CSection* section = info.GetSection(s);
        out << "section " << section->GetName() << "|" << section->GetTitle() << "|"
            << section->GetVersion() << "|" << section->GetDescription() << "|"
            << section->GetCheck() << section->GetEnable() << section->GetSelectedByUser() << "\n";
    }
    for (int f = 0; f < info.GetFileCount(); ++f)
    {
        const CFileData* file = info.GetFileData(f);
        out << "file " << file->GetName() << "|" << file->GetFullPath() << "|" << file->GetVersion()
            << "|" << file->GetFileHash() << "|" << file->GetCheckType() << "|"
            << file->GetSection() << "|" << file->GetSha256() << "|" << file->GetSize() << "|"
            << file->HasDownloadAction() << "\n";
        for (int a = 0; a < file->GetActionCount(); ++a)
        {
            const CAction* action = file->GetAction(a);
            out << "  " << action->GetType();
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
                out << " " << remove->GetDeleteLocation() << " " << remove->IsAskConfirmation();
            if (const auto* chmod = ActionAs<CActionChmod>(action))
                out << " " << chmod->GetChmodLocation() << " " << chmod->IsAskConfirmation();
            out << "\n";
        }
    }
    CEventData* events = CEventInfo::Get()->GetEventData(0);
    for (int e = 0; e < events->GetEventActionCount(); ++e)
        out << "event " << events->GetEventAction(e)->GetType() << "\n";
    return out.str();
}

// Well-formed alternatives as a publisher writes them: two patches (one
// per older release) and a compressed full file, addresses with constants.
std::string Alternatives(const std::string& name)
{
    return "<patch base-sha256=\"" + DIGEST_A + "\" sha256=\"" + DIGEST_B +
           "\" size=\"120\">%updatertemp%p/" + name + ".1.patch</patch>\n<patch base-sha256=\"" +
           DIGEST_C + "\" sha256=\"" + DIGEST_A + "\" size=\"7\">http://h/" + name +
           ".2.patch</patch><compressed encoding=\"zstd\" sha256=\"" + DIGEST_C +
           "\" size=\"4096\">http://h/" + name + ".zst</compressed>";
}

// Where alternatives go into each download action of manifest.
enum EPlace
{
    PLACE_FIRST,         // before the first child
    PLACE_LAST,          // after the last one
    PLACE_AFTER_LOCATION // after the first location
};

std::string WithAlternatives(std::string manifest, EPlace place)
{
    const std::string open = "<action type=\"download\">";
    int count = 0;
    for (size_t at = manifest.find(open); at != std::string::npos; at = manifest.find(open, at + 1))
    {
        size_t insert = at + open.size();
        if (place == PLACE_LAST)
            insert = manifest.find("</action>", at);
        else if (place == PLACE_AFTER_LOCATION)
            insert = manifest.find("</location>", at) + std::string("</location>").size();
        manifest.insert(insert, Alternatives(std::to_string(++count)));
    }
    return manifest;
}
} // namespace

class DownloadAlternativesTest : public ModelTest
{
protected:
    // Reads manifest (in reinstall mode or not); the model dumped, the log
    // lines it added, and whether it was valid.
    struct Reading
    {
        bool valid;
        std::string model;
        std::vector<std::string> log;
    };
    Reading ReadAndDump(const std::string& manifest, bool reinstall)
    {
        const size_t logged = LogLines().size();
        m_info.Clear();
        Reading reading;
        reading.valid = m_info.ReadFile(Write("updatefile.xml", manifest), reinstall);
        reading.model = DumpModel(m_info);
        const std::vector<std::string> lines = LogLines();
        reading.log.assign(lines.begin() + static_cast<long>(logged), lines.end());
        return reading;
    }

    CUpdateInfo m_info;
};

// A reader that does not know the alternatives skips them as unknown
// children of the action; this reader must read everything else the same.
TEST_F(DownloadAlternativesTest, EverythingElseReadsTheSameWithOrWithoutThem)
{
    std::string hundredLocations;
    for (int i = 0; i < CActionDownload::MAX_LOCATIONS; ++i)
        hundredLocations += "<location>http://m" + std::to_string(i) + "/x</location>";
    const std::string manifests[] = {
        tarnfold_test::ReadFile(Fixture("manifest_complete.xml")),
        // Carry-over of attributes and action types, a list ended by a
        // foreign element, a download without destination.
        Manifest(DownloadFile("a", "version=\"1\" hash=\"aa\" check=\"hash\" section=\"s\"") +
                 "<file name=\"b\"><action type=\"delete\"><location>%app%b</location></action>"
                 "</file><note/>" +
                 DownloadFile("c", "")),
        Manifest("<file name=\"n\" loaction=\"%app%n\"><action type=\"download\">"
                 "<location>http://h/n</location></action><action>"
                 "<location>http://h/n2</location></action></file>"),
        // The file's own checks, a failure part-way, a location bound.
        Manifest(DownloadFile("a", "hash=\"aa\" sha256=\"" + DIGEST_A + "\" size=\"5\"") +
                 "<file name=\"b\"><action type=\"copy\"><oldlocation/></action></file>"),
        Manifest(DownloadFile("m", "", hundredLocations)),
        Manifest(DownloadFile("m", "", hundredLocations + "<location>http://one/more</location>")),
    };
    for (const std::string& manifest : manifests)
        for (EPlace place : {PLACE_FIRST, PLACE_LAST, PLACE_AFTER_LOCATION})
            for (bool reinstall : {false, true})
            {
                SCOPED_TRACE(testing::Message()
                             << "place " << place << (reinstall ? " reinstall" : "") << "\n"
                             << manifest);
                const Reading plain = ReadAndDump(manifest, reinstall);
                const std::string withAlternatives = WithAlternatives(manifest, place);
                ASSERT_NE(withAlternatives, manifest);
                const Reading alternative = ReadAndDump(withAlternatives, reinstall);
                EXPECT_EQ(alternative.valid, plain.valid);
                EXPECT_EQ(alternative.model, plain.model);
                EXPECT_EQ(alternative.log, plain.log);
            }
}
