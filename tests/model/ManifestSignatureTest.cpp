// CManifestSignature: a manifest file and its signature under a key set,
// then what the signature binds the read manifest to (version, expiry
// unless not applied, sha256 on every download).
#include "ModelTest.h"

#include "tarnfold/core/Minisign.h"
#include "tarnfold/core/UpdateKeys.h"
#include "tarnfold/core/BuildConfig.h"
#include "tarnfold/model/ManifestSignature.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/publish/MinisignSecretKey.h"

namespace tarnfold
{

namespace
{
// Used only as the sha256 attribute text of the single download. Nothing here fetches the file, so
// only the digest's form matters to the reader and to CheckContent.
const std::string SHA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// The check time in Unix seconds. The "bound" comment expires exactly at it, so NOW is still
// accepted and NOW + 1 is the first refused instant, as the "expired" row shows.
constexpr long long NOW = 1800000000;
// The same instant as the refusals write it.
const std::string NOW_UTC = "2027-01-15 08:00 UTC";

// Wraps fileAttributes into the start tag of one downloaded file "app" in a version-2.0 manifest,
// so each row varies only the sha256 and size attributes that the content check looks at. The text
// is spliced in raw and must be well-formed attributes.
std::string Manifest(const std::string& fileAttributes)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-info><general><version>2.0"
           "</version></general><files><file name=\"app\" loaction=\"%app%app\" " +
           fileAttributes +
           "><action type=\"download\"><location>http://h/app</location>"
           "<destination>%updatertemp%app</destination></action></file></files>"
           "</update-info>\n";
}

class ManifestSignatureTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        // Both key pairs are generated fresh for each test, so key ids change between runs. Every
        // expected text that names a key id is therefore built from these same keys.
        ASSERT_TRUE(m_key.Generate());
        ASSERT_TRUE(m_other.Generate());
    }

    // Writes manifest and its signature by key under comment; the manifest's path.
    std::string Publish(const std::string& manifest, const CMinisignSecretKey& key,
                        const std::string& comment)
    {
        // The signature file is written before the manifest, and both go to fixed names in the
        // home folder, so each call replaces the previous row's files. Check finds the signature
        // only through SignaturePathFor, which must map the manifest path to this ".minisig" name.
        CMinisignSignature signature;
        EXPECT_TRUE(key.Sign(manifest, comment, signature));
        Write("updatefile.xml.minisig", signature.ToFileText());
        return Write("updatefile.xml", manifest);
    }
    // The build-setting text of the given keys.
    static std::string KeyList(const std::vector<const CMinisignSecretKey*>& keys)
    {
        // Each key's base64 public key is followed by ";", so two keys give "K1;K2;" with a
        // trailing separator, the form the first test's accepted rows are verified under.
        std::string list;
        for (const CMinisignSecretKey* key : keys)
            list += key->GetPublicKey().ToBase64() + ";";
        return list;
    }
    // Verifies, reads and checks; the refusal (empty: accepted).
    std::string Check(const CUpdateKeys& keys, const std::string& path, long long now)
    {
        // Verify must succeed before the manifest is read; a refusal there returns at once. Only
        // after it does CheckContent compare the signed comment with what the reader found, at
        // time now.
        CManifestSignature signature(keys);
        const wxString manifest = wxString::FromUTF8(path);
        if (!signature.Verify(CManifestSignature::SignaturePathFor(manifest), manifest))
            return signature.GetRefusal();
        CUpdateInfo info = NewReader();
        EXPECT_TRUE(info.ReadFile(manifest, false));
        return signature.CheckContent(info, now) ? "" : signature.GetRefusal();
    }

    CMinisignSecretKey m_key;
    CMinisignSecretKey m_other;
};

TEST_F(ManifestSignatureTest, AcceptsOnlyWhatTheKeysSignedAndBound)
{
    // Both attributes a signed download needs; the last two rows each drop one of them.
    const std::string sha = "sha256=\"" + SHA + "\" size=\"4\"";
    const std::string bound = "timestamp:1\tversion:2.0\texpires:" + std::to_string(NOW);
    // For example, expiringIn(60) gives the bound comment with expires: NOW + 60, for the rows
    // probing the furthest allowed expiry.
    const auto expiringIn = [](long long seconds)
    { return "timestamp:1\tversion:2.0\texpires:" + std::to_string(NOW + seconds); };
    // The furthest expiry ahead, in seconds; the LL keeps days times 86400 in 64 bits.
    const long long limit = TARNFOLD_MAX_SIGNATURE_DAYS * 86400LL;
    // Shared by three rows. A comment without expires: is refused even at
    // CTrustedComment::NO_EXPIRY_CHECK, which lifts only the expired and too-far-ahead refusals.
    const std::string NO_EXPIRY =
        "the signature gives no expiry (expires:), which a signed manifest must give";
    struct Case
    {
        const char* name;
        std::string attributes;
        const CMinisignSecretKey* signer;
        std::string comment;
        long long now;
        std::string refusal; // empty: accepted
    } cases[] = {
        {"bound, before its expiry", sha, &m_key, bound, NOW, ""},
        {"no bindings at all", sha, &m_key, "timestamp:1\tfile:updatefile.xml\thashed", NOW,
         NO_EXPIRY},
        {"a version but no expiry", sha, &m_key, "timestamp:1\tversion:2.0", NOW, NO_EXPIRY},
        {"no expiry, expiry not applied", sha, &m_key, "version:2.0",
         CTrustedComment::NO_EXPIRY_CHECK, NO_EXPIRY},
        {"expiry at the furthest allowed", sha, &m_key, expiringIn(limit), NOW, ""},
        {"expiry a second beyond the furthest allowed", sha, &m_key, expiringIn(limit + 1), NOW,
         "the signature expires " + std::to_string(limit + 1) +
             " seconds from now, further ahead than the " +
             std::to_string(TARNFOLD_MAX_SIGNATURE_DAYS) +
             " days this updater accepts (expires:" + std::to_string(NOW + limit + 1) + ")"},
        {"expiry ten years ahead, expiry not applied", sha, &m_key, expiringIn(10 * 365 * 86400LL),
         CTrustedComment::NO_EXPIRY_CHECK, ""},
        {"the other key of the set", sha, &m_other, bound, NOW, ""},
        {"expired", sha, &m_key, bound, NOW + 1,
         "the signature expired 1 seconds ago (expires:" + std::to_string(NOW) +
             "); it expired on " + NOW_UTC +
             ": sign the manifest again (tarnfold-manifest sign --secret-key FILE "
             "updatefile.xml)"},
        {"expired, expiry not applied", sha, &m_key, bound, CTrustedComment::NO_EXPIRY_CHECK, ""},
        {"another version", sha, &m_key, "version:2.0.1", NOW,
         "the signature is for version \"2.0.1\", the manifest says \"2.0\""},
        {"another version, expiry not applied", sha, &m_key, "version:2.0.1",
         CTrustedComment::NO_EXPIRY_CHECK,
         "the signature is for version \"2.0.1\", the manifest says \"2.0\""},
        {"a download without sha256", "size=\"4\"", &m_key, bound, NOW,
         "the file \"app\" is downloaded without a sha256 digest, which a signed manifest must "
         "give"},
        {"a download without size", "sha256=\"" + SHA + "\"", &m_key, bound, NOW,
         "the file \"app\" is downloaded without a size, which a signed manifest must give"},
    };
    // Both keys are in the set, so the row signed by m_other is accepted like the rest.
    const CUpdateKeys keys(KeyList({&m_key, &m_other}));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Every row republishes and overwrites the fixed files, so no row depends on another row's
        // output.
        const std::string path = Publish(Manifest(c.attributes), *c.signer, c.comment);
        EXPECT_EQ(Check(keys, path, c.now), c.refusal);
    }
}

TEST_F(ManifestSignatureTest, RefusesBeforeTheManifestIsRead)
{
    const std::string manifest = Manifest("sha256=\"" + SHA + "\"");
    const std::string path = Publish(manifest, m_key, "version:2.0");
    // Only m_other is known, yet the manifest is signed by m_key. Verify therefore refuses on the
    // key before the missing expiry and size can matter.
    const CUpdateKeys others(KeyList({&m_other}));
    CManifestSignature signature(others);
    EXPECT_FALSE(signature.Verify(CManifestSignature::SignaturePathFor(wxString::FromUTF8(path)),
                                  wxString::FromUTF8(path)));
    EXPECT_EQ(signature.GetRefusal(),
              "signed by an unknown key (key id " + m_key.GetPublicKey().GetKeyIdText() +
                  "); this updater knows the key ids " + m_other.GetPublicKey().GetKeyIdText() +
                  ": sign with one of those keys (tarnfold-manifest sign --secret-key FILE "
                  "updatefile.xml) or build the updater with the signing key too");
    // Nothing verified, nothing to check the manifest against.
    CUpdateInfo info = NewReader();
    ASSERT_TRUE(info.ReadFile(wxString::FromUTF8(path), false));
    // A failed Verify leaves nothing to compare with, so CheckContent refuses a manifest the
    // reader itself accepted.
    EXPECT_FALSE(signature.CheckContent(info, NOW));

    // Keys that do not parse refuse every signature, and say why.
    const CUpdateKeys broken(KeyList({&m_key}) + "RWbroken");
    ASSERT_TRUE(broken.IsRequired());
    CManifestSignature refusing(broken);
    // Refused even though m_key, the signer, is in the list: one unparsable entry makes the whole
    // set refuse.
    EXPECT_FALSE(refusing.Verify(CManifestSignature::SignaturePathFor(wxString::FromUTF8(path)),
                                 wxString::FromUTF8(path)));
    // rfind with start 0 is a starts-with test, so only the prefix is pinned and the parser's
    // reason after it may vary.
    EXPECT_EQ(
        refusing.GetRefusal().rfind("the publisher keys built into this updater do not parse: ", 0),
        0u)
        << refusing.GetRefusal();
}
} // namespace

} // namespace tarnfold
