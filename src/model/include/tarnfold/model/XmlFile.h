// CXmlFile: writes an XML document to a file so that a crash or a full disk
// never leaves a half-written file in place: the document is serialised in
// memory and goes through CFileReplacement (a draft beside the target,
// flushed to the disk, renamed over the target). The settings file and the
// stored manifest of a postponed update are written this way; a reader
// finds the old file or the new one, whole.
//
// Stateless; may be called from any thread (one writer per target).
#pragma once

#include "tarnfold/core/FileReplace.h"

#include <wx/string.h>

class wxXmlDocument;

namespace tarnfold
{

class CXmlFile
{
public:
    // Writes document to path, indented indent steps per level. False (the
    // file at path untouched) when it cannot be written completely. sync as
    // CFileReplacement::Commit takes it: with SYNC_LATER the caller makes
    // the file and its folder durable (an install's commit does, in one
    // batch with the files it publishes).
    static bool Save(const wxXmlDocument& document, const wxString& path, int indent,
                     CFileReplacement::ESync sync = CFileReplacement::SYNC_DURABLE);
};

} // namespace tarnfold
