// libFuzzer target: path normalisation and confinement (CPathRules,
// CPathConfinement). An input is a path; when its first byte is '~', the
// rest is taken below the root of a small tree that holds a folder, a file,
// a link into the tree, a link out of it and a dangling link. Properties
// (any violation aborts):
// - Normalise is idempotent, and an absolute result holds no empty, "."
//   or ".." segment and ends with '/' only when it is "/";
// - a path strictly below the root by text is below it for std::filesystem's
//   own lexical comparison too;
// - CCachedPathConfinement (one for the whole run) answers as
//   CPathConfinement, for the wide text and for its UTF-8 form;
// - a text that is not Unicode (wx decodes surrogates and characters past
//   U+10FFFF from malformed UTF-8) is refused, and so are the input's own
//   bytes whenever they are not the UTF-8 form of the text wx made of them
//   (then they are not well-formed UTF-8);
// - a path that Confine allows is the normalised path, lies below the root
//   by text, and still lies below the root's real path once every existing
//   part is resolved (std::filesystem::weakly_canonical).
#include "tarnfold/core/PathRules.h"

#include <wx/filefn.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarnfold
{

namespace fs = std::filesystem;

namespace
{
std::string& Root()
{
    static std::string root;
    return root;
}

void Require(bool holds, const char* property, const wxString& path)
{
    if (holds)
        return;
    std::fprintf(stderr, "property broken: %s: %s\n", property,
                 static_cast<const char*>(path.utf8_str()));
    std::abort();
}

// Below root for std::filesystem: the relative path from root does not
// climb out and is not empty or ".".
bool LexicallyBelow(const fs::path& path, const fs::path& root)
{
    const fs::path relative = path.lexically_normal().lexically_relative(root);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// The UTF-8 bytes of a text, NULs included.
std::string Utf8(const wxString& text)
{
    const wxScopedCharBuffer bytes = text.utf8_str();
    return std::string(bytes.data(), bytes.length());
}

// Whether a text has a UTF-8 form: no surrogate, nothing past U+10FFFF.
bool IsUnicode(const wxString& text)
{
    for (const wxUniChar c : text)
        if (c.GetValue() > 0x10FFFF || (c.GetValue() >= 0xD800 && c.GetValue() <= 0xDFFF))
            return false;
    return true;
}

wxString FromBytes(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    // Not UTF-8: one character per byte, so that every input is a path.
    return text.empty() && size > 0 ? wxString(bytes.data(), wxConvISO8859_1, bytes.size()) : text;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxInitialize();
    wxLog::EnableLogging(false);
    std::string pattern = (fs::temp_directory_path() / "tarnfold-paths-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        std::abort();
    Root() = fs::canonical(pattern).string() + "/in";
    std::atexit([] { fs::remove_all(fs::path(Root()).parent_path()); });
    fs::create_directories(Root() + "/sub/deeper");
    fs::create_directories(Root() + "/../outside");
    std::ofstream(Root() + "/sub/file") << "x";
    fs::create_directory_symlink(Root() + "/sub", Root() + "/link-in");
    fs::create_directory_symlink(Root() + "/../outside", Root() + "/link-out");
    fs::create_symlink(Root() + "/missing", Root() + "/dangling");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const wxString root = wxString::FromUTF8(Root());
    wxString path = FromBytes(data, size);
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (size > 0 && data[0] == '~')
    {
        path = root + "/" + FromBytes(data + 1, size - 1);
        bytes = Root() + "/" + bytes.substr(1);
    }
    // Only a Unicode text has a UTF-8 form to compare with.
    const bool unicode = IsUnicode(path);

    const wxString normal = CPathRules::Normalise(path);
    Require(CPathRules::Normalise(normal) == normal, "Normalise is idempotent", path);
    if (normal.StartsWith("/"))
    {
        Require(!normal.Contains("//") && !normal.Contains("/./") && !normal.Contains("/../") &&
                    !normal.EndsWith("/.") && !normal.EndsWith("/..") &&
                    (normal == "/" || !normal.EndsWith("/")),
                "an absolute normalised path has no empty, . or .. segment", path);
        const fs::path native(unicode ? Utf8(normal) : std::string());
        if (CPathRules::IsStrictlyBelow(normal, root) && !native.empty())
            Require(LexicallyBelow(native, Root()), "below by text is below lexically", path);
    }

    const CPathConfinement rules({root});
    wxString confined;
    const bool allowed = rules.Confine(path, confined);
    // One cache for the whole run: the tree does not change.
    static CCachedPathConfinement cached(rules);
    wxString viaCache;
    Require(cached.Confine(path, viaCache) == allowed && viaCache == confined,
            "the cached confinement answers as the uncached one", path);
    std::string utf8;
    if (unicode)
        Require(cached.Confine(Utf8(path), utf8) == allowed &&
                    (path.empty() || wxString::FromUTF8(utf8.data(), utf8.size()) == confined),
                "the cached confinement of UTF-8 answers as the uncached one", path);
    else
        Require(!allowed, "a text that is not Unicode is refused", path);
    if (!unicode || bytes != Utf8(path))
        Require(!cached.Confine(bytes, utf8), "bytes that are not well-formed UTF-8 are refused",
                path);
    if (!allowed)
        return 0;
    Require(confined == CPathRules::Normalise(CPathRules::MakeAbsolute(path)),
            "the confined path is the normalised path", path);
    Require(CPathRules::IsStrictlyBelow(confined, root), "an allowed path lies below its root",
            path);
    std::error_code error;
    const fs::path real = fs::weakly_canonical(Utf8(confined), error);
    if (!error)
        Require(LexicallyBelow(real, Root()), "an allowed path resolves below the root's real path",
                path);
    return 0;
}

} // namespace tarnfold
