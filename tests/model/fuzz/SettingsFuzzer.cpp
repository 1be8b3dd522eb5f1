// libFuzzer target: the settings reader with its completion saves, then the
// version write-back.
#include "FuzzEnvironment.h"

#include "tarnfold/model/Settings.h"

#include <cstddef>
#include <cstdint>

namespace tarnfold
{

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tarnfold_fuzz::SetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const wxString path = tarnfold_fuzz::WriteInput(data, size);
    CSettings settings(tarnfold_fuzz::Layout());
    if (settings.ReadFile(path))
    {
        settings.SetAppVersion(settings.GetAppVersion() + ".1");
        settings.SaveFile();
    }
    return 0;
}

} // namespace tarnfold
