#include "tarnfold/core/PathRules.h"

#include "tarnfold/core/UpdateDirectory.h"

#include <wx/filefn.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace tarnfold
{

namespace
{
// True when every character of text is a Unicode scalar value (no
// surrogate, none past U+10FFFF): exactly the texts that have a UTF-8 form.
// wx decodes such characters from malformed UTF-8 and cannot encode them.
bool IsUnicode(const wxString& text)
{
    const wchar_t* characters = text.wc_str();
    for (size_t n = 0, length = text.length(); n < length; ++n)
    {
        const unsigned long c = static_cast<unsigned long>(characters[n]);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
    }
    return true;
}

// True when text is well-formed UTF-8 (the Unicode standard's table of
// well-formed byte sequences): no overlong form, no surrogate, nothing past
// U+10FFFF, no sequence cut short. Precisely the UTF-8 forms of the texts
// IsUnicode accepts, so that both forms of a path are refused alike.
bool IsUtf8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    for (size_t at = 0; at < size;)
    {
        const unsigned char lead = bytes[at];
        if (lead < 0x80)
        {
            ++at;
            continue;
        }
        // The sequence's length and the range of its second byte, which
        // excludes the overlong forms, the surrogates and what lies past
        // U+10FFFF; every later byte is a plain continuation byte.
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : low;
            high = lead == 0xED ? 0x9F : high;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            length = 4;
            low = lead == 0xF0 ? 0x90 : low;
            high = lead == 0xF4 ? 0x8F : high;
        }
        if (length == 0 || size - at < length || bytes[at + 1] < low || bytes[at + 1] > high)
            return false;
        for (size_t n = 2; n < length; ++n)
            if (bytes[at + n] < 0x80 || bytes[at + n] > 0xBF)
                return false;
        at += length;
    }
    return true;
}

// The path as the file system takes it; empty when it has no UTF-8 form.
std::string Native(const wxString& path)
{
    const wxScopedCharBuffer utf8 = path.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

// The folder above a normalised absolute path ("/" for "/a" and for "/").
wxString Parent(const wxString& path)
{
    const size_t slash = path.rfind('/');
    return slash == wxString::npos || slash == 0 ? wxString("/") : path.Left(slash);
}

// The deepest part of a normalised absolute path that exists now (a link
// counts as existing, wherever it points). False when a part cannot be
// looked at for another reason than its absence.
bool DeepestExisting(const wxString& path, wxString& existing)
{
    existing = path;
    for (;;)
    {
        struct stat info;
        if (::lstat(Native(existing).c_str(), &info) == 0)
            return true;
        // ENOTDIR: a file where a folder would have to be; the file is the
        // deepest existing part.
        if ((errno != ENOENT && errno != ENOTDIR) || existing == "/")
            return false;
        existing = Parent(existing);
    }
}
} // namespace

namespace
{
// Normalise over the characters of a text (wide, or UTF-8 bytes: '/' and
// '.' never occur inside a multi-byte sequence). Segments are kept as
// places in the text and joined once at the end: a manifest read
// normalises several paths per file, and building a text per segment (or
// comparing against narrow literals, which wx converts through the C
// library's locale each time) dominated that.
template <class C> std::basic_string<C> NormaliseText(const C* text, size_t length)
{
    const bool absolute = text[0] == C('/');
    const auto isDots = [text](size_t at, size_t size)
    { return size == 2 && text[at] == C('.') && text[at + 1] == C('.'); };
    std::vector<std::pair<size_t, size_t>> segments; // start, length
    for (size_t start = 0; start <= length;)
    {
        size_t end = start;
        while (end < length && text[end] != C('/'))
            ++end;
        const size_t size = end - start;
        const size_t at = start;
        start = end + 1;
        if (size == 0 || (size == 1 && text[at] == C('.')))
            continue;
        if (isDots(at, size))
        {
            if (!segments.empty() && !isDots(segments.back().first, segments.back().second))
                segments.pop_back();
            else if (!absolute)
                segments.emplace_back(at, size);
            continue; // at the top of an absolute path, ".." stays at "/"
        }
        segments.emplace_back(at, size);
    }
    std::basic_string<C> result;
    result.reserve(length + 1);
    if (absolute)
        result += C('/');
    for (size_t n = 0; n < segments.size(); ++n)
    {
        if (n > 0)
            result += C('/');
        result.append(text + segments[n].first, segments[n].second);
    }
    if (result.empty())
        result += C('.');
    return result;
}
} // namespace

wxString CPathRules::Normalise(const wxString& path)
{
    if (path.empty())
        return path;
    return wxString(NormaliseText(path.wc_str(), path.length()));
}

bool CPathRules::IsStrictlyBelow(const wxString& path, const wxString& root)
{
    const wxString prefix = root == L"/" ? root : root + L"/";
    return path.length() > prefix.length() && path.StartsWith(prefix);
}

wxString CPathRules::MakeAbsolute(const wxString& path)
{
    if (!path.empty() && path[0] == L'/')
        return path;
    return wxGetCwd() + L"/" + path;
}

bool CPathRules::RealPath(const wxString& path, wxString& real)
{
    const std::string native = Native(path);
    if (native.empty())
        return false;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(native.c_str(), nullptr),
                                                         &std::free);
    if (!resolved)
        return false;
    real = wxString::FromUTF8(resolved.get());
    return !real.empty();
}

bool CPathRules::MakeFolders(const wxString& folder, int mode)
{
    const wxString target = Normalise(MakeAbsolute(folder));
    std::vector<wxString> missing;
    for (wxString at = target;; at = Parent(at))
    {
        struct stat info;
        if (::stat(Native(at).c_str(), &info) == 0)
        {
            if (!S_ISDIR(info.st_mode))
                return false;
            break;
        }
        if (errno != ENOENT || at == "/")
            return false;
        missing.push_back(at);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    {
        const std::string native = Native(*it);
        if (::mkdir(native.c_str(), static_cast<mode_t>(mode)) == 0)
        {
            // mkdir's mode passes through the umask; the folder gets exactly mode.
            if (::chmod(native.c_str(), static_cast<mode_t>(mode)) != 0)
                return false;
        }
        else if (errno != EEXIST)
            return false;
    }
    struct stat info;
    return ::stat(Native(target).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool CPathRules::CanMakeFolders(const wxString& folder)
{
    const wxString target = Normalise(MakeAbsolute(folder));
    for (wxString at = target;; at = Parent(at))
    {
        struct stat info;
        if (::stat(Native(at).c_str(), &info) == 0)
            return S_ISDIR(info.st_mode) &&
                   (at == target || ::access(Native(at).c_str(), W_OK | X_OK) == 0);
        if (errno != ENOENT || at == "/")
            return false;
    }
}

CPathConfinement::CPathConfinement(const std::vector<wxString>& roots)
{
    for (const wxString& root : roots)
        if (!root.empty())
            m_roots.push_back(CPathRules::Normalise(CPathRules::MakeAbsolute(root)));
}

CPathConfinement CPathConfinement::ForUpdate(const CUpdateDirectory& layout)
{
    return CPathConfinement({layout.GetBundleParentDirectory(), layout.GetUpdateDirectory()});
}

CPathConfinement CPathConfinement::ForDownloads(const CUpdateDirectory& layout)
{
    return CPathConfinement({layout.GetUpdateDirectory()});
}

bool CPathConfinement::Confine(const wxString& path, wxString& confined) const
{
    confined = path.empty() ? path : CPathRules::Normalise(CPathRules::MakeAbsolute(path));
    // A NUL would end the path the file system sees before the checked text ends.
    if (path.empty() || path.find(wxUniChar(0)) != wxString::npos || !IsUnicode(path))
        return false;
    for (const wxString& root : m_roots)
        if (IsBelowRoot(confined, root))
            return true;
    return false;
}

bool CPathConfinement::Allows(const wxString& path) const
{
    wxString confined;
    return Confine(path, confined);
}

bool CPathConfinement::IsBelowRoot(const wxString& path, const wxString& root)
{
    if (!CPathRules::IsStrictlyBelow(path, root))
        return false;
    wxString realRoot, existing, real;
    if (!CPathRules::RealPath(root, realRoot) || !DeepestExisting(path, existing))
        return false;
    // Nothing below the root exists yet: nothing there can lead elsewhere.
    if (existing == root)
        return true;
    return CPathRules::IsStrictlyBelow(existing, root) && CPathRules::RealPath(existing, real) &&
           CPathRules::IsStrictlyBelow(real, realRoot);
}

namespace
{
// The UTF-8 forms of Parent, IsStrictlyBelow and RealPath (byte prefixes of
// UTF-8 texts are character prefixes of the texts).
std::string NativeParent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool NativeBelow(const std::string& path, const std::string& root)
{
    const size_t length = root == "/" ? 1 : root.size() + 1;
    return path.size() > length && path.compare(0, root.size(), root) == 0 &&
           path[length - 1] == '/';
}

bool NativeRealPath(const std::string& path, std::string& real)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved)
        return false;
    real = resolved.get();
    return !real.empty();
}
} // namespace

CCachedPathConfinement::CCachedPathConfinement(const CPathConfinement& rules)
{
    for (const wxString& root : rules.m_roots)
    {
        SRoot resolved;
        resolved.m_strPath = Native(root);
        resolved.m_bReal =
            !resolved.m_strPath.empty() && NativeRealPath(resolved.m_strPath, resolved.m_strReal);
        m_roots.push_back(std::move(resolved));
    }
}

bool CCachedPathConfinement::Confine(const wxString& path, wxString& confined)
{
    confined = path.empty() ? path : CPathRules::Normalise(CPathRules::MakeAbsolute(path));
    if (path.empty() || path.find(wxUniChar(0)) != wxString::npos || !IsUnicode(path))
        return false;
    return IsBelowARoot(Native(confined));
}

bool CCachedPathConfinement::Confine(const std::string& path, std::string& confined)
{
    confined.clear();
    if (path.empty())
        return false;
    if (path[0] == '/')
        confined = NormaliseText(path.data(), path.size());
    else
    {
        const std::string absolute = Native(wxGetCwd()) + "/" + path;
        confined = NormaliseText(absolute.data(), absolute.size());
    }
    // A NUL would end the path the file system sees before the checked text ends.
    return path.find('\0') == std::string::npos && IsUtf8(path) && IsBelowARoot(confined);
}

bool CCachedPathConfinement::IsBelowARoot(const std::string& path)
{
    for (const SRoot& root : m_roots)
        if (IsBelowRoot(path, root))
            return true;
    return false;
}

bool CCachedPathConfinement::Allows(const wxString& path)
{
    wxString confined;
    return Confine(path, confined);
}

bool CCachedPathConfinement::CanMakeFolders(const std::string& folder)
{
    const auto known = m_makeable.find(folder);
    if (known != m_makeable.end())
        return known->second;
    const bool makeable =
        CPathRules::CanMakeFolders(wxString::FromUTF8(folder.data(), folder.size()));
    m_makeable.emplace(folder, makeable);
    return makeable;
}

const CCachedPathConfinement::SFolder& CCachedPathConfinement::Folder(const std::string& folder)
{
    const auto known = m_folders.find(folder);
    if (known != m_folders.end())
        return known->second;
    // Up from folder to the first one known or existing; every missing one
    // on the way shares its answer (the walk DeepestExisting makes).
    std::vector<std::string> missing;
    SFolder found;
    for (std::string at = folder;; at = NativeParent(at))
    {
        const auto above = m_folders.find(at);
        if (above != m_folders.end())
        {
            found = above->second;
            break;
        }
        struct stat info;
        if (::lstat(at.c_str(), &info) == 0)
        {
            found.m_bFound = true;
            found.m_strExisting = at;
            found.m_bReal = NativeRealPath(at, found.m_strReal);
            m_folders.emplace(at, found);
            break;
        }
        if ((errno != ENOENT && errno != ENOTDIR) || at == "/")
        {
            m_folders.emplace(at, found);
            break;
        }
        missing.push_back(at);
    }
    for (const std::string& at : missing)
        m_folders.emplace(at, found);
    return m_folders.find(folder)->second;
}

bool CCachedPathConfinement::IsBelowRoot(const std::string& path, const SRoot& root)
{
    // The steps of CPathConfinement::IsBelowRoot, with the folder's part
    // taken from the cache.
    if (!NativeBelow(path, root.m_strPath) || !root.m_bReal)
        return false;
    const std::string parent = NativeParent(path);
    const SFolder& folder = Folder(parent);
    if (!folder.m_bFound)
        return false;
    const std::string* existing = &folder.m_strExisting;
    const std::string* real = folder.m_bReal ? &folder.m_strReal : nullptr;
    std::string own;
    // The path itself can exist only when its folder does.
    if (folder.m_strExisting == parent)
    {
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0)
        {
            existing = &path;
            // Below a resolved folder, a name that is no link resolves to itself.
            if (!S_ISLNK(info.st_mode) && folder.m_bReal)
                own = folder.m_strReal + (folder.m_strReal == "/" ? "" : "/") +
                      path.substr(parent == "/" ? 1 : parent.size() + 1);
            real = S_ISLNK(info.st_mode) || !folder.m_bReal
                       ? (NativeRealPath(path, own) ? &own : nullptr)
                       : &own;
        }
        else if (errno != ENOENT && errno != ENOTDIR)
            return false;
    }
    if (*existing == root.m_strPath)
        return true;
    return NativeBelow(*existing, root.m_strPath) && real && NativeBelow(*real, root.m_strReal);
}

std::string ParentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

wxString ExtractFilePath(const wxString& path, const wxString& separator)
{
    if (separator.empty())
        return path;
    const size_t at = path.rfind(separator[0]);
    return at == wxString::npos ? path : path.Left(at);
}

} // namespace tarnfold
