// CCheckVersion: task 1 of the update sequence. In normal mode it tests that
// the internet is reachable, fetches the update manifest into the temp
// folder, reads it into CUpdateInfo and decides whether it offers a newer
// version than the installed one; in reinstall mode it reads the stored
// "reinstall.xml", removes it (used or refused, it is used once), refuses it
// unless it is readable and its version newer than the installed one
// (ERROR_FILECORRUPT, ERROR_NONEWVERSION), and sends the sequence to the
// install task, which checks the stored files before its first action.
//
// With publisher keys (CUpdateKeys::IsRequired), the manifest's signature
// (its URL + ".minisig") is fetched right after it with the same transfer,
// and a manifest is used only when CManifestSignature accepts the pair. Any
// refusal (an answer without a signature included) ends as an unreadable
// manifest does (ERROR_FILECORRUPT), with a log line naming the reason. A
// reinstall checks the stored "reinstall.xml.minisig" the same way, except
// the expiry, and removes it with the manifest. Without keys nothing more
// is fetched or checked.
//
// Channels: with channels followed (the settings' GetChannels), the
// default manifest and every followed channel's (ChannelManifestUrl), with
// their signatures under keys, are fetched in one batch of parallel
// requests; the default one is refused or fails the run exactly as alone,
// another channel's that fails or is refused is left out (logged). Each
// manifest read is a candidate of SelectRelease (installed version, system
// facts, install identifier, skipped versions, whether the user asked);
// the one offered is read into the manifest model, and what the client is
// told besides goes into the CReleaseChoice. Without channels the requests
// are those of before, one after the other.
//
// A joinable worker thread created, run and deleted by the application on
// the main thread. It reports only through posted task events and the log,
// and stops early (posting nothing more) when asked to stop.
// Not owned: what its constructor takes (the manifest model it fills, the
// layout, the settings, the publisher keys, the proxy record and the run's
// connection cache, where its connection to the server is left for the
// download); all of them must outlive the task.
#pragma once

#include "tarnfold/core/Thread.h"
#include "tarnfold/core/BuildConfig.h"
#include "tarnfold/model/ReleaseSelection.h"
#include "tarnfold/transfer/Transfer.h"

#include <wx/string.h>

#include <string>
#include <vector>

namespace tarnfold
{

class CCurlShare;
class CProxy;
class CUpdateInfo;
class CUpdateKeys;
class CUpdateDirectory;
class CSettings;

// The manifest's address, fixed at build time. ("VESION" is the name the
// release scripts know; keep the spelling.)
inline constexpr char UPDATE_VESION_XML[] =
    TARNFOLD_UPDATE_SERVER "/Tarnfold2.0/configupdate/Mac/updatefile.xml";

// The release choices of a run and what the check decided. Owned by the
// run context. The application sets the inputs on the main thread before
// the check runs; the check fills the outputs on its worker before it posts
// its last event, and the application reads them after that event.
struct CReleaseChoice
{
    // Inputs. settings: where an install identifier is made when a rollout
    // needs one (null: none is made); facts: the running system's.
    CSettings* m_pSettings = nullptr;
    CSystemFacts m_facts;
    bool m_bUserAsked = false;

    // Outputs: the release offered (its manifest is the one read into the
    // manifest model) and what the client is told besides.
    bool m_bOffered = false;
    bool m_bCritical = false;
    bool m_bMajorUpgrade = false;
    std::string m_strChannel; // of the release offered; empty: the default
    // An informational release (the check then ends as "no new version").
    bool m_bInformational = false;
    std::string m_strInfoVersion, m_strInfoDescription, m_strInfoLink;
    // A newer release this system does not meet; empty version: none.
    std::string m_strUnsupportedVersion, m_strUnsupportedReason;
};

class CCheckVersion : public CThread
{
public:
    // info: filled from the manifest; directory: where the manifest and a
    // stored update lie; settings: the installed version; keys: what
    // signatures are checked with; proxy: null for direct connections;
    // share: null for a connection of its own.
    CCheckVersion(CUpdateInfo& info, const CUpdateDirectory& directory, const CSettings& settings,
                  const CUpdateKeys& keys, const CProxy* proxy, CCurlShare* share, bool reinstall);
    ~CCheckVersion() override = default;

    void OnExit() override {}
    void SuspendThread() override { Pause(); }
    void ResumeThread() override { Resume(); }

    // The build settings are the defaults; tests and tools point the task at
    // their own servers before Run.
    void SetManifestUrl(const wxString& url) { m_strManifestUrl = url; }
    void SetConnectionTestHost(const wxString& host) { m_strConnectionTestHost = host; }
    CTransfer& GetTransfer() { return m_transfer; }
    // The run's release choices (not owned; must outlive the task). Without
    // them the check follows the default channel only, on this system's
    // facts, without an install identifier.
    void SetReleaseChoice(CReleaseChoice* choice) { m_pChoice = choice; }

    // Fetches url into destination (replaced only when the fetch succeeded);
    // false for a scheme other than "http" or "https", a failed transfer, a
    // status other than 2xx or a body larger than the manifest reader
    // takes. flag is not used.
    bool DownloadFile(wxString url, wxString destination, bool flag);
    // The decision for manifests that ask for a separate check: no update.
    bool CheckVersionSeparately() { return false; }

protected:
    ExitCode Entry() override;

private:
    ExitCode Reinstall();
    ExitCode CheckForUpdate();
    // Reports a failed manifest fetch: a manifest larger than the reader
    // takes is corrupt, a full disk is reported as such, anything else is
    // a server error.
    ExitCode ManifestFetchFailed(CTransfer::EFailure failure, const wxString& why);
    // Fetches the signature of the manifest (at most a signature file's
    // size) into destination; false when it could not be fetched.
    bool FetchSignature(const wxString& destination);
    // Reports a failed signature fetch: no answer at all is a server
    // error, a full disk is reported as such, and an answer without a
    // signature (an error status, a body too large for one) refuses the
    // manifest.
    ExitCode SignatureFetchFailed(const wxString& url, CTransfer::EFailure failure, long status,
                                  const wxString& why);
    // With channels followed: every followed channel's manifest and (under
    // keys) signature at once; the default manifest read into the model
    // as a plain check reads it, each other into candidates. False (the
    // run's end posted) when the default one fails.
    bool FetchChannels(const std::vector<std::string>& channels, ExitCode& end);
    // Checks a fetched channel manifest (signature, reading, bindings,
    // channel) into a candidate; false (logged) when it is refused.
    bool ReadChannelCandidate(const std::string& channel, const wxString& path);
    // The check of the default manifest's content, channel included; false
    // with the reason when it is refused.
    bool CheckDefaultChannel(std::string& why) const;
    // Picks the release, reads the chosen channel's manifest into the model
    // and posts the end of the check.
    ExitCode Decide();
    // The temp file of a channel's manifest ("updatefile-beta.xml").
    wxString ChannelPath(const std::string& channel) const;
    // The manifest in the model, read from path, as a candidate of channel.
    void AddCandidate(const std::string& channel, const wxString& path);
    // Refuses the manifest file name for reason: logged, the manifest
    // object emptied, and reported as an unreadable manifest.
    ExitCode Refuse(const wxString& name, const std::string& reason);
    void PostProgress(int percent, const wxString& status);

    CUpdateInfo* m_pUpdateInfo;
    const CUpdateDirectory* m_pDirectory;
    const CSettings* m_pSettings;
    const CProxy* m_pProxy;
    CCurlShare* m_pShare;
    wxString m_strStatus;
    bool m_bReinstall;
    wxString m_strManifestUrl = UPDATE_VESION_XML;
    wxString m_strConnectionTestHost = TARNFOLD_CONNECTION_TEST_HOST;
    const CUpdateKeys* m_pKeys;
    CTransfer m_transfer;
    CReleaseChoice* m_pChoice = nullptr;
    // The followed channels' manifests read so far, and their files.
    std::vector<CReleaseCandidate> m_vCandidates;
    std::vector<wxString> m_vCandidatePaths;
    std::vector<std::string> m_vFetchedChannels;
};

} // namespace tarnfold
