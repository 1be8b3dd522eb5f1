// CSettings: the updater's own settings file ("update-settings" XML):
// run mode, logo and header pictures, and the name and installed version of
// the application it updates.
//
// The run's instance belongs to the run context: read on the main thread
// at start-up; later the version-check worker reads the version and the
// install worker the name, and the install's commit (on its worker thread,
// or the recovery at start-up on the main thread) records the new version.
// Compare builds private instances of its own. Every instance resolves the
// working copy and directory constants through the layout it was built
// with, which must outlive it.
#pragma once

#include "tarnfold/core/FileReplace.h"

#include <wx/string.h>
#include <wx/xml/xml.h>

#include <string>
#include <vector>

namespace tarnfold
{

class CUpdateDirectory;

class CSettings
{
public:
    explicit CSettings(const CUpdateDirectory& directory);

    // Loads and parses path and fills missing elements with defaults. When
    // path is the working copy (the update directory's settings.xml, the
    // same file however spelt), a document that gained elements is saved
    // back to it; any other file (the copy shipped in the bundle) is never
    // written, and nothing else is.
    bool ReadFile(wxString path);
    // Writes the in-memory version into every application/version element
    // and saves the document to the working copy, atomically (a draft,
    // flushed, renamed over it): a crash leaves the old file or the new
    // one. False when there is no settings document or the write failed.
    bool SaveFile();
    // Records version as the installed application's version: reads the
    // update directory's settings.xml afresh, sets the version and saves it
    // there (through a draft and a rename). The one place an installed
    // version is written: the install's commit and the recovery of an
    // interrupted commit call it. With SYNC_LATER the file is not flushed:
    // the caller flushes it (the install does, before its journal goes).
    // False when the file cannot be read or written.
    bool RecordAppVersion(const wxString& version,
                          CFileReplacement::ESync sync = CFileReplacement::SYNC_DURABLE);
    // -2: a file is missing; -1: a file cannot be read; 1: first's version
    // is greater; 0: otherwise. Reads both files as ReadFile does but never
    // writes anything.
    int Compare(wxString first, wxString second);

    // The working copy: the update directory's settings.xml.
    wxString GetWorkingCopyPath() const;
    // True when path names the working copy's file.
    bool IsWorkingCopy(const wxString& path) const;
    // The layout the instance was built with.
    const CUpdateDirectory& GetLayout() const { return m_directory; }
    wxString ReplaceConstants(wxString text) const;

    wxString GetRunMode() const { return m_strRunMode; }
    wxString GetLogoPath() const { return m_strLogoPath; }
    wxString GetHeaderPath() const { return m_strHeaderPath; }
    wxString GetAppName() const { return m_strAppName; }
    wxString GetAppVersion() const { return m_strAppVersion; }
    void SetAppVersion(wxString version) { m_strAppVersion = version; }

    // Per-user release choices, in the "updater" element of the working
    // copy (absent in a file that never had them; nothing writes them
    // unless they change):
    // - "channels": the channels followed besides the default, "a,b";
    // - "installid": the install's random identifier for rollouts (never
    //   sent anywhere);
    // - "skipped": the versions the user skipped, "2.1.0.0,2.2.0.0";
    // - "failed": the versions whose install was undone because their
    //   client did not confirm its start, in the same form.
    // The getters give what ReadFile read. An unreadable "channels" text
    // (a name that is not valid) reads as no channel besides the default.
    const std::vector<std::string>& GetChannels() const { return m_vChannels; }
    const std::string& GetInstallId() const { return m_strInstallId; }
    const std::vector<std::string>& GetSkippedVersions() const { return m_vSkipped; }
    const std::vector<std::string>& GetFailedVersions() const { return m_vFailed; }
    // Each reads the working copy afresh, changes the one element and saves
    // it (a draft and a rename), as RecordAppVersion does; the in-memory
    // value follows. False when the file cannot be read or written.
    bool RecordChannels(const std::vector<std::string>& channels);
    bool RecordSkippedVersion(const std::string& version);
    bool RecordFailedVersion(const std::string& version);
    bool RecordInstallId(const std::string& id);
    // The install identifier, made (32 random hex digits, libsodium) and
    // recorded when there is none yet; empty only when it could not be
    // recorded (then no rollout step below 100 % includes this install).
    std::string EnsureInstallId();
    // The most skipped (or failed) versions kept (the oldest goes first).
    static constexpr size_t MAX_SKIPPED_VERSIONS = 16;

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
    // ReadFile; writeBack false: the completed document stays in memory.
    bool Load(const wxString& path, bool writeBack);
    // Writes the in-memory version into every application/version element.
    bool SetVersionElements();
    // Reads the optional release choices of "updater".
    void ParseReleaseChoices(wxXmlNode* updater);
    // Reads the working copy afresh, sets updater/name to text (adding it
    // when missing) and saves it; the release choices follow.
    bool RecordUpdaterChild(const char* name, const std::string& text);
    // Adds version to the list recorded as updater/name (the oldest goes
    // past MAX_SKIPPED_VERSIONS).
    bool RecordVersionIn(const char* name, const std::vector<std::string>& list,
                         const std::string& version);

    const CUpdateDirectory& m_directory;
    wxString m_strRunMode;
    wxString m_strLogoPath;
    wxString m_strHeaderPath;
    wxString m_strAppName;
    wxString m_strAppVersion;
    std::vector<std::string> m_vChannels;
    std::string m_strInstallId;
    std::vector<std::string> m_vSkipped;
    std::vector<std::string> m_vFailed;
    wxXmlDocument m_document;
};

} // namespace tarnfold
