// The file actions of a manifest file entry. Data only: the download task
// performs the download actions, the install task the others. Callers find
// out what an action is with ActionAs<T>, which checks GetType() against the
// type's constant.
// Built once by the manifest reader; read-only afterwards. Texts are held
// as UTF-8 and handed out as wxString.
#pragma once

#include "tarnfold/model/DescriptionWords.h"

#include <wx/string.h>

#include <cwchar>
#include <string>
#include <utility>
#include <vector>

namespace tarnfold
{

// The model's texts as it holds them (UTF-8) and back.
inline std::string ToStoredText(const wxString& text)
{
    return text.utf8_string();
}
inline wxString FromStoredText(const std::string& text)
{
    return wxString::FromUTF8Unchecked(text.data(), text.size());
}

class CAction
{
public:
    // type: one of the ACTION_ constants (a static text, not copied).
    explicit CAction(const wchar_t* type) : m_pType(type) {}
    virtual ~CAction() = default;
    wxString GetType() const { return m_pType; }
    const wchar_t* GetTypeText() const { return m_pType; }
    // The bytes of text the action holds.
    virtual size_t GetTextBytes() const = 0;

private:
    const wchar_t* m_pType;
};

// A patch that turns one older version of a download's file (its base,
// named by its SHA-256) into the file: a zstd "patch from" frame
// (tarnfold/core/ZstdPatch.h). The download may fetch it instead of the
// file when the file it will replace is that base; the result is checked
// against the file entry's own digests.
class CDownloadPatch
{
public:
    // Digests: 64 lower-case hex digits; size: bytes.
    CDownloadPatch(wxString url, wxString baseSha256, wxString sha256, long long size)
        : m_strUrl(url), m_strBaseSha256(baseSha256), m_strSha256(sha256), m_nSize(size)
    {
    }
    wxString GetUrl() const { return m_strUrl; }
    // The SHA-256 of the file the patch applies to.
    wxString GetBaseSha256() const { return m_strBaseSha256; }
    // The patch's own SHA-256 and size, as fetched.
    wxString GetSha256() const { return m_strSha256; }
    long long GetSize() const { return m_nSize; }

private:
    wxString m_strUrl;
    wxString m_strBaseSha256;
    wxString m_strSha256;
    long long m_nSize;
};

// The download's file compressed whole, in the format its encoding names
// (COMPRESSED_ENCODING_ZSTD: one zstd frame). The download may fetch it
// instead of the file; the result is checked against the file entry's own
// digests.
class CDownloadCompressed
{
public:
    CDownloadCompressed(wxString url, wxString encoding, wxString sha256, long long size)
        : m_strUrl(url), m_strEncoding(encoding), m_strSha256(sha256), m_nSize(size)
    {
    }
    wxString GetUrl() const { return m_strUrl; }
    wxString GetEncoding() const { return m_strEncoding; }
    // The compressed file's own SHA-256 and size, as fetched.
    wxString GetSha256() const { return m_strSha256; }
    long long GetSize() const { return m_nSize; }

private:
    wxString m_strUrl;
    wxString m_strEncoding;
    wxString m_strSha256;
    long long m_nSize;
};

class CActionDownload : public CAction
{
public:
    static constexpr const wchar_t* TYPE = ACTION_DOWNLOAD;

    // One patch per older release that users may still run: 32 releases
    // back is far more than a publisher keeps patches for, and bounds what
    // a manifest makes the download look through.
    static constexpr int MAX_PATCHES = 32;
    // Compressed copies of the file (mirrors of each other).
    static constexpr int MAX_COMPRESSED = 8;

    CActionDownload(wxString destination, bool deleteFlag)
        : CAction(TYPE), m_strDestination(ToStoredText(destination)), m_bDelete(deleteFlag)
    {
    }
    // The same from UTF-8 (the manifest reader's texts).
    CActionDownload(std::string destination, bool deleteFlag)
        : CAction(TYPE), m_strDestination(std::move(destination)), m_bDelete(deleteFlag)
    {
    }
    void AddDownloadLocation(const wxString& location)
    {
        m_locations.push_back(ToStoredText(location));
    }
    void AddDownloadLocation(std::string location) { m_locations.push_back(std::move(location)); }
    int GetDownloadLocationCount() const { return static_cast<int>(m_locations.size()); }
    wxString GetDownloadLocation(int index) const { return FromStoredText(m_locations[index]); }
    wxString GetDownloadDestination() const { return FromStoredText(m_strDestination); }
    bool IsDelete() const { return m_bDelete; }

    // Alternatives to the locations, in manifest order. Each Add is false
    // (nothing stored) once its bound is reached.
    bool AddPatch(const CDownloadPatch& patch)
    {
        if (GetPatchCount() >= MAX_PATCHES)
            return false;
        m_patches.push_back(patch);
        return true;
    }
    int GetPatchCount() const { return static_cast<int>(m_patches.size()); }
    const CDownloadPatch& GetPatch(int index) const { return m_patches[index]; }
    bool AddCompressed(const CDownloadCompressed& compressed)
    {
        if (GetCompressedCount() >= MAX_COMPRESSED)
            return false;
        m_compressed.push_back(compressed);
        return true;
    }
    int GetCompressedCount() const { return static_cast<int>(m_compressed.size()); }
    const CDownloadCompressed& GetCompressed(int index) const { return m_compressed[index]; }
    // The patches that apply to a file whose SHA-256 is baseSha256 (hex,
    // either case), in manifest order; none for an empty digest.
    std::vector<const CDownloadPatch*> FindPatchesFrom(const wxString& baseSha256) const
    {
        std::vector<const CDownloadPatch*> found;
        for (const CDownloadPatch& patch : m_patches)
            if (!baseSha256.empty() && patch.GetBaseSha256().IsSameAs(baseSha256, false))
                found.push_back(&patch);
        return found;
    }
    size_t GetTextBytes() const override
    {
        size_t bytes = m_strDestination.size();
        for (const std::string& location : m_locations)
            bytes += location.size();
        // Alternatives are bounded in number; their texts count roughly.
        for (const CDownloadPatch& patch : m_patches)
            bytes += patch.GetUrl().length() + 2 * 64;
        for (const CDownloadCompressed& compressed : m_compressed)
            bytes += compressed.GetUrl().length() + 64;
        return bytes;
    }

private:
    std::vector<std::string> m_locations;
    std::vector<CDownloadPatch> m_patches;
    std::vector<CDownloadCompressed> m_compressed;
    std::string m_strDestination;
    bool m_bDelete;
};

class CActionCopy : public CAction
{
public:
    static constexpr const wchar_t* TYPE = ACTION_COPY;

    CActionCopy(wxString oldLocation, wxString newLocation, bool overwrite)
        : CAction(TYPE), m_strOldLocation(ToStoredText(oldLocation)),
          m_strNewLocation(ToStoredText(newLocation)), m_bOverwrite(overwrite)
    {
    }
    // The same from UTF-8 (the manifest reader's texts).
    CActionCopy(std::string oldLocation, std::string newLocation, bool overwrite)
        : CAction(TYPE), m_strOldLocation(std::move(oldLocation)),
          m_strNewLocation(std::move(newLocation)), m_bOverwrite(overwrite)
    {
    }
    wxString GetOldLocation() const { return FromStoredText(m_strOldLocation); }
    wxString GetNewLocation() const { return FromStoredText(m_strNewLocation); }
    bool IsOverwrite() const { return m_bOverwrite; }
    size_t GetTextBytes() const override
    {
        return m_strOldLocation.size() + m_strNewLocation.size();
    }

private:
    std::string m_strOldLocation;
    std::string m_strNewLocation;
    bool m_bOverwrite;
};

// An action on one path that is there already, the same data whatever it
// does: Type (ACTION_DELETE, ACTION_CHMOD) says what the install does with
// the path.
template <const wchar_t* Type> class CPathAction : public CAction
{
public:
    static constexpr const wchar_t* TYPE = Type;

    CPathAction(wxString location, bool askConfirmation)
        : CAction(TYPE), m_strLocation(ToStoredText(location)), m_bAskConfirmation(askConfirmation)
    {
    }
    // The same from UTF-8 (the manifest reader's texts).
    CPathAction(std::string location, bool askConfirmation)
        : CAction(TYPE), m_strLocation(std::move(location)), m_bAskConfirmation(askConfirmation)
    {
    }
    wxString GetLocation() const { return FromStoredText(m_strLocation); }
    bool IsAskConfirmation() const { return m_bAskConfirmation; }
    size_t GetTextBytes() const override { return m_strLocation.size(); }

private:
    std::string m_strLocation;
    bool m_bAskConfirmation;
};

// Removes the path.
using CActionDelete = CPathAction<ACTION_DELETE>;
// Sets the path's permissions.
using CActionChmod = CPathAction<ACTION_CHMOD>;

// The action as a T when its type is T's, else null (also for null).
template <class T> T* ActionAs(CAction* action)
{
    return action != nullptr && std::wcscmp(action->GetTypeText(), T::TYPE) == 0
               ? static_cast<T*>(action)
               : nullptr;
}
template <class T> const T* ActionAs(const CAction* action)
{
    return action != nullptr && std::wcscmp(action->GetTypeText(), T::TYPE) == 0
               ? static_cast<const T*>(action)
               : nullptr;
}

} // namespace tarnfold
