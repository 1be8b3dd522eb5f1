#include "tarnfold/core/Log.h"

namespace tarnfold
{

CLog* CLog::Get()
{
    static CLog instance;
    return &instance;
}

void CLog::CreateLog(wxString path)
{
    wxMutexLocker lock(m_mutex);
    // The file object stays even when the open fails; writes then do nothing.
    m_pFile = std::make_unique<wxFile>();
    m_pFile->Create(path, true);
}

void CLog::Log(wxString text)
{
    wxMutexLocker lock(m_mutex);
    if (!m_pFile || !m_pFile->IsOpened())
        return;
    // Separator and text go out as one write so that a reader never sees
    // an entry cut in two.
    wxScopedCharBuffer utf8 = text.utf8_str();
    std::string entry = "\r\n";
    entry.append(utf8.data(), utf8.length());
    m_pFile->Write(entry.data(), entry.size());
}

void CLog::CloseLog()
{
    wxMutexLocker lock(m_mutex);
    m_pFile.reset();
}

} // namespace tarnfold
