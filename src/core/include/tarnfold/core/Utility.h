// CUtility: small services shared by the tasks: version comparison, a local
// file's size and its MD5 and SHA-256 digests, path cutting, and the (inert) hooks for the
// running client application.
//
// Process-wide singleton (Get), created on the main thread at start-up; it
// holds no mutable state, so every operation may run on any thread.
#pragma once

#include <wx/string.h>

class CUtility
{
public:
    static CUtility* Get();

    // Size in bytes (64-bit), or NO_FILE_SIZE (-1) when no file exists there.
    static constexpr long long NO_FILE_SIZE = -1;
    long long GetFileSize(wxString path) const;

    // The client application cannot be detected or closed here: always
    // false; CloseApplication only logs.
    bool IsApplicationRunning(wxString path) const;
    bool CloseApplication(wxString name, wxString path) const;

    // path cut before the last occurrence of separator[0]; unchanged when absent.
    static wxString ExtractFilePath(wxString path, wxString separator);
    // The first of ". , _ | - space" that occurs in version; empty when none.
    // ("Seperator" is the established name of this interface; keep it.)
    static wxString FindVersionSeperator(wxString version);
    // 1 when first is greater, 2 when second is, 0 when equal. Each version
    // is split at its own separator; the first ten components are compared
    // by their numbers: the decimal digits a component starts with (after
    // white space), of any length; no sign, exponent, hex or inf/nan, and a
    // component without leading digits counts as 0.
    static int CompareVersions(wxString first, wxString second);
    // True when version is one to ten components of decimal digits, each
    // non-empty, joined by one separator: a text CompareVersions reads
    // whole ("2.1.0.0", "3_1"; not "", "v2", "2.1 beta", "1..2", "0x10").
    static bool IsPlainVersion(wxString version);
    // Lower-case hex MD5 of the file; empty when no file exists there.
    wxString GetFileMD5Hash(wxString path) const;
    // Lower-case hex SHA-256 of the file (read as a stream, CSha256::OfFile);
    // empty when no regular file exists there or it cannot be read to its end.
    wxString GetFileSha256Hash(wxString path) const;

private:
    CUtility();
};
