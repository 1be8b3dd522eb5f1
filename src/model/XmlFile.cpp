/*
 * Serializes the document into memory first and only then hands the bytes to a CFileReplacement
 * for path, so a document that is not OK or fails to serialize returns false before the file is
 * touched.
 */
#include "tarnfold/model/XmlFile.h"

#include "tarnfold/core/FileReplace.h"

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/xml/xml.h>

#include <string>

namespace tarnfold
{

bool CXmlFile::Save(const wxXmlDocument& document, const wxString& path, int indent,
                    CFileReplacement::ESync sync)
{
    if (!document.IsOk())
        return false;
    // The whole text is held in memory because the replacement takes one buffer of bytes.
    wxMemoryOutputStream bytes;
    {
        // The failure is the caller's to report; wx would log it as well.
        wxLogNull quiet;
        if (!document.Save(bytes, indent))
            return false;
    }
    std::string text(static_cast<size_t>(bytes.GetLength()), '\0');
    bytes.CopyTo(text.data(), text.size());
    CFileReplacement replacement(path);
    // The && chain stops at the first failing step, so Commit runs only after Create and Write
    // have both succeeded.
    return replacement.Create() && replacement.Write(text.data(), text.size()) &&
           replacement.Commit(sync);
}

} // namespace tarnfold
