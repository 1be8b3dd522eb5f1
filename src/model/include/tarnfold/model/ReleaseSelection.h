// Release management: what a manifest says about who may take its release
// (CReleaseTerms: channel, rollout schedule, critical, informational,
// system requirements, major upgrade), the facts about the running system
// (CSystemFacts) and the one pure function that picks the release an
// install is offered from the manifests of the channels it follows
// (SelectRelease).
//
// Everything here is plain data and pure functions without state: safe on
// any thread, no file, clock or network access (the caller passes the time
// and the facts). The updater's version check and the publisher's
// "tarnfold-manifest offers" both decide through SelectRelease, so what the
// tool shows is what installs get.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnfold
{

// The channel every install follows; its manifest carries no channel.
inline constexpr char DEFAULT_CHANNEL[] = "";
// Longest channel name.
inline constexpr size_t MAX_CHANNEL_LENGTH = 32;

// True for a channel name of 1 to 32 characters out of a-z 0-9 . _ -
// (the default channel, "", is no name: false).
bool IsValidChannelName(const std::string& name);
// The address of a channel's manifest, derived from the default channel's:
// "<name>-<channel>.<ext>" for a last path segment "<name>.<ext>" (the
// query, if any, kept after it), "<url>-<channel>" when the segment has no
// dot; the default channel's address itself for DEFAULT_CHANNEL.
// ".../updatefile.xml" -> ".../updatefile-beta.xml".
std::string ChannelManifestUrl(const std::string& defaultUrl, const std::string& channel);
// Splits "a,b" (commas, blanks around names ignored, duplicates and empty
// names dropped) into channel names; false (names untouched) when one is
// not IsValidChannelName.
bool ParseChannelList(const std::string& text, std::vector<std::string>& names);
// The names joined with commas.
std::string JoinChannelList(const std::vector<std::string>& names);

// One step of a rollout: from m_nTime (seconds since 1970, UTC) on, the
// release is offered to m_nPermyriad out of 10,000 installs (100 % is
// 10000; percentages with up to two decimals are exact).
struct CRolloutStep
{
    long long m_nTime = 0;
    int m_nPermyriad = 0;
};
inline constexpr int ROLLOUT_ALL = 10000;

// Parses a UTC time "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS]" with an optional
// trailing "Z" into seconds since 1970; false when malformed.
bool ParseUtcTime(const std::string& text, long long& seconds);
// "YYYY-MM-DDTHH:MMZ" (seconds shown when not zero).
std::string FormatUtcTime(long long seconds);
// Parses a percentage "10", "0.5", "12.25" (0 to 100, at most two
// decimals) into permyriad; false when malformed or out of range.
bool ParsePercent(const std::string& text, int& permyriad);
// "10", "0.5", "12.25".
std::string FormatPercent(int permyriad);
// Parses "2026-12-20T10:00Z=1,2026-12-21=10,2026-12-27=100" into steps;
// false when a step is malformed or the times do not strictly increase.
bool ParseRolloutSchedule(const std::string& text, std::vector<CRolloutStep>& steps);
// The share (permyriad) a schedule reaches at now: ROLLOUT_ALL for an empty
// schedule, 0 before its first step, else the latest step's.
int RolloutShareAt(const std::vector<CRolloutStep>& steps, long long now);
// The install's place in a release's rollout, 0 to 9999: the first eight
// bytes of SHA-256(installId "\n" version), big-endian, modulo 10,000. The
// install is in a step when its place is below the step's permyriad; the
// version in the hash lets a different share of installs go first in each
// release.
int RolloutPlace(const std::string& installId, const std::string& version);

// One requirement on the operating system: its name ("macos", "linux",
// "windows") and, when not empty, the lowest and highest version it may
// have (both inclusive, compared as versions are).
struct CSystemRequirement
{
    std::string m_strOs;
    std::string m_strMinVersion;
    std::string m_strMaxVersion;
};

// The facts about the running system that requirements are checked
// against. The run context holds the run's (CSystemFacts::OfThisSystem);
// tests and the publisher's tool give their own.
struct CSystemFacts
{
    std::string m_strOs;        // "macos", "linux", "windows"
    std::string m_strOsVersion; // "13.4.1"
    std::string m_strArch;      // "arm64", "x86_64"

    // The system this process runs on (uname; on macOS the product version).
    static CSystemFacts OfThisSystem();
    // Parses "OS VERSION ARCH" ("macos 13.4 arm64"); false when it does not
    // have three words.
    static bool Parse(const std::string& text, CSystemFacts& facts);
    std::string ToString() const;
};

// What a manifest says about who takes its release. Every field is
// optional; the default-constructed terms (a manifest without any of them)
// offer the release to everyone at once, as a plain manifest always did.
struct CReleaseTerms
{
    // The channel the manifest was published on; empty: the default one.
    std::string m_strChannel;
    // Critical ("forceupdate" true): for every install, or, with
    // m_strCriticalBelow, for installs below that version only. A critical
    // release ignores the rollout and a skip.
    bool m_bCritical = false;
    std::string m_strCriticalBelow;
    // Installs below this version take the release only with the user's
    // explicit consent (a major upgrade); empty: no such bound.
    std::string m_strMajorFrom;
    // Not empty: an informational release, only a note and this link;
    // nothing is downloaded, installed or recorded.
    std::string m_strInfoLink;
    // The rollout schedule, steps in increasing time; empty: everyone now.
    std::vector<CRolloutStep> m_vRollout;
    // The systems the release runs on (any one of them); empty: any.
    std::vector<CSystemRequirement> m_vRequirements;
    // The processor architectures it runs on; empty: any.
    std::vector<std::string> m_vArchs;
    // Versions the publisher recalled: an install on one of them is offered
    // this release even when it is older (the only way an older version is
    // ever installed), ignoring the rollout and a skip, as a critical one.
    std::vector<std::string> m_vRecalled;
    // Seconds the updater waits, after installing this release in restart
    // mode, for the new client to confirm that it started before it undoes
    // the install; 0: no check.
    int m_nHealthCheckSeconds = 0;

    bool IsInformational() const { return !m_strInfoLink.empty(); }
    // True when the terms are the defaults (a manifest without them).
    bool IsPlain() const;
};

// True when the terms recall the installed version by name (compared as
// versions are).
bool IsRecalledBy(const CReleaseTerms& terms, const std::string& installed);

// Empty when facts meet the terms' requirements; otherwise the reason,
// for the user ("this release needs macOS 13 or later").
std::string CheckRequirements(const CReleaseTerms& terms, const CSystemFacts& facts);

// One manifest of a followed channel, as the selection sees it.
struct CReleaseCandidate
{
    // The channel whose address the manifest came from (DEFAULT_CHANNEL
    // for the default one).
    std::string m_strFetchedChannel;
    // The manifest's version (general/version, constants replaced).
    std::string m_strVersion;
    CReleaseTerms m_terms;
};

// Everything the selection depends on.
struct CSelectionInput
{
    std::string m_strInstalled;                   // the installed version
    std::vector<std::string> m_vFollowed;         // channels followed besides the default
    std::vector<CReleaseCandidate> m_vCandidates; // one per fetched manifest
    CSystemFacts m_facts;
    std::string m_strInstallId;          // the install's random identifier
    long long m_nNow = 0;                // seconds since 1970, UTC
    std::vector<std::string> m_vSkipped; // versions the user skipped
    // Versions whose install was undone here (their client did not confirm
    // its start): never offered again, whoever asks; a newer one is.
    std::vector<std::string> m_vFailed;
    bool m_bUserAsked = false; // the user asked for this check
};

// Why a candidate is or is not offered, in the order the selection looks.
enum EReleaseVerdict
{
    VERDICT_OFFERED = 0,  // the release offered
    VERDICT_ELIGIBLE,     // eligible, but an other (newer) one is offered
    VERDICT_BAD_CHANNEL,  // its channel name is invalid, or not the one of its address
    VERDICT_NOT_FOLLOWED, // its channel is not followed by this install
    VERDICT_NOT_NEWER,    // not newer than the installed version
    VERDICT_UNSUPPORTED,  // this system does not meet its requirements
    VERDICT_SKIPPED,      // the user skipped this version (a background check)
    VERDICT_NOT_YET,      // the rollout has not reached this install yet
    VERDICT_FAILED,       // its install was undone here: it did not start
    VERDICT_COUNT
};
// Short English names of the verdicts, indexed by verdict ("offered",
// "eligible", "bad channel", "not followed", "not newer", "unsupported",
// "skipped", "not yet", "failed here").
extern const char* const RELEASE_VERDICT_NAMES[VERDICT_COUNT];

struct CCandidateVerdict
{
    EReleaseVerdict m_eVerdict = VERDICT_NOT_NEWER;
    // The detail: the unmet requirement's reason, the install's rollout
    // place against the share reached ("place 1234 of 10000, share 1000").
    std::string m_strDetail;
};

struct CSelection
{
    // Index into the input's candidates of the release offered; -1: none.
    int m_nOffered = -1;
    // Of the offered release (false when none):
    bool m_bCritical = false;      // critical for this install
    bool m_bMajorUpgrade = false;  // needs the user's explicit consent
    bool m_bInformational = false; // a note and a link only
    bool m_bRecall = false;        // a recall moving the install back (older)
    // The newest release newer than the offered one (or than the installed
    // version when none is offered) that this system does not meet: -1 when
    // none. The client is told so, with m_strUnsupportedReason.
    int m_nUnsupported = -1;
    std::string m_strUnsupportedReason;
    // One verdict per candidate, in input order.
    std::vector<CCandidateVerdict> m_vVerdicts;

    // One line: what is offered and why ("2.1.0.0 from beta, critical" or
    // "nothing: 2.1.0.0 skipped"), for logs and the publisher's tool.
    std::string Describe(const CSelectionInput& input) const;
};

// Picks the release to offer. A candidate is looked at in this order: its
// channel (the manifest's own channel must be a valid name equal to the
// channel of its address, and followed: the default always is), newer than
// the installed version, the system's requirements, a skip (ignored when
// the user asked or the release is critical), the rollout (ignored when the
// user asked or the release is critical). Of the eligible ones the newest
// is offered; between equal versions the earlier candidate. An
// informational release is offered like any other. A release whose terms
// recall the installed version by name (m_vRecalled) skips the "newer"
// test (any other version than the installed one), the skip and the
// rollout; the channel and the requirements still hold.
CSelection SelectRelease(const CSelectionInput& input);

} // namespace tarnfold
