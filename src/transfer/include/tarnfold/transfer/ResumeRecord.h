// CResumeRecord: what a download draft kept by an interrupted run needs so
// that a later run may continue it: the manifest version it belongs to, the
// URL it came from, the answer's validator (a strong ETag, else
// Last-Modified; sent back in If-Range, so that a file changed on the
// server comes whole instead of being spliced) and the file's size.
//
// The record lies beside its draft, which lies beside the destination
// inside the update directory: ".<name>.tarnfold-resume" next to
// ".<name>.tarnfold-draft" (CFileReplacement's draft name). Both are hidden
// names that no manifest destination and no install source takes: the
// install copies only destinations whose digests it checked. A small text
// file ("tarnfold-resume 1", then one "key value" line each for version,
// url, size and validator), written through CFileReplacement.
//
// Plain value and static helpers; any thread.
#pragma once

#include <wx/string.h>

#include <set>
#include <string>

namespace tarnfold
{

class CTransferRequest;

struct CResumeRecord
{
    // A record larger than this is not one of ours.
    static constexpr size_t MAX_BYTES = 16 * 1024;

    wxString m_strVersion;
    wxString m_strUrl;
    long long m_nSize = -1;
    std::string m_strValidator;

    // The record's path for a destination, and the draft it stands for.
    static wxString PathFor(const wxString& destination);
    static wxString DraftOf(const wxString& recordPath);
    // True for the name of a kept draft or of a record (the last path part).
    static bool IsKeptName(const wxString& name);

    // False when there is no readable record of this form at path.
    bool Read(const wxString& path);
    // False when it cannot be written, or a value holds a line end.
    bool Write(const wxString& path) const;
    static void Remove(const wxString& path);

    // The validator of a 2xx answer to send back in If-Range: its ETag
    // unless weak ("W/..."), else its Last-Modified; empty when it has
    // neither (such a download cannot be resumed safely).
    static std::string ValidatorOf(const CTransferRequest& answer);

    // Removes every kept draft and record below folder (every depth; links
    // are not followed) whose path is not in keep, and every record
    // without its draft or draft without its record. Returns how many files
    // it removed.
    static int RemoveStale(const wxString& folder, const std::set<wxString>& keep);
};

} // namespace tarnfold
