// CFileData: one file entry of the manifest with its actions in manifest
// order. Owns its actions. Built once by the manifest reader (entry first,
// then its actions), read-only afterwards. Its texts are held as UTF-8 (a
// manifest may list a hundred thousand entries) and handed out as wxString.
#pragma once

#include "tarnfold/model/Actions.h"

#include <wx/string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarnfold
{

class CFileData
{
public:
    // GetSize when the manifest gives no size.
    static constexpr long long NO_SIZE = -1;

    // sha256: 64 lower-case hex digits or empty; size: bytes or NO_SIZE.
    CFileData(wxString name, wxString fullPath, wxString version, wxString hash, wxString checkType,
              wxString section, wxString sha256 = wxString(), long long size = NO_SIZE)
        : m_strName(ToStoredText(name)), m_strFullPath(ToStoredText(fullPath)),
          m_strVersion(ToStoredText(version)), m_strHash(ToStoredText(hash)),
          m_strCheckType(ToStoredText(checkType)), m_strSection(ToStoredText(section)),
          m_strSha256(ToStoredText(sha256)), m_nSize(size)
    {
    }
    // The same from texts already held as UTF-8 (the manifest reader's).
    struct CTexts
    {
        std::string m_strName, m_strFullPath, m_strVersion, m_strHash, m_strCheckType, m_strSection,
            m_strSha256;
    };
    CFileData(CTexts texts, long long size)
        : m_strName(std::move(texts.m_strName)), m_strFullPath(std::move(texts.m_strFullPath)),
          m_strVersion(std::move(texts.m_strVersion)), m_strHash(std::move(texts.m_strHash)),
          m_strCheckType(std::move(texts.m_strCheckType)),
          m_strSection(std::move(texts.m_strSection)), m_strSha256(std::move(texts.m_strSha256)),
          m_nSize(size)
    {
    }
    virtual ~CFileData() = default;

    wxString GetName() const { return FromStoredText(m_strName); }
    wxString GetFullPath() const { return FromStoredText(m_strFullPath); }
    wxString GetVersion() const { return FromStoredText(m_strVersion); }
    wxString GetFileHash() const { return FromStoredText(m_strHash); }
    wxString GetCheckType() const { return FromStoredText(m_strCheckType); }
    wxString GetSection() const { return FromStoredText(m_strSection); }
    // The SHA-256 of the file's contents (lower-case hex), empty when the
    // manifest gives none.
    wxString GetSha256() const { return FromStoredText(m_strSha256); }
    // The file's size in bytes, NO_SIZE (-1) when the manifest gives none.
    long long GetSize() const { return m_nSize; }

    // Takes ownership.
    void AddAction(std::unique_ptr<CAction> action) { m_actions.push_back(std::move(action)); }
    int GetActionCount() const { return static_cast<int>(m_actions.size()); }
    CAction* GetAction(int index) const { return m_actions[index].get(); }
    // True when one of its actions is a download.
    bool HasDownloadAction() const
    {
        for (const auto& action : m_actions)
            if (ActionAs<CActionDownload>(action.get()))
                return true;
        return false;
    }

    // Every listed file is updated.
    bool IsUpdateFile() const { return true; }

    // Already installed as listed (CInPlaceCheck): neither downloaded nor
    // copied. Marked by the download task before it ends; the install task
    // of the same run reads it after (the task events order the two).
    void MarkInPlace() { m_bInPlace = true; }
    bool IsInPlace() const { return m_bInPlace; }

    // The bytes of text the entry and its actions hold (the reader's bound
    // on what a manifest may make it store).
    size_t GetTextBytes() const
    {
        size_t bytes = m_strName.size() + m_strFullPath.size() + m_strVersion.size() +
                       m_strHash.size() + m_strCheckType.size() + m_strSection.size() +
                       m_strSha256.size();
        for (const auto& action : m_actions)
            bytes += action->GetTextBytes();
        return bytes;
    }

private:
    std::string m_strName;
    std::string m_strFullPath;
    std::string m_strVersion;
    std::string m_strHash;
    std::string m_strCheckType;
    std::string m_strSection;
    std::string m_strSha256;
    long long m_nSize;
    bool m_bInPlace = false;
    std::vector<std::unique_ptr<CAction>> m_actions;
};

} // namespace tarnfold
