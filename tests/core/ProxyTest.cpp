#include "tarnfold/core/Proxy.h"

#include <gtest/gtest.h>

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

} // namespace tarnfold
