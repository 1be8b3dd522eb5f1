// libFuzzer target: the proxy text of the updater's command line
// ("ProxyHost=h,Port=p,Type=HTTP,...") read by CProxy::Set and applied to a
// libcurl handle by ApplyProxy (no transfer is made). Properties: only the
// empty text is refused; the type is one of the four; values never hold
// the "," and "=" that the text is cut at, so the record written back as a
// text reads back as the same record.
#include "FuzzEnvironment.h"

#include "tarnfold/core/Proxy.h"
#include "tarnfold/transfer/ApplyProxy.h"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnfold
{

namespace
{
using tarnfold_fuzz::Check;

const wxString TYPE_NAMES[] = {"HTTP", "SOCKET4", "SOCKET5", "NONE"};

wxString Written(const CProxy& proxy)
{
    return "ProxyHost=" + proxy.m_strHost + ",Port=" + wxString::Format("%ld", proxy.m_nPort) +
           ",Type=" + TYPE_NAMES[proxy.m_nType] +
           ",Authentication=" + (proxy.m_bAuthentication ? "true" : "false") +
           ",UserName=" + proxy.m_strUserName + ",Password=" + proxy.m_strPassword;
}

bool Same(const CProxy& a, const CProxy& b)
{
    return a.m_strHost == b.m_strHost && a.m_nPort == b.m_nPort && a.m_nType == b.m_nType &&
           a.m_bAuthentication == b.m_bAuthentication && a.m_strUserName == b.m_strUserName &&
           a.m_strPassword == b.m_strPassword;
}

bool Cut(const wxString& value)
{
    return value.find(',') == wxString::npos && value.find('=') == wxString::npos;
}

CURL* g_curl = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tarnfold_fuzz::SetUp();
    curl_global_init(CURL_GLOBAL_ALL);
    g_curl = curl_easy_init();
    return g_curl ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    wxString text = tarnfold_fuzz::Text(std::string(reinterpret_cast<const char*>(data), size));
    CProxy proxy;
    const bool set = proxy.Set(text);
    Check(set == !text.empty(), "only the empty text is refused");
    Check(proxy.m_nType >= PROXY_TYPE_HTTP && proxy.m_nType <= PROXY_TYPE_NONE,
          "the type is one of the four");
    Check(Cut(proxy.m_strHost) && Cut(proxy.m_strUserName) && Cut(proxy.m_strPassword),
          "values are cut at \",\" and \"=\"");

    wxString written = Written(proxy);
    CProxy again;
    again.Set(written);
    Check(Same(proxy, again), "the record written as a text reads back the same");

    curl_easy_reset(g_curl);
    ApplyProxy(g_curl, &proxy);
    return 0;
}

} // namespace tarnfold
