// CPathRules and CPathConfinement: where an update may read and write.
//
// A manifest names paths (copy sources and targets, delete and chmod
// locations, download destinations) that reach the file system with the
// user's rights. After constant replacement every such path is normalised
// textually and must lie strictly below one of a few roots, the folders the
// directory constants stand for:
//   - the folder that holds the application bundle (%tarnfold_app%; %app%
//     and %updaterres% lie inside it), and
//   - the per-user update directory (%updater%, holding %updatertemp%).
// Downloads are confined to the update directory alone.
//
// "Below" holds twice: for the normalised text, and for the real path (every
// symbolic link resolved) of the deepest part of the path that exists now,
// against the real path of the root. So neither "..", nor a symbolic link
// planted inside a root, leads outside it. What does not exist yet cannot
// hold a link; the folders created later are created below the checked part.
//
// Plain functions and a small value class without state beyond its roots;
// safe on any thread. No function here creates, changes or removes anything
// except MakeFolders. CCachedPathConfinement gives the same answers for one
// pass over many paths (a manifest read) at a cost per folder, not per path.
#pragma once

#include <wx/string.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace tarnfold
{

class CUpdateDirectory;

// The folder part of a native path, textually: "." for a bare name, "/"
// for a name in the root folder.
std::string ParentOf(const std::string& path);
// True when text ends with suffix (a name's draft or record suffix).
bool EndsWith(const std::string& text, const std::string& suffix);
// path cut before the last occurrence of separator[0]; unchanged when absent.
wxString ExtractFilePath(const wxString& path, const wxString& separator);

class CPathRules
{
public:
    // The path with empty and "." segments removed and each ".." taking away
    // the segment before it. Purely textual: no file system access, no
    // symbolic link resolved. Only '/' separates segments.
    // - An absolute path stays absolute; a ".." at its top stays at "/"
    //   ("/.." is "/"). The result holds no empty, "." or ".." segment and
    //   ends with '/' only when it is "/".
    // - A relative path keeps the leading ".." segments it cannot resolve;
    //   one that resolves to nothing is ".". The empty text stays empty.
    // Normalise(Normalise(p)) == Normalise(p) for every p.
    static wxString Normalise(const wxString& path);

    // True when path lies strictly below root: both are taken as normalised
    // absolute paths and root + "/" is a proper prefix of path ("/" is below
    // nothing; every other absolute path is below "/"). Textual.
    static bool IsStrictlyBelow(const wxString& path, const wxString& root);

    // path made absolute against the current folder when it is relative.
    static wxString MakeAbsolute(const wxString& path);

    // The real path (symbolic links resolved) of an existing path; false
    // when it cannot be resolved (missing, a dangling link, no access).
    static bool RealPath(const wxString& path, wxString& real);

    // Creates folder and each missing parent, every created one with
    // exactly mode (the umask plays no part). True when folder is a folder
    // afterwards. Existing folders are left as they are.
    static bool MakeFolders(const wxString& folder, int mode);

    // Whether MakeFolders(folder) could succeed, without creating anything:
    // folder exists as a folder, or the deepest part of it that exists is a
    // folder this process may write into.
    static bool CanMakeFolders(const wxString& folder);
};

class CPathConfinement
{
public:
    // Roots as folders (a trailing '/' is fine; relative ones are taken
    // against the current folder). An empty root confines nothing.
    explicit CPathConfinement(const std::vector<wxString>& roots);

    // Everything an update may touch: the bundle's parent folder and the
    // update directory of layout.
    static CPathConfinement ForUpdate(const CUpdateDirectory& layout);
    // Where downloads may go: the update directory of layout.
    static CPathConfinement ForDownloads(const CUpdateDirectory& layout);

    // True when path (made absolute and normalised, given back in
    // confined) lies strictly below one of the roots, both textually and by
    // the real path of its deepest existing part against the root's real
    // path (below the same root). An empty path, one holding a NUL, and one
    // that is not Unicode text (a surrogate or a character past U+10FFFF,
    // which wx decodes from malformed UTF-8 but cannot encode) are confined
    // nowhere. On false, confined still holds the normalised path.
    bool Confine(const wxString& path, wxString& confined) const;
    bool Allows(const wxString& path) const;

private:
    friend class CCachedPathConfinement;

    static bool IsBelowRoot(const wxString& path, const wxString& root);

    std::vector<wxString> m_roots; // absolute, normalised
};

// The answers of a CPathConfinement for many paths checked in one pass:
// each root's real path is resolved once, and each folder's deepest
// existing part and its real path once (memoised by folder), so a path
// costs at most one lstat of its own (none when its folder does not exist),
// plus a realpath when it is itself a symbolic link. The answers are
// exactly those of the uncached check as long as the file system does not
// change during the pass: the cache reflects the file system at the time
// of the pass (a manifest read), and is for checking what a text names, not
// for acting on it. Whatever acts on a path later confines it again, at its
// own time, with a CPathConfinement (the install does so right before each
// step). Not thread-safe: one object per pass, on one thread.
class CCachedPathConfinement
{
public:
    explicit CCachedPathConfinement(const CPathConfinement& rules);

    // As CPathConfinement::Confine and Allows.
    bool Confine(const wxString& path, wxString& confined);
    bool Allows(const wxString& path);
    // The same for a path in UTF-8 (the manifest reader's texts), with
    // confined in UTF-8 too (empty for an empty path). Bytes that are not
    // well-formed UTF-8 (an overlong form, a surrogate, past U+10FFFF, cut
    // short) are confined nowhere, as the wide form refuses what is not
    // Unicode.
    bool Confine(const std::string& path, std::string& confined);
    // As CPathRules::CanMakeFolders for a folder in UTF-8, memoised by its
    // text (texts naming one folder differently merely take an entry each).
    bool CanMakeFolders(const std::string& folder);

private:
    // What the file system held for one folder (UTF-8 path, normalised,
    // absolute): the deepest part of it that exists and that part's real
    // path. m_bFound is false when the walk up met another error than
    // absence, m_bReal when the real path could not be resolved.
    struct SFolder
    {
        bool m_bFound = false;
        std::string m_strExisting;
        bool m_bReal = false;
        std::string m_strReal;
    };
    struct SRoot
    {
        std::string m_strPath;
        bool m_bReal = false;
        std::string m_strReal;
    };

    const SFolder& Folder(const std::string& folder);
    bool IsBelowARoot(const std::string& path);
    bool IsBelowRoot(const std::string& path, const SRoot& root);

    std::vector<SRoot> m_roots;
    std::unordered_map<std::string, SFolder> m_folders;
    std::unordered_map<std::string, bool> m_makeable;
};

} // namespace tarnfold
