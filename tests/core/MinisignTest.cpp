// Minisign signatures: every reason a signature is refused, key rotation,
// public and secret key files, trusted-comment fields, and signatures that
// the minisign tool itself made (committed fixtures).
#include "TestSupport.h"

#include "tarnfold/core/BuildConfig.h"
#include "tarnfold/core/Minisign.h"
#include "tarnfold/core/UpdateKeys.h"
#include "tarnfold/publish/MinisignSecretKey.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

namespace tarnfold
{

using tarnfold_test::ReadFile;
using tarnfold_test::WriteFile;

namespace
{
// The signed message for most tests; it ends in a newline, so appending one more character (as
// VerifyFile does with "\n") changes the signed bytes and must give MINISIGN_BAD_SIGNATURE.
const std::string MESSAGE = "<update-info><general><version>2.1.0.0</version></general>"
                            "</update-info>\n";
// A trusted comment of tab-separated key:value fields, the form CTrustedComment reads, so the
// version field here can be looked up after verification.
const std::string COMMENT = "timestamp:1700000000\tfile:updatefile.xml\tversion:2.1.0.0";

// Builds a path into the committed fixture folder of the source tree; it does not check that the
// file exists, so a missing fixture fails later, in ReadFile or the parse.
std::string Fixture(const std::string& name)
{
    return tarnfold_test::SourceDir() + "/tests/core/fixtures/minisign/" + name;
}

// Line n (0-based) of a text, and the text with that line replaced.
std::vector<std::string> SplitLines(const std::string& text)
{
    // Splits on '\n' only, so a '\r' stays at the end of its line; for example "x\r\ny\n" gives
    // {"x\r", "y"}, and empty text gives no lines.
    std::vector<std::string> lines;
    size_t start = 0;
    // Each found newline ends one line, and start moves just past it; a final newline therefore
    // adds no empty element.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    // Keeps a last line that has no newline after it.
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}
// Joins at most count lines, each followed by "\n", so a non-empty result always ends in a
// newline; a small count cuts a signature file down to its first lines.
std::string JoinLines(const std::vector<std::string>& lines, size_t count = std::string::npos)
{
    std::string text;
    for (size_t i = 0; i < lines.size() && i < count; ++i)
        text += lines[i] + "\n";
    return text;
}
// Rebuilds the whole text through SplitLines and JoinLines, so the result is newline-terminated
// even if the input was not.
std::string ReplaceLine(const std::string& text, size_t n, const std::string& line)
{
    std::vector<std::string> lines = SplitLines(text);
    // at() throws on a line number past the end instead of writing out of range.
    lines.at(n) = line;
    return JoinLines(lines);
}

// Decodes a base64 line, lets change alter the bytes, encodes it again.
std::string AlterBase64(const std::string& line,
                        const std::function<void(std::vector<unsigned char>&)>& change)
{
    // Base64 decodes to at most three bytes per four characters, so a buffer as long as the line
    // always has room.
    std::vector<unsigned char> bytes(line.size());
    size_t length = 0;
    // Standard padded alphabet with no characters ignored; EXPECT rather than ASSERT, so a bad
    // line records a failure and the helper still returns text.
    EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr,
                                &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    // Trims the buffer to the decoded length before the change callback sees it, so indices count
    // from the first decoded byte.
    bytes.resize(length);
    change(bytes);
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(strlen(text.c_str()));
    return text;
}

std::string AlterLine(const std::string& text, size_t n,
                      const std::function<void(std::vector<unsigned char>&)>& change)
{
    return ReplaceLine(text, n, AlterBase64(SplitLines(text).at(n), change));
}

// Three key pairs; the set holds the first two.
class MinisignTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite, so the three keys and the trusted set are shared by every
    // test of the fixture; key 2 is never trusted and serves as the unknown signer.
    static void SetUpTestSuite()
    {
        // Keys are generated fresh each run, so no expected value may depend on key bytes or ids;
        // the committed fixtures carry their own key.
        for (auto& key : s_keys)
            ASSERT_TRUE(key.Generate());
        // Resets the set before adding, so the set always holds exactly keys 0 and 1.
        s_trusted = CMinisignKeySet();
        ASSERT_TRUE(s_trusted.Add(s_keys[0].GetPublicKey()));
        ASSERT_TRUE(s_trusted.Add(s_keys[1].GetPublicKey()));
    }

    // key is an index into s_keys (0 to 2); returns the full four-line signature file text.
    static std::string Sign(int key, const std::string& message,
                            const std::string& comment = COMMENT)
    {
        CMinisignSignature signature;
        // On a failed sign the test is marked failed but the default signature's text is still
        // returned.
        EXPECT_TRUE(s_keys[key].Sign(message, comment, signature));
        return signature.ToFileText();
    }

    static CMinisignSecretKey s_keys[3];
    static CMinisignKeySet s_trusted;
    // A temporary folder per test, used by the file-based tests.
    tarnfold_test::TempDir m_dir;
};
CMinisignSecretKey MinisignTest::s_keys[3];
CMinisignKeySet MinisignTest::s_trusted;
} // namespace

// Each malformed or mismatched signature maps to exactly one status, and every status has a
// distinct log text.
TEST_F(MinisignTest, EachRefusalHasItsOwnReason)
{
    // Two signatures by the same key whose parts are spliced together below; other is valid, but
    // for MESSAGE plus a space.
    const std::string good = Sign(0, MESSAGE);
    const std::string other = Sign(0, MESSAGE + " ");
    struct Case
    {
        const char* label;
        std::string signature;
        std::string message;
        EMinisignStatus status;
    };
    // Flipping the low bit of byte 10 keeps the length and changes one character, so only the
    // signature check can notice.
    std::string changed = MESSAGE;
    changed[10] ^= 1;
    // The table goes from accepted forms, through wrong messages, keys and algorithm bytes, to a
    // damaged trusted comment and malformed file layout, each expecting its own status.
    const Case cases[] = {
        {"valid", good, MESSAGE, MINISIGN_VALID},
        {"valid with CR LF line ends", ReplaceLine(good, 1, SplitLines(good)[1] + "\r"), MESSAGE,
         MINISIGN_VALID},
        {"valid with blank lines after", good + "\n\n", MESSAGE, MINISIGN_VALID},
        {"one byte of the message changed", good, changed, MINISIGN_BAD_SIGNATURE},
        {"one byte more", good, MESSAGE + "x", MINISIGN_BAD_SIGNATURE},
        {"the signature of another message", other, MESSAGE, MINISIGN_BAD_SIGNATURE},
        {"signed by a key not in the set", Sign(2, MESSAGE), MESSAGE, MINISIGN_UNKNOWN_KEY},
        {"another trusted key's id on it",
         AlterLine(good, 1,
                   [](std::vector<unsigned char>& b)
                   {
                       // Writing key 1's id over the signature's key id, which starts at byte 2
                       // after the two algorithm bytes, makes lookup find a trusted key; the
                       // Ed25519 check against that key then fails, so the status is
                       // BAD_SIGNATURE, not UNKNOWN_KEY.
                       const MinisignKeyId id = s_keys[1].GetPublicKey().GetKeyId();
                       std::copy(id.begin(), id.end(), b.begin() + 2);
                   }),
         MESSAGE, MINISIGN_BAD_SIGNATURE},
        {"prehashed signature relabelled legacy",
         AlterLine(good, 1, [](std::vector<unsigned char>& b) { b[1] = 'd'; }), MESSAGE,
         MINISIGN_BAD_SIGNATURE},
        {"unknown algorithm", AlterLine(good, 1, [](std::vector<unsigned char>& b) { b[1] = 'X'; }),
         MESSAGE, MINISIGN_UNKNOWN_ALGORITHM},
        {"signature bit flipped",
         AlterLine(good, 1, [](std::vector<unsigned char>& b) { b[40] ^= 4; }), MESSAGE,
         MINISIGN_BAD_SIGNATURE},
        {"trusted comment altered",
         ReplaceLine(good, 2, "trusted comment: " + COMMENT + "\texpires:9999999999"), MESSAGE,
         MINISIGN_BAD_TRUSTED_COMMENT},
        {"trusted comment of another signature",
         ReplaceLine(ReplaceLine(good, 2, SplitLines(other)[2]), 3, SplitLines(other)[3]), MESSAGE,
         MINISIGN_BAD_TRUSTED_COMMENT},
        {"global signature bit flipped",
         AlterLine(good, 3, [](std::vector<unsigned char>& b) { b[5] ^= 1; }), MESSAGE,
         MINISIGN_BAD_TRUSTED_COMMENT},
        {"garbage", "this is not a signature\n", MESSAGE, MINISIGN_NO_UNTRUSTED_COMMENT},
        {"empty file", "", MESSAGE, MINISIGN_NO_UNTRUSTED_COMMENT},
        {"an HTML error page", "<html><body>404 Not Found</body></html>\n", MESSAGE,
         MINISIGN_NO_UNTRUSTED_COMMENT},
        {"one line only", JoinLines(SplitLines(good), 1), MESSAGE, MINISIGN_TRUNCATED},
        {"two lines only", JoinLines(SplitLines(good), 2), MESSAGE, MINISIGN_TRUNCATED},
        {"three lines only", JoinLines(SplitLines(good), 3), MESSAGE, MINISIGN_TRUNCATED},
        {"signature line cut short", ReplaceLine(good, 1, SplitLines(good)[1].substr(0, 60)),
         MESSAGE, MINISIGN_BAD_SIGNATURE_LINE},
        {"signature line not base64", ReplaceLine(good, 1, std::string(100, '*')), MESSAGE,
         MINISIGN_BAD_SIGNATURE_LINE},
        {"a public key as signature line",
         ReplaceLine(good, 1, s_keys[0].GetPublicKey().ToBase64()), MESSAGE,
         MINISIGN_BAD_SIGNATURE_LINE},
        {"global signature line cut short", ReplaceLine(good, 3, SplitLines(good)[3].substr(0, 40)),
         MESSAGE, MINISIGN_BAD_GLOBAL_SIGNATURE_LINE},
        {"no trusted comment prefix", ReplaceLine(good, 2, COMMENT), MESSAGE,
         MINISIGN_NO_TRUSTED_COMMENT},
        {"text after the fourth line", good + "extra\n", MESSAGE, MINISIGN_TRAILING_TEXT},
        {"too large", good + std::string(CMinisignSignature::MAX_FILE_BYTES, '\n'), MESSAGE,
         MINISIGN_TOO_LARGE},
    };
    std::set<std::string> texts;
    for (const Case& c : cases)
    {
        // Labels any failure in this iteration with the case name.
        SCOPED_TRACE(c.label);
        const CMinisignVerdict verdict = CMinisign::Verify(s_trusted, c.signature, c.message);
        // Printing Describe on a mismatch shows the text the log would carry.
        EXPECT_EQ(verdict.m_eStatus, c.status) << verdict.Describe();
        // IsValid must be true for MINISIGN_VALID and false for every refusal.
        EXPECT_EQ(verdict.IsValid(), c.status == MINISIGN_VALID);
        texts.insert(verdict.Describe());
    }
    // An empty key set refuses even a good signature, with a status of its own rather than
    // UNKNOWN_KEY.
    EXPECT_EQ(CMinisign::Verify(CMinisignKeySet(), good, MESSAGE).m_eStatus, MINISIGN_NO_KEYS);

    // Every reason reads differently in the log.
    std::set<std::string> all;
    // Assumes the statuses run contiguously from 0 to MINISIGN_STATUS_COUNT - 1.
    for (int status = 0; status < MINISIGN_STATUS_COUNT; ++status)
    {
        const std::string text = CMinisign::StatusText(static_cast<EMinisignStatus>(status));
        EXPECT_FALSE(text.empty());
        all.insert(text);
    }
    // The set reaches the count only if no two statuses share a text.
    EXPECT_EQ(all.size(), static_cast<size_t>(MINISIGN_STATUS_COUNT));
}

TEST_F(MinisignTest, UnknownKeyIsNamedByItsId)
{
    // Even when refused, the verdict carries the signer's key id text, taken from the signature.
    const CMinisignVerdict verdict = CMinisign::Verify(s_trusted, Sign(2, MESSAGE), MESSAGE);
    const std::string id = s_keys[2].GetPublicKey().GetKeyIdText();
    EXPECT_EQ(verdict.m_strKeyId, id);
    // Describe embeds the id in a fixed sentence, so a log names the key that would have to be
    // trusted.
    EXPECT_EQ(verdict.Describe(), "signed by an unknown key (key id " + id + ")");
}

// Two trusted keys let either sign during a rotation; dropping the old key from the set then
// refuses its signatures.
TEST_F(MinisignTest, KeyRotationEitherKeyVerifies)
{
    for (int key : {0, 1})
    {
        const CMinisignVerdict verdict = CMinisign::Verify(s_trusted, Sign(key, MESSAGE), MESSAGE);
        ASSERT_TRUE(verdict.IsValid()) << verdict.Describe();
        EXPECT_EQ(verdict.m_strKeyId, s_keys[key].GetPublicKey().GetKeyIdText());
        // The verdict exposes the trusted comment exactly as signed.
        EXPECT_EQ(verdict.m_trustedComment.GetText(), COMMENT);
        EXPECT_EQ(verdict.m_eAlgorithm, CMinisignSignature::ALGORITHM_PREHASHED);
    }
    // The old key retired: its signatures no longer count.
    CMinisignKeySet newOnly;
    ASSERT_TRUE(newOnly.Add(s_keys[1].GetPublicKey()));
    // Key 0 is unknown to a set holding only key 1, even though its signature is otherwise intact.
    EXPECT_EQ(CMinisign::Verify(newOnly, Sign(0, MESSAGE), MESSAGE).m_eStatus,
              MINISIGN_UNKNOWN_KEY);
    EXPECT_TRUE(CMinisign::Verify(newOnly, Sign(1, MESSAGE), MESSAGE).IsValid());
}

TEST_F(MinisignTest, SignaturesMadeByTheMinisignTool)
{
    CMinisignKeySet keys;
    std::string error;
    // The key set parser takes the tool's whole public key file, comment line included.
    ASSERT_TRUE(CMinisignKeySet::Parse(ReadFile(Fixture("minisign.pub")), keys, error)) << error;
    // VerifyFile takes the signature path first, then the message path.
    const wxString message = wxString::FromUTF8(Fixture("updatefile.xml"));

    // The fixtures hold one prehashed and one legacy signature of the same file.
    const CMinisignVerdict prehashed = CMinisign::VerifyFile(keys, message + ".minisig", message);
    ASSERT_TRUE(prehashed.IsValid()) << prehashed.Describe();
    EXPECT_EQ(prehashed.m_eAlgorithm, CMinisignSignature::ALGORITHM_PREHASHED);
    std::string version;
    long long expires = 0;
    // The prehashed fixture's trusted comment carries version and expires fields, read through the
    // FIELD_* names.
    EXPECT_TRUE(prehashed.m_trustedComment.Get(CTrustedComment::FIELD_VERSION, version));
    EXPECT_EQ(version, "2.1.0.0");
    EXPECT_TRUE(prehashed.m_trustedComment.GetNumber(CTrustedComment::FIELD_EXPIRES, expires));
    EXPECT_EQ(expires, 1702592000);

    const CMinisignVerdict legacy =
        CMinisign::VerifyFile(keys, message + ".legacy.minisig", message);
    ASSERT_TRUE(legacy.IsValid()) << legacy.Describe();
    EXPECT_EQ(legacy.m_eAlgorithm, CMinisignSignature::ALGORITHM_LEGACY);
    // The legacy fixture's comment has no version field, and Get reports that as false.
    EXPECT_FALSE(legacy.m_trustedComment.Get(CTrustedComment::FIELD_VERSION, version));

    // The same bytes from memory, and one byte changed.
    std::string bytes = ReadFile(Fixture("updatefile.xml"));
    // The in-memory Verify must agree with VerifyFile on the same bytes, for both algorithms.
    for (const char* name : {"updatefile.xml.minisig", "updatefile.xml.legacy.minisig"})
    {
        const std::string signature = ReadFile(Fixture(name));
        EXPECT_TRUE(CMinisign::Verify(keys, signature, bytes).IsValid()) << name;
        std::string changed = bytes;
        // XOR 0x20 flips bit 5 of byte 20, a one-bit change of the message.
        changed[20] ^= 0x20;
        EXPECT_EQ(CMinisign::Verify(keys, signature, changed).m_eStatus, MINISIGN_BAD_SIGNATURE)
            << name;
    }
}

TEST_F(MinisignTest, VerifyFileReadsBothFiles)
{
    // The signature is written beside the message with the ".minisig" suffix.
    const std::string message = m_dir / "updatefile.xml";
    const std::string signature = message + ".minisig";
    WriteFile(message, MESSAGE);
    WriteFile(signature, Sign(1, MESSAGE));
    const wxString m = wxString::FromUTF8(message), s = wxString::FromUTF8(signature);
    EXPECT_TRUE(CMinisign::VerifyFile(s_trusted, s, m).IsValid());
    // A missing signature file and a folder in its place are both unreadable, distinct from a
    // missing message.
    EXPECT_EQ(CMinisign::VerifyFile(s_trusted, s + ".none", m).m_eStatus,
              MINISIGN_SIGNATURE_UNREADABLE);
    EXPECT_EQ(CMinisign::VerifyFile(s_trusted, wxString::FromUTF8(m_dir.path()), m).m_eStatus,
              MINISIGN_SIGNATURE_UNREADABLE)
        << "a folder";
    EXPECT_EQ(CMinisign::VerifyFile(s_trusted, s, m + ".none").m_eStatus,
              MINISIGN_MESSAGE_UNREADABLE);
    // One byte over MAX_FILE_BYTES is refused from the file as TOO_LARGE, before any parsing of
    // its content.
    WriteFile(signature + ".big", std::string(CMinisignSignature::MAX_FILE_BYTES + 1, 'x'));
    EXPECT_EQ(CMinisign::VerifyFile(s_trusted, s + ".big", m).m_eStatus, MINISIGN_TOO_LARGE);
    // Each call reads both files again, so rewriting the message after signing is caught.
    WriteFile(message, MESSAGE + "\n");
    EXPECT_EQ(CMinisign::VerifyFile(s_trusted, s, m).m_eStatus, MINISIGN_BAD_SIGNATURE);
}

// Signing from a file must give a signature that verifies against the same bytes held in memory.
TEST_F(MinisignTest, SignFileMatchesSignInMemory)
{
    const std::string path = m_dir / "big.bin";
    // 196625 bytes, three times 65536 plus 17, so the length is not a multiple of 64 KiB.
    std::string bytes(3 * 65536 + 17, '\0');
    // i * 7 mod 256 covers all 256 byte values in every 256 bytes, because 7 is odd, so NUL and
    // high bytes occur.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    WriteFile(path, bytes);
    CMinisignSignature signature;
    ASSERT_TRUE(s_keys[0].SignFile(wxString::FromUTF8(path), "file:big.bin", signature));
    EXPECT_TRUE(CMinisign::Verify(s_trusted, signature.ToFileText(), bytes).IsValid());
    // Signing refuses a comment that would not stay one line.
    EXPECT_FALSE(s_keys[0].Sign(MESSAGE, "a\nb", signature));
    // A comment with '\n' or '\r' is refused, because either would break the one-line trusted
    // comment in the file.
    EXPECT_FALSE(s_keys[0].Sign(MESSAGE, "a\rb", signature));
    // One byte over MAX_TRUSTED_COMMENT_BYTES is refused.
    EXPECT_FALSE(s_keys[0].Sign(
        MESSAGE, std::string(CMinisignSecretKey::MAX_TRUSTED_COMMENT_BYTES + 1, 'c'), signature));
    // A default-constructed secret key holds no key, so Sign fails.
    EXPECT_FALSE(CMinisignSecretKey().Sign(MESSAGE, "x", signature)) << "no key loaded";
}

// Fields are tab-separated; the key runs to the first ':' and the value is the rest, untrimmed and
// possibly holding more colons.
TEST(MinisignTrustedComment, Fields)
{
    struct Case
    {
        const char* label;
        std::string text;
        std::string key;
        bool found;
        std::string value;
        int count;
    };
    const std::string ours =
        "timestamp:1700000000\tfile:updatefile.xml\tversion:2.1.0.0\texpires:1702592000";
    // A repeated key makes Get refuse while Count still reports 2; a field without ':' has no key
    // at all.
    const Case cases[] = {
        {"ours: version", ours, "version", true, "2.1.0.0", 1},
        {"ours: file", ours, "file", true, "updatefile.xml", 1},
        {"minisign's default has no version", "timestamp:1797318506\tfile:m\thashed", "version",
         false, "", 0},
        {"a field without ':' has no key", "timestamp:1\thashed", "hashed", false, "", 0},
        {"the value runs to the end", "file:C:\\a:b\tx:1", "file", true, "C:\\a:b", 1},
        {"taken as it is", "version: 2.0 ", "version", true, " 2.0 ", 1},
        {"an empty value", "version:", "version", true, "", 1},
        {"keys are case-sensitive", "Version:2.0", "version", false, "", 0},
        {"a repeated key is trusted as neither", "version:1\tversion:2", "version", false, "", 2},
        {"empty comment", "", "version", false, "", 0},
        {"empty key asked", ":x", "", false, "", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const CTrustedComment comment(c.text);
        // The sentinel shows that Get leaves its output untouched when it returns false.
        std::string value = "unset";
        EXPECT_EQ(comment.Get(c.key, value), c.found);
        EXPECT_EQ(value, c.found ? c.value : "unset");
        // Count counts each occurrence, independent of whether Get accepts.
        EXPECT_EQ(comment.Count(c.key), c.count);
    }
    // GetFields lists every tab-separated field, including one without ':'.
    EXPECT_EQ(CTrustedComment("timestamp:1\thashed").GetFields().size(), 2u);
    EXPECT_TRUE(CTrustedComment("").GetFields().empty());
    // Make joins key:value pairs with tabs and keeps colons inside values as they are.
    EXPECT_EQ(CTrustedComment::Make({{"a", "1"}, {"b", "x:y"}}), "a:1\tb:x:y");
}

// GetNumber accepts only plain decimal digits, at most 18 of them, for a single occurrence of the
// key.
TEST(MinisignTrustedComment, Numbers)
{
    struct Case
    {
        std::string value;
        bool valid;
        long long number;
    };
    // 1000000000000000000 is 10^18 and would fit in a long long, so the refusal comes from the
    // digit count, not the range.
    const Case cases[] = {
        {"1702592000", true, 1702592000},
        {"0", true, 0},
        {"999999999999999999", true, 999999999999999999LL},
        {"1000000000000000000", false, 0}, // 19 digits
        {"-5", false, 0},
        {"+5", false, 0},
        {"12a", false, 0},
        {" 12", false, 0},
        {"", false, 0},
        {"1e9", false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        // The -7 sentinel shows that a refused value leaves the output unchanged.
        long long number = -7;
        EXPECT_EQ(CTrustedComment("expires:" + c.value).GetNumber("expires", number), c.valid);
        EXPECT_EQ(number, c.valid ? c.number : -7);
    }
    long long number = 0;
    // A repeated key is refused as a number too, as it is by Get.
    EXPECT_FALSE(CTrustedComment("expires:1\texpires:2").GetNumber("expires", number));
    // A missing key is refused.
    EXPECT_FALSE(CTrustedComment("timestamp:1").GetNumber("expires", number));
}

// A public key parses from its bare base64 line or from its two-line file, and nothing else.
TEST_F(MinisignTest, PublicKeyParsing)
{
    const CMinisignPublicKey key = s_keys[0].GetPublicKey();
    const std::string line = key.ToBase64();
    ASSERT_EQ(line.substr(0, 2), "RW");
    // 56 base64 characters are 42 bytes with no padding: two algorithm bytes, an 8-byte id and a
    // 32-byte key.
    ASSERT_EQ(line.size(), 56u);
    struct Case
    {
        const char* label;
        std::string text;
        bool valid;
    };
    // Surrounding blanks and CR LF are tolerated; a wrong length, a missing comment line, a third
    // line, another algorithm or a secret key file are refused.
    const Case cases[] = {
        {"the key line", line, true},
        {"the whole file", key.ToFileText(), true},
        {"blanks around", "  \n" + line + " \r\n", true},
        {"the file with CR LF", "untrusted comment: x\r\n" + line + "\r\n", true},
        {"cut short", line.substr(0, 55), false},
        {"one character more", line + "A", false},
        {"not base64", "RW" + std::string(54, '!'), false},
        {"garbage", "hello", false},
        {"empty", "", false},
        {"a file without its comment", "RWxx\n" + line + "\n", false},
        {"a file with a third line", key.ToFileText() + "more\n", false},
        {"a signature line", SplitLines(Sign(0, MESSAGE))[1], false},
        {"the algorithm is not Ed",
         AlterBase64(line, [](std::vector<unsigned char>& b) { b[1] = 'D'; }), false},
        {"a secret key file", s_keys[0].ToUnencryptedFileText(), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        CMinisignPublicKey parsed;
        std::string error;
        EXPECT_EQ(CMinisignPublicKey::Parse(c.text, parsed, error), c.valid) << error;
        // An error text is set exactly when parsing fails.
        EXPECT_EQ(error.empty(), c.valid);
        if (c.valid)
        {
            // A parsed key encodes back to the same line and id.
            EXPECT_EQ(parsed.ToBase64(), line);
            EXPECT_EQ(parsed.GetKeyIdText(), key.GetKeyIdText());
        }
    }
    // The id as minisign prints it (its public key file's comment).
    CMinisignPublicKey fromTool;
    std::string error;
    ASSERT_TRUE(CMinisignPublicKey::Parse(ReadFile(Fixture("minisign.pub")), fromTool, error));
    // Writing the parsed key back reproduces the tool's file byte for byte, comment line included.
    EXPECT_EQ(fromTool.ToFileText(), ReadFile(Fixture("minisign.pub")));
}

// Keys are separated by ';', with blanks and newlines trimmed and empty entries skipped; one bad
// or repeated key fails the whole list.
TEST_F(MinisignTest, KeySetParsing)
{
    const std::string a = s_keys[0].GetPublicKey().ToBase64();
    const std::string b = s_keys[1].GetPublicKey().ToBase64();
    struct Case
    {
        const char* label;
        std::string list;
        bool valid;
        size_t count;
    };
    // An empty list is valid and yields zero keys.
    const Case cases[] = {
        {"one", a, true, 1},
        {"two", a + ";" + b, true, 2},
        {"blanks and empty entries", " " + a + " ; ;\n" + b + " ;", true, 2},
        {"nothing", "", true, 0},
        {"the same key twice", a + ";" + a, false, 0},
        {"one bad key spoils the set", a + ";RWnot-a-key", false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        CMinisignKeySet keys;
        std::string error;
        EXPECT_EQ(CMinisignKeySet::Parse(c.list, keys, error), c.valid);
        EXPECT_EQ(error.empty(), c.valid) << error;
        // On failure the set is left empty, not partly filled.
        EXPECT_EQ(keys.GetCount(), c.count);
    }
}

// A key setting from the build decides whether update signatures are required and which keys check
// them.
TEST_F(MinisignTest, UpdateKeysFromTheBuildSetting)
{
    const std::string a = s_keys[0].GetPublicKey().ToBase64();
    const std::string b = s_keys[1].GetPublicKey().ToBase64();
    const CUpdateKeys none("");
    EXPECT_FALSE(none.IsRequired());
    EXPECT_TRUE(none.GetKeys().IsEmpty());
    EXPECT_FALSE(CUpdateKeys(" ; ").IsRequired());

    const CUpdateKeys two(a + ";" + b);
    EXPECT_TRUE(two.IsRequired());
    EXPECT_EQ(two.GetKeys().GetCount(), 2u);
    EXPECT_TRUE(two.GetError().empty());
    // Key 1 in the setting verifies a signature made by key 1.
    EXPECT_TRUE(CMinisign::Verify(two.GetKeys(), Sign(1, MESSAGE), MESSAGE).IsValid());

    // A setting that does not parse still requires signatures, and none passes.
    const CUpdateKeys broken(a + ";RWbroken");
    // A setting that does not parse still demands signatures, but its key set is empty.
    EXPECT_TRUE(broken.IsRequired());
    EXPECT_FALSE(broken.GetError().empty());
    // Even key 0, valid in the broken setting, is refused with NO_KEYS, so a bad setting accepts
    // nothing.
    EXPECT_EQ(CMinisign::Verify(broken.GetKeys(), Sign(0, MESSAGE), MESSAGE).m_eStatus,
              MINISIGN_NO_KEYS);

    // The compiled-in setting parses, and names keys exactly when required.
    const CUpdateKeys built(TARNFOLD_UPDATE_PUBLIC_KEYS);
    EXPECT_TRUE(built.GetError().empty()) << built.GetError();
    // Signatures are required exactly when the compiled-in setting names at least one key.
    EXPECT_EQ(built.IsRequired(), !built.GetKeys().IsEmpty());
}

TEST_F(MinisignTest, SecretKeyFiles)
{
    const CMinisignSecretKey& key = s_keys[0];
    // The unencrypted file text must be recognised as such by IsEncrypted.
    const std::string plain = key.ToUnencryptedFileText();
    EXPECT_FALSE(CMinisignSecretKey::IsEncrypted(plain));
    std::string encrypted;
    // Encryption with a password and the interactive key-derivation setting; it returns false on
    // failure.
    ASSERT_TRUE(
        key.ToEncryptedFileText("pass word", CMinisignSecretKey::KDF_INTERACTIVE, encrypted));
    EXPECT_TRUE(CMinisignSecretKey::IsEncrypted(encrypted));
    EXPECT_NE(SplitLines(encrypted)[1], SplitLines(plain)[1]);

    // minisign leaves the checksum of an unencrypted key zero.
    const std::string zeroChecksum =
        AlterLine(plain, 1,
                  [](std::vector<unsigned char>& b)
                  { std::fill(b.end() - 32, b.end(), static_cast<unsigned char>(0)); });
    // The zero-checksum case, built just above, zeroes the last 32 bytes of the decoded key line.
    struct Case
    {
        const char* label;
        std::string text;
        std::string password;
        bool valid;
    };
    // A password is ignored for an unencrypted key; one changed key byte is refused with or
    // without a checksum; byte 2 selects the key derivation.
    const Case cases[] = {
        {"unencrypted", plain, "", true},
        {"unencrypted, a password is ignored", plain, "whatever", true},
        {"unencrypted with a zero checksum", zeroChecksum, "", true},
        {"encrypted, right password", encrypted, "pass word", true},
        {"encrypted, wrong password", encrypted, "pass Word", false},
        {"encrypted, no password", encrypted, "", false},
        {"unencrypted, one key byte changed",
         AlterLine(plain, 1, [](std::vector<unsigned char>& b) { b[100] ^= 1; }), "", false},
        {"unencrypted, zero checksum and one key byte changed",
         AlterLine(zeroChecksum, 1, [](std::vector<unsigned char>& b) { b[100] ^= 1; }), "", false},
        {"unknown key derivation",
         AlterLine(plain, 1, [](std::vector<unsigned char>& b) { b[2] = 'X'; }), "", false},
        {"a public key file", key.GetPublicKey().ToFileText(), "", false},
        {"garbage", "nothing here", "", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        CMinisignSecretKey read;
        std::string error;
        // Parse loads into this instance, and IsLoaded must follow its result.
        EXPECT_EQ(read.Parse(c.text, c.password, error), c.valid) << error;
        EXPECT_EQ(read.IsLoaded(), c.valid);
        if (!c.valid)
            continue;
        // A loaded key must yield key 0's public key and make signatures that the trusted set
        // accepts.
        EXPECT_EQ(read.GetPublicKey().ToBase64(), key.GetPublicKey().ToBase64());
        CMinisignSignature signature;
        ASSERT_TRUE(read.Sign(MESSAGE, COMMENT, signature));
        EXPECT_TRUE(CMinisign::Verify(s_trusted, signature.ToFileText(), MESSAGE).IsValid());
    }
}

// CheckBindings returns an empty string when the comment's version and expiry hold, otherwise a
// reason.
TEST(MinisignTrustedComment, Bindings)
{
    const long long now = 1700000000;
    struct Case
    {
        const char* label;
        std::string comment;
        long long now;
        // Only part of the reason is compared, so the wording around it may change.
        std::string reason; // part of it; empty: the bindings hold
    };
    const std::string version = "2.1.0.0";
    const Case cases[] = {
        {"ours, in time", "timestamp:1\tversion:2.1.0.0\texpires:1700000001", now, ""},
        {"expiring this second", "version:2.1.0.0\texpires:1700000000", now, ""},
        {"expired a second ago", "version:2.1.0.0\texpires:1699999999", now,
         "the signature expired 1 seconds ago"},
        {"expired, but expiry not applied", "version:2.1.0.0\texpires:1",
         CTrustedComment::NO_EXPIRY_CHECK, ""},
        {"another version", "version:2.0.0.0\texpires:1800000000", now,
         "the signature is for version \"2.0.0.0\", the manifest says \"2.1.0.0\""},
        {"the same version written otherwise", "version:2.1", now, "is for version \"2.1\""},
        {"minisign's default comment", "timestamp:1700000000\tfile:updatefile.xml\thashed", now,
         ""},
        {"no comment at all", "", now, ""},
        {"two versions", "version:2.1.0.0\tversion:2.1.0.0", now, "more than one version"},
        {"two expiries", "expires:1800000000\texpires:1800000001", now, "more than one expiry"},
        {"an expiry that is no time", "version:2.1.0.0\texpires:soon", now, "is not a time"},
        {"an expiry that is no time, expiry not applied", "expires:soon",
         CTrustedComment::NO_EXPIRY_CHECK, "is not a time"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const std::string reason = CTrustedComment(c.comment).CheckBindings(version, c.now);
        // An empty expected reason means the bindings must hold exactly, with no text returned.
        if (c.reason.empty())
            EXPECT_EQ(reason, "");
        else
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

} // namespace tarnfold
