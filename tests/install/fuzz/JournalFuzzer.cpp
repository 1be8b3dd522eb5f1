// libFuzzer target: the install journal's reader, which reads bytes from the
// disk at every start. What it reads back as a committed plan must be what
// writing that plan again and reading it gives (the application it names,
// every step's kind, paths and mode), and what the recovery makes of it
// must not depend on anything but those records.
#include "FuzzEnvironment.h"

#include "InstallJournal.h"

#include "tarnfold/install/InstallRecovery.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace tarnfold
{

namespace
{
bool SameStep(const CInstallJournal::SOp& a, const CInstallJournal::SOp& b)
{
    return a.kind == b.kind && a.path == b.path && a.target == b.target && a.mode == b.mode;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tarnfold_fuzz::SetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = tarnfold_fuzz::Home() + "/input.journal";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const CInstallJournal::SContent read = CInstallJournal::Read(path);
    tarnfold_fuzz::Check(read.exists, "a journal on the disk exists");
    tarnfold_fuzz::Check(read.committed || (read.plan.empty() && !read.failed),
                         "only a committed journal has a plan");
    const CInstallRecovery::EJournal state = CInstallRecovery::Inspect(wxString::FromUTF8(path));
    tarnfold_fuzz::Check(state == (read.committed ? CInstallRecovery::JOURNAL_COMMITTED
                                                  : CInstallRecovery::JOURNAL_PREPARING),
                         "the inspection agrees with the reading");
    if (!read.committed)
        return 0;

    // Written again (as the commit writes it) and read back.
    const std::string again = tarnfold_fuzz::Home() + "/again.journal";
    ::unlink(again.c_str());
    {
        CInstallJournal writer(again, read.application);
        tarnfold_fuzz::Check(writer.WriteCommit(read.plan), "a read plan can be written");
        if (read.failed)
            tarnfold_fuzz::Check(writer.MarkFailed(), "a failure can be recorded");
        const CInstallJournal::SContent back = CInstallJournal::Read(again);
        tarnfold_fuzz::Check(back.committed && back.failed == read.failed &&
                                 back.application == read.application &&
                                 back.plan.size() == read.plan.size(),
                             "a written plan reads back whole");
        for (size_t n = 0; n < back.plan.size(); ++n)
            tarnfold_fuzz::Check(SameStep(back.plan[n], read.plan[n]),
                                 "every step reads back as written");
        writer.Finish();
    }
    tarnfold_fuzz::Check(::access(again.c_str(), F_OK) != 0, "a finished journal is gone");
    return 0;
}

} // namespace tarnfold
