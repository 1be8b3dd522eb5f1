/*
 * Names, reads, writes and removes the small text record that lets a kept download draft be
 * resumed, and sweeps leftover drafts and records from a folder. A record sits beside its draft,
 * at the same path with the draft suffix swapped for the record suffix. Its text is a magic first
 * line followed by "key value" lines for version, url, size and validator. ValidatorOf chooses
 * which header of an answer a later resume is checked against.
 */
#include "tarnfold/transfer/ResumeRecord.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/PathRules.h"
#include "tarnfold/transfer/TransferEngine.h"

#include <wx/ffile.h>
#include <wx/log.h>

#include <filesystem>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace tarnfold
{

namespace
{
constexpr char DRAFT_SUFFIX[] = ".tarnfold-draft";
constexpr char RECORD_SUFFIX[] = ".tarnfold-resume";
constexpr char MAGIC[] = "tarnfold-resume 1";

// The path with its last suffix from replaced by to.
wxString ReplaceSuffix(const wxString& path, const char* from, const char* to)
{
    const wxString suffix(from);
    // A path without the expected suffix yields an empty string, not a wrong name.
    if (!path.EndsWith(suffix))
        return wxString();
    return path.Left(path.length() - suffix.length()) + to;
}

bool HasLineEnd(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}
} // namespace

wxString CResumeRecord::PathFor(const wxString& destination)
{
    return ReplaceSuffix(CFileReplacement::DraftPathFor(destination), DRAFT_SUFFIX, RECORD_SUFFIX);
}

wxString CResumeRecord::DraftOf(const wxString& recordPath)
{
    return ReplaceSuffix(recordPath, RECORD_SUFFIX, DRAFT_SUFFIX);
}

bool CResumeRecord::IsKeptName(const wxString& name)
{
    const std::string bytes = CFileReplacement::NativePath(name);
    // Only hidden names (leading dot) with one of the two suffixes count; RemoveStale uses this to
    // pick its candidates.
    return !bytes.empty() && bytes[0] == '.' &&
           (EndsWith(bytes, DRAFT_SUFFIX) || EndsWith(bytes, RECORD_SUFFIX));
}

bool CResumeRecord::Read(const wxString& path)
{
    wxFFile file;
    {
        // Silences wx's error message for a missing file, which is the usual case when nothing was
        // kept.
        wxLogNull quiet;
        if (!file.Open(path, "rb"))
            return false;
    }
    // One byte more than allowed is read, so a file over MAX_BYTES is seen and refused instead of
    // being cut short.
    std::string bytes(MAX_BYTES + 1, '\0');
    bytes.resize(file.Read(&bytes[0], bytes.size()));
    if (bytes.size() > MAX_BYTES)
        return false;
    std::istringstream lines(bytes);
    std::string line;
    if (!std::getline(lines, line) || line != MAGIC)
        return false;
    bool sized = false;
    while (std::getline(lines, line))
    {
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "version")
            m_strVersion = wxString::FromUTF8(value.c_str());
        else if (key == "url")
            m_strUrl = wxString::FromUTF8(value.c_str());
        else if (key == "validator")
            m_strValidator = value;
        else if (key == "size" && !value.empty() && value.size() <= 18 &&
                 value.find_first_not_of("0123456789") == std::string::npos)
        {
            // Reached only for 1 to 18 decimal digits, so stoll cannot overflow or throw; a value
            // like "-5" or "1e9" leaves the record unsized and so unreadable.
            m_nSize = std::stoll(value);
            sized = true;
        }
    }
    // The version may be missing here; LoadKeptDraft compares it with the target's.
    return sized && !m_strUrl.empty() && !m_strValidator.empty();
}

bool CResumeRecord::Write(const wxString& path) const
{
    const std::string version = CFileReplacement::NativePath(m_strVersion);
    const std::string url = CFileReplacement::NativePath(m_strUrl);
    // A line break inside a value would end its line early and let the rest be read back as
    // another key, so such values are refused.
    if (HasLineEnd(version) || HasLineEnd(url) || HasLineEnd(m_strValidator))
        return false;
    std::ostringstream text;
    text << MAGIC << "\nversion " << version << "\nurl " << url << "\nsize " << m_nSize
         << "\nvalidator " << m_strValidator << "\n";
    const std::string bytes = text.str();
    if (bytes.size() > MAX_BYTES)
        return false;
    CFileReplacement record(path);
    // Like the draft it describes, checked before any use: no flush.
    return record.Create() && record.Write(bytes.data(), bytes.size()) &&
           record.Commit(CFileReplacement::SYNC_NONE);
}

void CResumeRecord::Remove(const wxString& path)
{
    ::unlink(CFileReplacement::NativePath(path).c_str());
}

std::string CResumeRecord::ValidatorOf(const CTransferRequest& answer)
{
    const std::string& tag = answer.GetEntityTag();
    // If-Range takes only a strong entity tag, so a weak "W/" tag falls back to the Last-Modified
    // value, which may be empty and then means no record.
    if (!tag.empty() && tag.compare(0, 2, "W/") != 0)
        return tag;
    return answer.GetLastModified();
}

int CResumeRecord::RemoveStale(const wxString& folder, const std::set<wxString>& keep)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::recursive_directory_iterator it(CFileReplacement::NativePath(folder), error), end;
    std::set<std::string> found;
    for (; !error && it != end; it.increment(error))
    {
        const fs::path& path = it->path();
        // Symbolic links are passed over, so only regular kept files are collected.
        if (it->is_regular_file(error) && !it->is_symlink(error) &&
            IsKeptName(wxString::FromUTF8(path.filename().string().c_str())))
            found.insert(path.string());
    }
    int removed = 0;
    for (const std::string& path : found)
    {
        const wxString name = wxString::FromUTF8(path.c_str());
        // A pair stays only whole: a record with its draft, both asked for.
        const wxString partner = EndsWith(path, RECORD_SUFFIX)
                                     ? DraftOf(name)
                                     : ReplaceSuffix(name, DRAFT_SUFFIX, RECORD_SUFFIX);
        // A file survives only when it and its partner are both in keep and the partner was found
        // on disk; a kept record whose draft is gone is removed.
        if (keep.count(name) && keep.count(partner) &&
            found.count(CFileReplacement::NativePath(partner)))
            continue;
        if (::unlink(path.c_str()) == 0)
            ++removed;
    }
    return removed;
}

} // namespace tarnfold
