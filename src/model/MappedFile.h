// CMappedFile: a file mapped read-only into memory, for one expat pass over
// it in a single call. expat 2.5 parses a token that spans two calls again
// from its start on every call, so feeding a large file block by block
// would cost time quadratic in its longest token (a comment, a start tag);
// a mapping costs neither that nor a copy of the file. Private to the model.
#pragma once

#include <wx/string.h>

#include <cstddef>

class CMappedFile
{
public:
    // Maps the file at path unless it is larger than maxBytes.
    CMappedFile(const wxString& path, size_t maxBytes);
    ~CMappedFile();
    CMappedFile(const CMappedFile&) = delete;
    CMappedFile& operator=(const CMappedFile&) = delete;

    // False when the file could not be opened or mapped, or is too large.
    bool IsOk() const { return m_bOk; }
    const char* GetData() const { return m_pData ? m_pData : ""; }
    size_t GetSize() const { return m_nSize; }

private:
    const char* m_pData = nullptr;
    size_t m_nSize = 0;
    bool m_bOk = false;
};
