#include "tarnfold/core/Minisign.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/FileBlock.h"
#include "tarnfold/core/MinisignText.h"

#include <sodium/core.h>
#include <sodium/crypto_generichash.h>
#include <sodium/crypto_sign.h>
#include <sodium/utils.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tarnfold
{

namespace
{
const char TRUSTED_PREFIX[] = "trusted comment: ";
const unsigned char ALGORITHM_ED25519_PREHASHED[2] = {'E', 'D'};

constexpr size_t KEY_ID_BYTES = sizeof(MinisignKeyId);
constexpr size_t SIG_LINE_BYTES = 2 + KEY_ID_BYTES + CMinisignSignature::SIGNATURE_BYTES;
constexpr size_t PUBLIC_LINE_BYTES = 2 + KEY_ID_BYTES + CMinisignPublicKey::KEY_BYTES;
constexpr size_t DIGEST_BYTES = 64;

using Digest = std::array<unsigned char, DIGEST_BYTES>;

// An open file descriptor, closed with its object.
class CFd
{
public:
    explicit CFd(const wxString& path)
        : m_nFd(::open(CFileReplacement::NativePath(path).c_str(), O_RDONLY | O_CLOEXEC))
    {
    }
    ~CFd()
    {
        if (m_nFd >= 0)
            ::close(m_nFd);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    bool IsRegularFile() const
    {
        struct stat info;
        return m_nFd >= 0 && ::fstat(m_nFd, &info) == 0 && S_ISREG(info.st_mode);
    }
    // Calls take(block, size) for every block until the end: true, or
    // false on a read error.
    template <typename Take> bool ReadBlocks(Take take) const
    {
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[FILE_BLOCK_SIZE]);
        for (;;)
        {
            const ssize_t got = ::read(m_nFd, buffer.get(), FILE_BLOCK_SIZE);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return got == 0;
            if (!take(buffer.get(), static_cast<size_t>(got)))
                return false;
        }
    }

private:
    int m_nFd;
};

// The whole regular file at path when it holds at most maxBytes; false
// when it cannot be read or holds more (tooLarge then says which).
bool ReadWhole(const wxString& path, size_t maxBytes, std::string& text, bool& tooLarge)
{
    tooLarge = false;
    text.clear();
    CFd file(path);
    if (!file.IsRegularFile())
        return false;
    const bool read = file.ReadBlocks(
        [&](const unsigned char* block, size_t size)
        {
            if (text.size() + size > maxBytes)
            {
                tooLarge = true;
                return false;
            }
            text.append(reinterpret_cast<const char*>(block), size);
            return true;
        });
    return read && !tooLarge;
}

} // namespace

// --- text pieces ---------------------------------------------------------

bool CMinisignText::SodiumReady()
{
    return sodium_init() >= 0;
}

bool CMinisignText::StartsWith(const std::string& text, const char* prefix, std::string* rest)
{
    const size_t length = std::strlen(prefix);
    if (text.compare(0, length, prefix) != 0)
        return false;
    if (rest)
        *rest = text.substr(length);
    return true;
}

std::string CMinisignText::Trim(const std::string& text)
{
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string> CMinisignText::Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool CMinisignText::IsBlank(const std::vector<std::string>& lines, size_t from)
{
    for (size_t i = from; i < lines.size(); ++i)
        if (!CMinisignText::Trim(lines[i]).empty())
            return false;
    return true;
}

std::string CMinisignText::ToBase64(const unsigned char* bytes, size_t size)
{
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

bool CMinisignText::FromBase64(const std::string& text, unsigned char* bytes, size_t size)
{
    size_t decoded = 0;
    return !text.empty() &&
           sodium_base642bin(bytes, size, text.data(), text.size(), nullptr, &decoded, nullptr,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           decoded == size;
}

void CMinisignText::StoreLittleEndian(unsigned char* out, unsigned long long value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

unsigned long long CMinisignText::LoadLittleEndian(const unsigned char* in)
{
    unsigned long long value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

std::array<unsigned char, 64> CMinisignText::Blake2b512(const std::string& message)
{
    Digest digest;
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    return digest;
}

std::string MinisignKeyIdText(const MinisignKeyId& id)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = id.size(); i-- > 0;)
    {
        text += HEX[id[i] >> 4];
        text += HEX[id[i] & 15];
    }
    return text;
}

// --- public keys ---------------------------------------------------------

bool CMinisignPublicKey::Parse(const std::string& given, CMinisignPublicKey& key,
                               std::string& error)
{
    if (!CMinisignText::SodiumReady())
    {
        error = "libsodium cannot start";
        return false;
    }
    std::string line = CMinisignText::Trim(given);
    if (line.find('\n') != std::string::npos)
    {
        const std::vector<std::string> lines = CMinisignText::Lines(line);
        if (!CMinisignText::StartsWith(lines[0], CMinisignText::UNTRUSTED_PREFIX) ||
            lines.size() < 2 || !CMinisignText::IsBlank(lines, 2))
        {
            error = "a public key file is an untrusted comment line followed by the key line";
            return false;
        }
        line = CMinisignText::Trim(lines[1]);
    }
    unsigned char bytes[PUBLIC_LINE_BYTES];
    if (!CMinisignText::FromBase64(line, bytes, sizeof bytes))
    {
        error = "not a minisign public key (base64 of 42 bytes, \"RW...\"): " + line.substr(0, 80);
        return false;
    }
    if (std::memcmp(bytes, CMinisignText::ALGORITHM_ED25519, 2) != 0)
    {
        error = "not an Ed25519 minisign public key: " + line;
        return false;
    }
    std::memcpy(key.m_keyId.data(), bytes + 2, KEY_ID_BYTES);
    std::memcpy(key.m_key.data(), bytes + 2 + KEY_ID_BYTES, KEY_BYTES);
    return true;
}

std::string CMinisignPublicKey::ToBase64() const
{
    unsigned char bytes[PUBLIC_LINE_BYTES];
    std::memcpy(bytes, CMinisignText::ALGORITHM_ED25519, 2);
    std::memcpy(bytes + 2, m_keyId.data(), KEY_ID_BYTES);
    std::memcpy(bytes + 2 + KEY_ID_BYTES, m_key.data(), KEY_BYTES);
    return CMinisignText::ToBase64(bytes, sizeof bytes);
}

std::string CMinisignPublicKey::ToFileText() const
{
    return std::string(CMinisignText::UNTRUSTED_PREFIX) + "minisign public key " + GetKeyIdText() +
           "\n" + ToBase64() + "\n";
}

bool CMinisignKeySet::Parse(const std::string& list, CMinisignKeySet& keys, std::string& error)
{
    keys.m_keys.clear();
    error.clear();
    size_t start = 0;
    while (start <= list.size())
    {
        size_t end = list.find(';', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string entry = CMinisignText::Trim(list.substr(start, end - start));
        start = end + 1;
        if (entry.empty())
            continue;
        CMinisignPublicKey key;
        if (!CMinisignPublicKey::Parse(entry, key, error) || !keys.Add(key))
        {
            if (error.empty())
                error = "two public keys share the key id " + key.GetKeyIdText();
            keys.m_keys.clear();
            return false;
        }
    }
    return true;
}

bool CMinisignKeySet::Add(const CMinisignPublicKey& key)
{
    if (Find(key.GetKeyId()))
        return false;
    m_keys.push_back(key);
    return true;
}

const CMinisignPublicKey* CMinisignKeySet::Find(const MinisignKeyId& id) const
{
    for (const CMinisignPublicKey& key : m_keys)
        if (key.GetKeyId() == id)
            return &key;
    return nullptr;
}

// --- trusted comments ----------------------------------------------------

CTrustedComment::CTrustedComment(const std::string& text) : m_strText(text)
{
    if (text.empty())
        return;
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find('\t', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string field = text.substr(start, end - start);
        start = end + 1;
        const size_t colon = field.find(':');
        if (colon == std::string::npos)
            m_fields.emplace_back(std::string(), field);
        else
            m_fields.emplace_back(field.substr(0, colon), field.substr(colon + 1));
    }
}

int CTrustedComment::Count(const std::string& key) const
{
    int count = 0;
    for (const auto& field : m_fields)
        if (!field.first.empty() && field.first == key)
            ++count;
    return count;
}

bool CTrustedComment::Get(const std::string& key, std::string& value) const
{
    if (key.empty() || Count(key) != 1)
        return false;
    for (const auto& field : m_fields)
        if (field.first == key)
            value = field.second;
    return true;
}

bool CTrustedComment::GetNumber(const std::string& key, long long& value) const
{
    std::string text;
    if (!Get(key, text) || text.empty() || text.size() > 18)
        return false;
    long long number = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + (c - '0');
    }
    value = number;
    return true;
}

std::string CTrustedComment::CheckBindings(const std::string& version, long long now) const
{
    std::string signedVersion;
    if (Count(FIELD_VERSION) > 1)
        return "the trusted comment names more than one version";
    if (Get(FIELD_VERSION, signedVersion) && signedVersion != version)
        return "the signature is for version \"" + signedVersion + "\", the manifest says \"" +
               version + "\"";
    const int expiries = Count(FIELD_EXPIRES);
    long long expires = 0;
    if (expiries > 1)
        return "the trusted comment names more than one expiry";
    if (expiries == 1 && !GetNumber(FIELD_EXPIRES, expires))
        return "the trusted comment's expiry is not a time";
    if (expiries == 1 && now != NO_EXPIRY_CHECK && expires < now)
        return "the signature expired " + std::to_string(now - expires) +
               " seconds ago (expires:" + std::to_string(expires) + ")";
    return std::string();
}

std::string CTrustedComment::CheckChannel(const std::string& channel) const
{
    const int count = Count(FIELD_CHANNEL);
    std::string signedChannel;
    if (count > 1)
        return "the trusted comment names more than one channel";
    Get(FIELD_CHANNEL, signedChannel);
    if (channel.empty() && count == 1)
        return "the signature is for the channel \"" + signedChannel +
               "\", the manifest is the default channel's";
    if (!channel.empty() && count == 0)
        return "the manifest is for the channel \"" + channel +
               "\", its signature names no channel";
    if (signedChannel != channel)
        return "the signature is for the channel \"" + signedChannel +
               "\", the manifest is for \"" + channel + "\"";
    return std::string();
}

std::string CTrustedComment::Make(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string text;
    for (const auto& field : fields)
        text += (text.empty() ? "" : "\t") + field.first + ":" + field.second;
    return text;
}

// --- signature files -----------------------------------------------------

EMinisignStatus CMinisignSignature::Parse(const std::string& text, CMinisignSignature& signature)
{
    if (text.size() > MAX_FILE_BYTES)
        return MINISIGN_TOO_LARGE;
    if (!CMinisignText::SodiumReady())
        return MINISIGN_SIGNATURE_UNREADABLE;
    const std::vector<std::string> lines = CMinisignText::Lines(text);
    if (lines.empty() || !CMinisignText::StartsWith(lines[0], CMinisignText::UNTRUSTED_PREFIX,
                                                    &signature.m_strUntrustedComment))
        return MINISIGN_NO_UNTRUSTED_COMMENT;
    if (lines.size() < 2)
        return MINISIGN_TRUNCATED;
    unsigned char bytes[SIG_LINE_BYTES];
    if (!CMinisignText::FromBase64(lines[1], bytes, sizeof bytes))
        return MINISIGN_BAD_SIGNATURE_LINE;
    if (std::memcmp(bytes, ALGORITHM_ED25519_PREHASHED, 2) == 0)
        signature.m_eAlgorithm = ALGORITHM_PREHASHED;
    else if (std::memcmp(bytes, CMinisignText::ALGORITHM_ED25519, 2) == 0)
        signature.m_eAlgorithm = ALGORITHM_LEGACY;
    else
        return MINISIGN_UNKNOWN_ALGORITHM;
    std::memcpy(signature.m_keyId.data(), bytes + 2, KEY_ID_BYTES);
    std::memcpy(signature.m_signature.data(), bytes + 2 + KEY_ID_BYTES, SIGNATURE_BYTES);
    if (lines.size() < 3)
        return MINISIGN_TRUNCATED;
    if (!CMinisignText::StartsWith(lines[2], TRUSTED_PREFIX, &signature.m_strTrustedComment))
        return MINISIGN_NO_TRUSTED_COMMENT;
    if (lines.size() < 4)
        return MINISIGN_TRUNCATED;
    if (!CMinisignText::FromBase64(lines[3], signature.m_globalSignature.data(), SIGNATURE_BYTES))
        return MINISIGN_BAD_GLOBAL_SIGNATURE_LINE;
    if (!CMinisignText::IsBlank(lines, 4))
        return MINISIGN_TRAILING_TEXT;
    return MINISIGN_VALID;
}

std::string CMinisignSignature::ToFileText() const
{
    unsigned char bytes[SIG_LINE_BYTES];
    std::memcpy(bytes,
                m_eAlgorithm == ALGORITHM_PREHASHED ? ALGORITHM_ED25519_PREHASHED
                                                    : CMinisignText::ALGORITHM_ED25519,
                2);
    std::memcpy(bytes + 2, m_keyId.data(), KEY_ID_BYTES);
    std::memcpy(bytes + 2 + KEY_ID_BYTES, m_signature.data(), SIGNATURE_BYTES);
    return std::string(CMinisignText::UNTRUSTED_PREFIX) + m_strUntrustedComment + "\n" +
           CMinisignText::ToBase64(bytes, sizeof bytes) + "\n" + TRUSTED_PREFIX +
           m_strTrustedComment + "\n" +
           CMinisignText::ToBase64(m_globalSignature.data(), m_globalSignature.size()) + "\n";
}

// --- verification --------------------------------------------------------

const char* CMinisign::StatusText(EMinisignStatus status)
{
    static const char* const TEXTS[MINISIGN_STATUS_COUNT] = {
        "valid signature",
        "no public key to verify with",
        "the signature file cannot be read",
        "the signed file cannot be read",
        "the signature file is too large to be a minisign signature",
        "not a minisign signature: the first line is not an untrusted comment",
        "truncated signature file: fewer than four lines",
        "malformed signature line: not base64 of an algorithm, a key id and a signature",
        "unknown signature algorithm: neither \"ED\" nor \"Ed\"",
        "malformed signature file: the third line is not a trusted comment",
        "malformed signature file: the fourth line is not base64 of a signature",
        "malformed signature file: text after the fourth line",
        "signed by an unknown key",
        "bad signature: the signed bytes differ from what was signed",
        "bad trusted comment signature: the trusted comment was altered",
    };
    return status >= 0 && status < MINISIGN_STATUS_COUNT ? TEXTS[status] : "unknown status";
}

std::string CMinisignVerdict::Describe() const
{
    std::string text = CMinisign::StatusText(m_eStatus);
    if (m_eStatus == MINISIGN_UNKNOWN_KEY && !m_strKeyId.empty())
        text += " (key id " + m_strKeyId + ")";
    return text;
}

CMinisignVerdict CMinisign::Check(const CMinisignKeySet& keys, const CMinisignSignature& signature,
                                  const unsigned char* signedBytes, size_t size)
{
    CMinisignVerdict verdict;
    verdict.m_strKeyId = signature.GetKeyIdText();
    const CMinisignPublicKey* key = keys.Find(signature.GetKeyId());
    if (!key)
    {
        verdict.m_eStatus = keys.IsEmpty() ? MINISIGN_NO_KEYS : MINISIGN_UNKNOWN_KEY;
        return verdict;
    }
    if (crypto_sign_verify_detached(signature.m_signature.data(), signedBytes, size,
                                    key->GetKey().data()) != 0)
    {
        verdict.m_eStatus = MINISIGN_BAD_SIGNATURE;
        return verdict;
    }
    std::string global(reinterpret_cast<const char*>(signature.m_signature.data()),
                       signature.m_signature.size());
    global += signature.m_strTrustedComment;
    if (crypto_sign_verify_detached(signature.m_globalSignature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key->GetKey().data()) != 0)
    {
        verdict.m_eStatus = MINISIGN_BAD_TRUSTED_COMMENT;
        return verdict;
    }
    verdict.m_eStatus = MINISIGN_VALID;
    verdict.m_eAlgorithm = signature.GetAlgorithm();
    verdict.m_trustedComment = CTrustedComment(signature.m_strTrustedComment);
    return verdict;
}

CMinisignVerdict CMinisign::Verify(const CMinisignKeySet& keys, const std::string& signatureText,
                                   const std::string& message)
{
    CMinisignSignature signature;
    CMinisignVerdict verdict;
    verdict.m_eStatus = CMinisignSignature::Parse(signatureText, signature);
    if (!verdict.IsValid())
        return verdict;
    if (signature.GetAlgorithm() == CMinisignSignature::ALGORITHM_LEGACY)
        return Check(keys, signature, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size());
    const Digest digest = CMinisignText::Blake2b512(message);
    return Check(keys, signature, digest.data(), digest.size());
}

CMinisignVerdict CMinisign::VerifyFile(const CMinisignKeySet& keys, const wxString& signaturePath,
                                       const wxString& messagePath)
{
    CMinisignVerdict verdict;
    std::string text;
    bool tooLarge = false;
    if (!ReadWhole(signaturePath, CMinisignSignature::MAX_FILE_BYTES, text, tooLarge))
    {
        verdict.m_eStatus = tooLarge ? MINISIGN_TOO_LARGE : MINISIGN_SIGNATURE_UNREADABLE;
        return verdict;
    }
    CMinisignSignature signature;
    verdict.m_eStatus = CMinisignSignature::Parse(text, signature);
    if (!verdict.IsValid())
        return verdict;
    // Nothing of the signed file is read for a signature no key can check.
    if (!keys.Find(signature.GetKeyId()))
        return Check(keys, signature, nullptr, 0);
    if (signature.GetAlgorithm() == CMinisignSignature::ALGORITHM_PREHASHED)
    {
        Digest digest;
        if (!Blake2b512OfFile(messagePath, digest))
        {
            verdict.m_strKeyId = signature.GetKeyIdText();
            verdict.m_eStatus = MINISIGN_MESSAGE_UNREADABLE;
            return verdict;
        }
        return Check(keys, signature, digest.data(), digest.size());
    }
    std::string message;
    if (!ReadWhole(messagePath, static_cast<size_t>(MAX_LEGACY_MESSAGE_BYTES), message, tooLarge))
    {
        verdict.m_strKeyId = signature.GetKeyIdText();
        verdict.m_eStatus = MINISIGN_MESSAGE_UNREADABLE;
        return verdict;
    }
    return Check(keys, signature, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
}

bool CMinisign::Blake2b512OfFile(const wxString& path, std::array<unsigned char, 64>& digest)
{
    CFd file(path);
    if (!CMinisignText::SodiumReady() || !file.IsRegularFile())
        return false;
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    const bool read = file.ReadBlocks(
        [&](const unsigned char* block, size_t size)
        {
            crypto_generichash_update(&state, block, size);
            return true;
        });
    crypto_generichash_final(&state, digest.data(), digest.size());
    return read;
}

} // namespace tarnfold
