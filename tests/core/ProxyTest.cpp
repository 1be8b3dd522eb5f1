#include "tarnfold/core/Proxy.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnfold
{

namespace
{
struct ProxyCase
{
    const char* text;
    bool result;
    const char* host;
    long port;
    int type;
    bool authentication;
    const char* user;
    const char* password;
};

class ProxyParse : public ::testing::TestWithParam<ProxyCase>
{
};
} // namespace

TEST_P(ProxyParse, Set)
{
    const ProxyCase& c = GetParam();
    CProxy proxy;
    wxString text = c.text;
    EXPECT_EQ(proxy.Set(text), c.result);
    EXPECT_EQ(proxy.m_strHost, c.host);
    EXPECT_EQ(proxy.m_nPort, c.port);
    EXPECT_EQ(proxy.m_nType, c.type);
    EXPECT_EQ(proxy.m_bAuthentication, c.authentication);
    EXPECT_EQ(proxy.m_strUserName, c.user);
    EXPECT_EQ(proxy.m_strPassword, c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ProxyParse,
    ::testing::Values(ProxyCase{"", false, "", 0, PROXY_TYPE_NONE, false, "", ""},
                      ProxyCase{"ProxyHost=proxy.example,Port=3128,Type=HTTP,Authentication=true,"
                                "UserName=ann,Password=s3",
                                true, "proxy.example", 3128, PROXY_TYPE_HTTP, true, "ann", "s3"},
                      // Keys in any case; type texts in any case.
                      ProxyCase{"proxyhost=h,type=http,username=u", true, "h", 0, PROXY_TYPE_HTTP,
                                false, "u", ""},
                      ProxyCase{"Type=SOCKET4", true, "", 0, PROXY_TYPE_SOCKET4, false, "", ""},
                      ProxyCase{"Type=socket5", true, "", 0, PROXY_TYPE_SOCKET5, false, "", ""},
                      ProxyCase{"Type=socks5", true, "", 0, PROXY_TYPE_NONE, false, "", ""},
                      // Only the exact "true" turns authentication on.
                      ProxyCase{"Authentication=True", true, "", 0, PROXY_TYPE_NONE, false, "", ""},
                      // A value is cut at its first "=".
                      ProxyCase{"Password=a=b", true, "", 0, PROXY_TYPE_NONE, false, "", "a"},
                      // Blanks are part of keys: " Port" is not a key.
                      ProxyCase{"ProxyHost=h, Port=8080", true, "h", 0, PROXY_TYPE_NONE, false, "",
                                ""},
                      // strtol rules for the port.
                      ProxyCase{"Port=8080x", true, "", 8080, PROXY_TYPE_NONE, false, "", ""},
                      ProxyCase{"Port=x", true, "", 0, PROXY_TYPE_NONE, false, "", ""},
                      ProxyCase{"Port", true, "", 0, PROXY_TYPE_NONE, false, "", ""},
                      ProxyCase{"Port=  -12", true, "", -12, PROXY_TYPE_NONE, false, "", ""},
                      // Later keys win; empty pieces and other keys are skipped.
                      ProxyCase{"ProxyHost=a,,Other=1,ProxyHost=b,", true, "b", 0, PROXY_TYPE_NONE,
                                false, "", ""},
                      // The word reinstall in another case reaches the parser and sets nothing.
                      ProxyCase{"reinstall", true, "", 0, PROXY_TYPE_NONE, false, "", ""}));

// The forms that keep the password from other local users: a file of this
// user's alone, or the environment; the file refused when others may read
// or write it, or when it is no regular file of this user; the password
// never in the text a log line gets.
TEST(ProxySecrets, PasswordFileAndEnvironment)
{
    const tarnfold_test::TempDir dir;
    const std::string file = dir / "password";
    tarnfold_test::WriteFile(file, "s3cret\nsecond line\n");
    ASSERT_EQ(::symlink(file.c_str(), (dir / "link").c_str()), 0);
    const std::string base = "ProxyHost=h,Port=1,Type=HTTP,Authentication=true,UserName=ann,";
    struct Case
    {
        const char* label;
        int mode; // of the file
        std::string text;
        const char* environment; // null: unset
        const char* password;
        const char* error; // the start of GetError
        const char* source;
    } cases[] = {
        {"a file of mode 0600", 0600, base + "PasswordFile=" + file, nullptr, "s3cret", "",
         "from file "},
        {"a file of mode 0400", 0400, base + "PasswordFile=" + file, "other", "s3cret", "",
         "from file "},
        {"a file others may read", 0640, base + "PasswordFile=" + file, nullptr, "",
         "the proxy password file ", "none"},
        {"a file others may write", 0602, base + "PasswordFile=" + file, "env", "",
         "the proxy password file ", "none"},
        {"a symbolic link", 0600, base + "PasswordFile=" + (dir / "link"), nullptr, "",
         "cannot open the proxy password file ", "none"},
        {"a folder", 0600, base + "PasswordFile=" + dir.path(), nullptr, "",
         "the proxy password file ", "none"},
        {"no file", 0600, base + "PasswordFile=" + (dir / "missing"), nullptr, "",
         "cannot open the proxy password file ", "none"},
        {"the environment", 0600, base, "from-env", "from-env", "", "from TARNFOLD_PROXY_PASSWORD"},
        {"the command line first", 0600, base + "Password=given", "from-env", "given", "",
         "from the command line"},
        {"the environment only with authentication", 0600, "ProxyHost=h,Type=HTTP", "from-env", "",
         "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.mode)), 0);
        if (c.environment)
            ::setenv(CProxy::PASSWORD_ENVIRONMENT, c.environment, 1);
        else
            ::unsetenv(CProxy::PASSWORD_ENVIRONMENT);
        CProxy proxy;
        wxString text = wxString::FromUTF8(c.text);
        EXPECT_TRUE(proxy.Set(text));
        EXPECT_EQ(proxy.m_strPassword, c.password);
        EXPECT_TRUE(proxy.GetError().StartsWith(c.error)) << proxy.GetError();
        EXPECT_EQ(proxy.GetError().empty(), *c.error == '\0') << proxy.GetError();
        EXPECT_EQ(std::getenv(CProxy::PASSWORD_ENVIRONMENT), nullptr)
            << "the programs the updater starts do not inherit it";
        const wxString described = proxy.Describe();
        EXPECT_TRUE(described.Contains(c.source)) << described;
        for (const char* secret : {"s3cret", "from-env", "given"})
            EXPECT_FALSE(described.Contains(secret)) << described;
    }
}

} // namespace tarnfold
