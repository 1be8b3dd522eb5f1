// libFuzzer target: the update manifest reader, in normal and reinstall
// mode, then everything a later task reads from it.
#include "FuzzEnvironment.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/model/EventInfo.h"
#include "tarnfold/model/UpdateInfo.h"

#include <cstddef>
#include <cstdint>

namespace tarnfold
{

namespace
{
size_t Walk(const CUpdateInfo& info)
{
    size_t total = info.GetNewVersion().length() + info.GetIntroduction().length();
    for (int n = 0; n < info.GetSectionCount(); ++n)
        total += info.GetSection(n)->GetName().length();
    for (int n = 0; n < info.GetFileCount(); ++n)
    {
        const CFileData* file = info.GetFileData(n);
        total += file->GetFullPath().length();
        for (int a = 0; a < file->GetActionCount(); ++a)
        {
            const CAction* action = file->GetAction(a);
            if (const auto* download = ActionAs<CActionDownload>(action))
            {
                for (int l = 0; l < download->GetDownloadLocationCount(); ++l)
                    total += download->GetDownloadLocation(l).length();
                total += download->GetDownloadDestination().length();
                for (int p = 0; p < download->GetPatchCount(); ++p)
                    total +=
                        download->GetPatch(p).GetUrl().length() +
                        download->FindPatchesFrom(download->GetPatch(p).GetBaseSha256()).size();
                for (int c = 0; c < download->GetCompressedCount(); ++c)
                    total += download->GetCompressed(c).GetUrl().length();
            }
        }
    }
    return total + (info.IsLoaded() ? info.GetPath().length() : 0);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tarnfold_fuzz::SetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const wxString path = tarnfold_fuzz::WriteInput(data, size);
    for (bool reinstall : {false, true})
    {
        CEventInfo events;
        CUpdateInfo info(tarnfold_fuzz::Layout(), *CLog::Get(), events);
        info.ReadFile(path, reinstall);
        volatile size_t sink = Walk(info);
        (void)sink;
        info.Clear();
    }
    return 0;
}

} // namespace tarnfold
