// CSourceCheck: an install copies only bytes that were checked against the
// manifest. A copy's source must hold the bytes that the digests of its file
// entry name: the entry's "hash" (MD5) and its "sha256", each where given
// (see DigestsOf in SourceCheck.cpp).
//
// - CheckSources looks at every copy source of the manifest before the
//   install's first action, so that a changed, missing or unvouched file
//   refuses the whole install while nothing has been changed yet.
// - Matches is also used on the draft a copy has written, just before the
//   draft replaces its target: a source changed after CheckSources is
//   caught there, on the very bytes that would be installed.
//
// Stateless; reads files only; any thread.
#pragma once

#include <wx/string.h>

namespace tarnfold
{

class CFileData;
class CUpdateInfo;

class CSourceCheck
{
public:
    enum EDigestRule
    {
        // A normal install, right after the download checked the files: a
        // copy whose entry has no digest is copied unchecked, as the
        // manifest asks (an empty "hash" means "no check").
        DIGEST_IF_GIVEN,
        // A reinstall: the files waited on disk between two runs and nothing
        // in this run fetched them. A copy is only made when a digest
        // vouches for its source; the manifest tool always writes one.
        DIGEST_REQUIRED
    };

    // Every copy source of every file entry of info, against the entry's
    // digests. False at the first source that is missing or differs, or
    // (DIGEST_REQUIRED) whose entry carries no digest; why then says which
    // and why, for the log.
    static bool CheckSources(const CUpdateInfo& info, EDigestRule rule, wxString& why);

    // Whether the entry carries at least one digest.
    static bool HasDigest(const CFileData& file);

    // True when the file at path holds what every digest of file names
    // (true for an entry without digests). On false, why says which digest
    // differs or that there is no file.
    static bool Matches(const CFileData& file, const wxString& path, wxString& why);
};

} // namespace tarnfold
