/*
 * Implements key generation, secret-key loading and manifest signing on top of the minisign
 * classes, together with CPasswordSource, which takes a password from the first line of a file or
 * from the terminal with echo off. Password and secret-key bytes are held in CSecretText or zeroed
 * with sodium_memzero once they have been used. Every output file goes through WriteTextFile,
 * which writes a draft and renames it. SignManifest reads the manifest with the updater's reader
 * and checks that every download has a sha256 and a size. It then signs the manifest, verifies the
 * new signature against the key's own public key, and only after that writes the .minisig file.
 */
#include "ReleaseSigner.h"

#include "ScratchLayout.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/publish/MinisignSecretKey.h"

#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/log.h>

#include <sodium/utils.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace tarnfold
{

namespace
{
// Keeps a password's bytes from lingering in freed memory.
class CSecretText
{
public:
    ~CSecretText() { Wipe(); }
    std::string& Text() { return m_strText; }
    void Wipe()
    {
        // Zeroing before clear matters because clear alone leaves the bytes in the string's
        // buffer.
        sodium_memzero(m_strText.data(), m_strText.size());
        m_strText.clear();
    }

private:
    std::string m_strText;
};

// Reads one line from the terminal with echo off.
bool AskTerminal(const wxString& prompt, std::string& answer, wxString& error)
{
    // Opens /dev/tty rather than standard input, so a prompt still works when input or output is
    // redirected. O_NOCTTY keeps the tool from taking the terminal as its controlling one.
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
    {
        error = "no terminal to ask for the password: give --password-file";
        return false;
    }
    const wxScopedCharBuffer text = prompt.utf8_str();
    (void)!::write(tty, text.data(), text.length());
    struct termios saved;
    // When tcgetattr fails, the answer is still read, but with echo left on. Only a changed
    // setting is restored afterwards.
    const bool quiet = ::tcgetattr(tty, &saved) == 0;
    if (quiet)
    {
        struct termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(tty, TCSAFLUSH, &silent);
    }
    answer.clear();
    char c;
    ssize_t got;
    // Reads one byte at a time until a newline, the end of input (0) or an error. The newline
    // itself is not stored.
    while ((got = ::read(tty, &c, 1)) == 1 && c != '\n')
        answer += c;
    if (quiet)
        ::tcsetattr(tty, TCSAFLUSH, &saved);
    (void)!::write(tty, "\n", 1);
    ::close(tty);
    // Drops the carriage return that a CRLF line end leaves behind.
    if (!answer.empty() && answer.back() == '\r')
        answer.pop_back();
    // The end of input counts as success with whatever was typed so far, which may be empty.
    if (got < 0)
        error = "cannot read the password from the terminal";
    return got >= 0;
}

wxString Text(const std::string& utf8)
{
    return wxString::FromUTF8(utf8.c_str());
}
} // namespace

bool CPasswordSource::Read(const wxString& prompt, bool confirm, std::string& password,
                           wxString& error) const
{
    if (!m_strFile.empty())
    {
        // Holding the whole file in CSecretText wipes every line of it on return, not just the
        // password.
        CSecretText content;
        wxFFile file(m_strFile, "rb");
        char block[4096];
        size_t got;
        // Read returns 0 both at the end and on an error; Error() below tells the two apart.
        while (file.IsOpened() && (got = file.Read(block, sizeof block)) > 0)
            content.Text().append(block, got);
        if (!file.IsOpened() || file.Error())
        {
            error = "cannot read the password file " + m_strFile;
            return false;
        }
        const std::string& text = content.Text();
        // find gives npos when there is no newline, and substr then takes the whole text. For
        // example, "pw\r\nrest" gives "pw\r", and the check below turns that into "pw".
        password = text.substr(0, text.find('\n'));
        if (!password.empty() && password.back() == '\r')
            password.pop_back();
        return true;
    }
    if (!AskTerminal(prompt, password, error))
        return false;
    if (!confirm)
        return true;
    CSecretText again;
    if (!AskTerminal("Password (again): ", again.Text(), error))
        return false;
    if (again.Text() != password)
    {
        error = "the two passwords differ";
        return false;
    }
    return true;
}

bool CReleaseSigner::WriteTextFile(const wxString& path, const std::string& text, int mode,
                                   wxString& error)
{
    CFileReplacement replacement(path);
    // A mode of 0 leaves CFileReplacement's default mode in place.
    if (mode > 0)
        replacement.SetMode(static_cast<mode_t>(mode));
    if (!replacement.Create() || !replacement.Write(text.data(), text.size()) ||
        !replacement.Commit())
    {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool CReleaseSigner::GenerateKeys(const CKeyFiles& files, const CPasswordSource& password,
                                  CMinisignPublicKey& publicKey, wxString& error)
{
    wxLogNull quiet;
    // Both paths are checked before anything is generated, and a folder at either path also counts
    // as existing.
    for (const wxString& path : {files.m_strPublic, files.m_strSecret})
        if (!files.m_bOverwrite && (wxFileExists(path) || wxDirExists(path)))
        {
            error = path + " exists already (--force replaces it)";
            return false;
        }
    // Without this check, the public key would be written over the secret one.
    if (files.m_strPublic == files.m_strSecret)
    {
        error = "the public and the secret key need two files";
        return false;
    }
    CMinisignSecretKey key;
    if (!key.Generate())
    {
        error = "cannot generate a key pair (libsodium)";
        return false;
    }
    // The unencrypted form is replaced below when the key is to be encrypted; both forms are wiped
    // at the end.
    std::string secretText = key.ToUnencryptedFileText();
    if (files.m_bEncrypted)
    {
        CSecretText secret;
        if (!password.Read("Password for the new secret key: ", true, secret.Text(), error))
            return false;
        // An empty password is refused for an encrypted key rather than encrypting under it.
        if (secret.Text().empty())
        {
            error = "an empty password (--unencrypted writes a key without one)";
            return false;
        }
        if (!key.ToEncryptedFileText(secret.Text(), files.m_eCost, secretText))
        {
            error = "the key derivation failed (out of memory?)";
            return false;
        }
    }
    // The secret key first: a public key without its secret is of no use.
    publicKey = key.GetPublicKey();
    // The && skips the public key when the secret key cannot be written. If only the public key
    // fails, the new secret key file stays.
    const bool written = WriteTextFile(files.m_strSecret, secretText, SECRET_KEY_MODE, error) &&
                         WriteTextFile(files.m_strPublic, publicKey.ToFileText(), 0, error);
    // Wiped whether or not the writes succeeded.
    sodium_memzero(secretText.data(), secretText.size());
    return written;
}

bool CReleaseSigner::LoadSecretKey(const wxString& path, const CPasswordSource& password,
                                   CMinisignSecretKey& key, wxString& error)
{
    CSecretText text, secret;
    wxFFile file;
    {
        wxLogNull quiet;
        // The wxLogNull in this inner scope silences only the open; a failure is reported through
        // error below.
        file.Open(path, "rb");
    }
    char block[4096];
    size_t got;
    // Reading stops once 64 KiB or more is held, so the text is at most 65535 + 4096 bytes.
    // Anything longer is cut, and Parse decides whether the rest is acceptable.
    while (file.IsOpened() && (got = file.Read(block, sizeof block)) > 0 &&
           text.Text().size() < 65536)
        text.Text().append(block, got);
    if (!file.IsOpened() || file.Error())
    {
        error = "cannot read the secret key file " + path;
        return false;
    }
    // The password is asked for only when the key is encrypted. Otherwise Parse gets an empty
    // password.
    if (CMinisignSecretKey::IsEncrypted(text.Text()) &&
        !password.Read("Password for " + path + ": ", false, secret.Text(), error))
        return false;
    std::string why;
    if (!key.Parse(text.Text(), secret.Text(), why))
    {
        error = path + ": " + Text(why);
        return false;
    }
    return true;
}

std::string CReleaseSigner::TrustedComment(const wxString& fileName, const wxString& version,
                                           const std::string& channel, long long now, int validDays)
{
    // The fields come in this order: timestamp, file, version, the optional channel, and expires.
    std::vector<std::pair<std::string, std::string>> fields = {
        {CTrustedComment::FIELD_TIMESTAMP, std::to_string(now)},
        {CTrustedComment::FIELD_FILE, fileName.utf8_string()},
        {CTrustedComment::FIELD_VERSION, version.utf8_string()},
    };
    // The signature binds the channel: a beta manifest served at the
    // default channel's address is refused.
    if (!channel.empty())
        fields.emplace_back(CTrustedComment::FIELD_CHANNEL, channel);
    // validDays is promoted to long long before the multiply, so the product cannot overflow an
    // int. For example, now 1000 and 30 days give 1000 + 2592000 = 2593000.
    fields.emplace_back(CTrustedComment::FIELD_EXPIRES,
                        std::to_string(now + validDays * SECONDS_PER_DAY));
    return CTrustedComment::Make(fields);
}

bool CReleaseSigner::SignManifest(const wxString& path, const CMinisignSecretKey& key,
                                  int validDays, long long now, wxString& error)
{
    // The range is checked before the manifest is read, so an out-of-range request writes nothing.
    if (validDays < 1 || validDays > MAX_VALID_DAYS)
    {
        error = wxString::Format("a signature is valid for 1 to %d days", MAX_VALID_DAYS);
        return false;
    }
    CScratchLayout scratch;
    wxString why;
    if (!scratch.IsReady() || !scratch.ReadManifest(path, why))
    {
        // why can be empty, for example when the scratch layout is not ready, so the path is shown
        // instead.
        error = "the updater's reader rejects the manifest: " + (why.empty() ? path : why);
        return false;
    }
    const CUpdateInfo& info = scratch.GetInfo();
    wxString without;
    // without receives the first file that lacks the attribute.
    if (!info.HasSha256ForEveryDownload(&without))
    {
        error = "file " + without +
                " has a download but no sha256 attribute; the updater refuses such a manifest "
                "under a key (build it again with this tool)";
        return false;
    }
    if (!info.HasSizeForEveryDownload(&without))
    {
        error = "file " + without +
                " has a download but no size attribute; the updater refuses such a manifest "
                "under a key (build it again with this tool)";
        return false;
    }
    const wxString version = info.GetNewVersion();
    const wxString name = CUpdateDirectory::ExtractFileName(path);
    // Fields are tab-separated and the comment is one line.
    for (const wxString& value : {version, name})
        if (value.find_first_of("\t\r\n") != wxString::npos)
        {
            error = "the version and the manifest's name cannot go into a trusted comment with a "
                    "tab or a line break in them";
            return false;
        }
    if (version.empty())
    {
        error = "the manifest has no version";
        return false;
    }
    CMinisignSignature signature;
    // The reader refuses a manifest whose channel is not a valid name, so
    // this one can go into the comment as it is.
    const std::string& channel = info.GetReleaseTerms().m_strChannel;
    // The trusted comment is built here from the manifest's own name, version and channel.
    if (!key.SignFile(path, TrustedComment(name, version, channel, now, validDays), signature))
    {
        error = "cannot sign " + path;
        return false;
    }
    // What is written must verify, with the key it claims.
    CMinisignKeySet own;
    own.Add(key.GetPublicKey());
    const std::string text = signature.ToFileText();
    std::string bytes;
    // The manifest is read again after signing, so a change made in between makes the verification
    // below fail.
    wxFFile manifest(path, "rb");
    char block[65536];
    size_t got;
    while (manifest.IsOpened() && (got = manifest.Read(block, sizeof block)) > 0)
        bytes.append(block, got);
    const CMinisignVerdict verdict = CMinisign::Verify(own, text, bytes);
    if (!verdict.IsValid())
    {
        error = "the new signature does not verify (the manifest changed while it was signed?): " +
                Text(verdict.Describe());
        return false;
    }
    // The signature file is written only after the signature has verified.
    return WriteTextFile(path + SIGNATURE_SUFFIX, text, 0, error);
}

} // namespace tarnfold
