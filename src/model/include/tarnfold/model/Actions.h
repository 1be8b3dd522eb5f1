// The file actions of a manifest file entry. Data only: the download task
// performs the download actions, the install task the others. Callers find
// out what an action is with ActionAs<T>, which checks GetType() against the
// type's constant.
// Built once by the manifest reader; read-only afterwards.
#pragma once

#include "tarnfold/core/UpdaterType.h"

#include <wx/string.h>

#include <vector>

class CAction
{
public:
    explicit CAction(wxString type) : m_strType(type) {}
    virtual ~CAction() = default;
    wxString GetType() const { return m_strType; }

private:
    wxString m_strType;
};

class CActionDownload : public CAction
{
public:
    static constexpr const wchar_t* TYPE = ACTION_DOWNLOAD;

    static constexpr int MAX_LOCATIONS = 100;

    CActionDownload(wxString destination, bool deleteFlag)
        : CAction(TYPE), m_strDestination(destination), m_bDelete(deleteFlag)
    {
    }
    // Appends a location; false (nothing stored) once MAX_LOCATIONS are held.
    bool AddDownloadLocation(wxString location)
    {
        if (GetDownloadLocationCount() >= MAX_LOCATIONS)
            return false;
        m_locations.push_back(location);
        return true;
    }
    int GetDownloadLocationCount() const { return static_cast<int>(m_locations.size()); }
    wxString GetDownloadLocation(int index) const { return m_locations[index]; }
    wxString GetDownloadDestination() const { return m_strDestination; }
    bool IsDelete() const { return m_bDelete; }

private:
    std::vector<wxString> m_locations;
    wxString m_strDestination;
    bool m_bDelete;
};

class CActionCopy : public CAction
{
public:
    static constexpr const wchar_t* TYPE = ACTION_COPY;

    CActionCopy(wxString oldLocation, wxString newLocation, bool overwrite)
        : CAction(TYPE), m_strOldLocation(oldLocation), m_strNewLocation(newLocation),
          m_bOverwrite(overwrite)
    {
    }
    wxString GetOldLocation() const { return m_strOldLocation; }
    wxString GetNewLocation() const { return m_strNewLocation; }
    bool IsOverwrite() const { return m_bOverwrite; }

private:
    wxString m_strOldLocation;
    wxString m_strNewLocation;
    bool m_bOverwrite;
};

class CActionDelete : public CAction
{
public:
    static constexpr const wchar_t* TYPE = ACTION_DELETE;

    CActionDelete(wxString location, bool askConfirmation)
        : CAction(TYPE), m_strLocation(location), m_bAskConfirmation(askConfirmation)
    {
    }
    wxString GetDeleteLocation() const { return m_strLocation; }
    bool IsAskConfirmation() const { return m_bAskConfirmation; }

private:
    wxString m_strLocation;
    bool m_bAskConfirmation;
};

class CActionChmod : public CAction
{
public:
    static constexpr const wchar_t* TYPE = ACTION_CHMOD;

    CActionChmod(wxString location, bool askConfirmation)
        : CAction(TYPE), m_strLocation(location), m_bAskConfirmation(askConfirmation)
    {
    }
    wxString GetChmodLocation() const { return m_strLocation; }
    bool IsAskConfirmation() const { return m_bAskConfirmation; }

private:
    wxString m_strLocation;
    bool m_bAskConfirmation;
};

// The action as a T when its type is T's, else null (also for null).
template <class T> T* ActionAs(CAction* action)
{
    return action != nullptr && action->GetType() == T::TYPE ? static_cast<T*>(action) : nullptr;
}
template <class T> const T* ActionAs(const CAction* action)
{
    return action != nullptr && action->GetType() == T::TYPE ? static_cast<const T*>(action)
                                                             : nullptr;
}
