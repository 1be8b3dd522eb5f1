/*
 * Holds libcurl's process-wide init and cleanup; m_bReady records whether init succeeded, so
 * cleanup runs only after a successful init.
 */
#include "tarnfold/transfer/CurlGlobal.h"

#include <curl/curl.h>

namespace tarnfold
{

CCurlGlobal::CCurlGlobal() : m_bReady(curl_global_init(CURL_GLOBAL_ALL) == 0) {}

CCurlGlobal::~CCurlGlobal()
{
    if (m_bReady)
        curl_global_cleanup();
}

} // namespace tarnfold
