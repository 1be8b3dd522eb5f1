// RecordInstalledVersion: the last step of a replayed plan (the install's
// commit, the recovery), taken by the replay's caller when the replay's
// outcome allows it (CInstallJournal::SReplay::VersionToRecord).
//
// Records version in settings' working copy without
// flushing it, and adds what makes it durable to published, which the
// caller flushes before the journal goes. The working copy is confined as
// every step is: outside its roots nothing is written, outside names the
// path to log and the result is false; a failed write also gives false
// (outside empty). Thread of the replay.
#pragma once

#include <wx/string.h>

#include <string>

namespace tarnfold
{

class CPathConfinement;
class CSettings;
class CSyncBatch;

bool RecordInstalledVersion(CSettings& settings, const std::string& version,
                            const CPathConfinement& confinement, CSyncBatch& published,
                            wxString& outside);

} // namespace tarnfold
