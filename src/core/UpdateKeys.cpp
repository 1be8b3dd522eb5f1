#include "tarnfold/core/UpdateKeys.h"

namespace tarnfold
{

CUpdateKeys::CUpdateKeys(const std::string& configured)
{
    m_bRequired = configured.find_first_not_of(" \t\r\n;") != std::string::npos;
    if (m_bRequired && !CMinisignKeySet::Parse(configured, m_keys, m_strError))
        m_keys = CMinisignKeySet();
}

} // namespace tarnfold
