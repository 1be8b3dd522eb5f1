// CSettings: the updater's own settings file ("update-settings" XML):
// run mode, logo and header pictures, and the name and installed version of
// the application it updates.
//
// Process-wide instance (Get), read on the main thread at start-up; later
// the version-check worker reads the version and the install worker the
// name, and the main thread writes the version after the install. Compare
// builds private instances of its own.
#pragma once

#include "tarnfold/core/FileReplace.h"

#include <wx/string.h>
#include <wx/xml/xml.h>

class CSettings
{
public:
    static CSettings* Get();

    CSettings();

    // Loads and parses path; fills missing elements with defaults and then
    // saves the completed document to the update directory's settings.xml.
    bool ReadFile(wxString path);
    // Writes the in-memory version into every application/version element
    // and saves the document to the update directory's settings.xml.
    bool SaveFile();
    // Records version as the installed application's version: reads the
    // update directory's settings.xml afresh, sets the version and saves it
    // there (through a draft and a rename). The one place an installed
    // version is written: the install's commit and the recovery of an
    // interrupted commit call it. With SYNC_LATER the file is not flushed:
    // the caller flushes it (the install does, before its journal goes).
    // False when the file cannot be read or written.
    bool RecordAppVersion(const wxString& version,
                          CFileReplacement::ESync sync = CFileReplacement::SYNC_NOW);
    // -2: a file is missing; -1: a file cannot be read; 1: first's version
    // is greater; 0: otherwise.
    int Compare(wxString first, wxString second);
    wxString ReplaceConstants(wxString text) const;

    wxString GetRunMode() const { return m_strRunMode; }
    wxString GetLogoPath() const { return m_strLogoPath; }
    wxString GetHeaderPath() const { return m_strHeaderPath; }
    wxString GetAppName() const { return m_strAppName; }
    wxString GetAppVersion() const { return m_strAppVersion; }
    void SetAppVersion(wxString version) { m_strAppVersion = version; }

    const wxXmlDocument& GetDocument() const { return m_document; }

private:
    // One value-carrying child of "updater" or "application".
    struct ChildValue
    {
        const char* name;
        wxString CSettings::*member;
        const char* defaultText; // written when the child is missing
        const char* emptyValue;  // the value of an empty child; null: the text as read
        bool replaceConstants;
    };
    // Reads the children of parent into their members and appends the
    // missing ones with their defaults; true when it appended any.
    template <size_t N> bool ParseChildren(wxXmlNode* parent, const ChildValue (&values)[N]);
    bool ParseUpdater(wxXmlNode* updater);
    bool ParseApplication(wxXmlNode* application);
    bool SaveToUpdateDirectory(CFileReplacement::ESync sync = CFileReplacement::SYNC_NOW);
    // Writes the in-memory version into every application/version element.
    bool SetVersionElements();

    wxString m_strRunMode;
    wxString m_strLogoPath;
    wxString m_strHeaderPath;
    wxString m_strAppName;
    wxString m_strAppVersion;
    wxXmlDocument m_document;
};
