/*
 * Edits only the rollout schedule or the recalled versions of an existing manifest, checking each
 * edit with the updater's own reader. Load reads the manifest and keeps its path, version,
 * schedule and recalled list. Replace and AddRecalled build the new value and pass Rewrite two
 * functions: one renders the XML element, and one applies the same change to the expected release
 * terms. Rewrite replaces the element in the XML, writes a draft, and reads it back. It replaces
 * the manifest only when the terms, version, introduction and file count read back as meant. Load
 * must come first, because Rewrite uses m_strPath and AddRecalled uses m_strVersion.
 */
#include "RolloutEditor.h"

#include "ManifestBuilder.h"
#include "ScratchLayout.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/Version.h"

#include <wx/ffile.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/sstream.h>
#include <wx/xml/xml.h>

namespace tarnfold
{

namespace
{
// What must stay the same when only the schedule changes.
struct CManifestSummary
{
    // These fields, plus the terms, are compared before and after an edit to make sure nothing
    // else changed.
    wxString m_strVersion;
    wxString m_strIntroduction;
    int m_nFiles = 0;
    CReleaseTerms m_terms;
};

bool Summarise(const wxString& path, CManifestSummary& summary, wxString& error)
{
    CScratchLayout scratch;
    wxString why;
    if (!scratch.IsReady() || !scratch.ReadManifest(path, why))
    {
        error = "the updater's reader rejects the manifest: " + (why.empty() ? path : why);
        return false;
    }
    const CUpdateInfo& info = scratch.GetInfo();
    summary.m_strVersion = info.GetNewVersion();
    summary.m_strIntroduction = info.GetIntroduction();
    summary.m_nFiles = info.GetFileCount();
    summary.m_terms = info.GetReleaseTerms();
    return true;
}

bool ReadAll(const wxString& path, std::string& bytes)
{
    wxFFile file(path, "rb");
    char block[65536];
    size_t got;
    while (file.IsOpened() && (got = file.Read(block, sizeof block)) > 0)
        bytes.append(block, got);
    // Appends to bytes without clearing it, so the caller passes an empty string.
    return file.IsOpened() && !file.Error();
}
} // namespace

bool CRolloutEditor::Load(const wxString& path, wxString& error)
{
    CManifestSummary summary;
    if (!Summarise(path, summary, error))
        return false;
    m_strPath = path;
    m_strVersion = summary.m_strVersion;
    // The loaded lists are the starting point for later edits.
    m_vSchedule = summary.m_terms.m_vRollout;
    m_vRecalled = summary.m_terms.m_vRecalled;
    return true;
}

bool CRolloutEditor::Replace(const std::vector<CRolloutStep>& steps, wxString& error)
{
    if (steps.empty())
    {
        error = "no rollout step given";
        return false;
    }
    if (!Rewrite(
            "rollout", [&](wxXmlNode* general) { CManifestBuilder::RenderRollout(steps, general); },
            [&](CReleaseTerms& terms) { terms.m_vRollout = steps; }, error))
        return false;
    // The member changes only after the file has been replaced, so a refused edit leaves it as it
    // was.
    m_vSchedule = steps;
    return true;
}

bool CRolloutEditor::AddRecalled(const std::vector<std::string>& versions, wxString& error)
{
    // Starts from the loaded list; each new version is added at the end.
    std::vector<std::string> recalled = m_vRecalled;
    for (const std::string& version : versions)
    {
        const wxString text = wxString::FromUTF8(version);
        if (!IsPlainVersion(text))
        {
            error = "a recalled version such as 2.1.0.0 is needed: " + text;
            return false;
        }
        // Recalling the release itself would move nobody: a mistake.
        if (CompareVersions(text, m_strVersion) == 0)
        {
            error = "the manifest's own version " + m_strVersion + " cannot be recalled by it";
            return false;
        }
        bool known = false;
        // Compares against both the loaded versions and those added earlier in this call, using
        // CompareVersions rather than the text. Two spellings it treats as equal are therefore
        // kept only once.
        for (const std::string& each : recalled)
            known = known || CompareVersions(wxString::FromUTF8(each), text) == 0;
        if (!known)
            recalled.push_back(version);
    }
    if (!Rewrite(
            "recall",
            [&](wxXmlNode* general) { CManifestBuilder::RenderRecall(recalled, general); },
            [&](CReleaseTerms& terms) { terms.m_vRecalled = recalled; }, error))
        return false;
    m_vRecalled = recalled;
    return true;
}

bool CRolloutEditor::Rewrite(const wxString& element, const std::function<void(wxXmlNode*)>& render,
                             const std::function<void(CReleaseTerms&)>& meant, wxString& error)
{
    // Silences wx log messages from reading, parsing and saving; failures are reported through
    // error instead.
    wxLogNull quiet;
    CManifestSummary before;
    std::string bytes;
    if (!Summarise(m_strPath, before, error) || !ReadAll(m_strPath, bytes))
    {
        // An empty error means Summarise passed and ReadAll failed.
        if (error.empty())
            error = "cannot read " + m_strPath;
        return false;
    }
    wxMemoryInputStream input(bytes.data(), bytes.size());
    wxXmlDocument document;
    if (!document.Load(input, "UTF-8") || !document.GetRoot())
    {
        error = "cannot read " + m_strPath + " as XML";
        return false;
    }
    // Every general element's one goes; the new one joins the last
    // general, which the reader reads last.
    wxXmlNode* last = nullptr;
    for (wxXmlNode* child = document.GetRoot()->GetChildren(); child; child = child->GetNext())
    {
        if (child->GetType() != wxXML_ELEMENT_NODE || child->GetName() != "general")
            continue;
        last = child;
        for (wxXmlNode* node = child->GetChildren(); node;)
        {
            // next is taken before the node is removed and deleted, so the loop can continue past
            // it.
            wxXmlNode* next = node->GetNext();
            if (node->GetType() == wxXML_ELEMENT_NODE && node->GetName() == element)
            {
                child->RemoveChild(node);
                delete node;
            }
            node = next;
        }
    }
    if (!last)
    {
        error = "the manifest has no general element to hold a " + element;
        return false;
    }
    // The new element is rendered into the last general element, after the removals.
    render(last);
    document.SetFileEncoding("UTF-8");
    wxStringOutputStream output(nullptr, wxConvUTF8);
    if (!document.Save(output, 2))
    {
        error = "cannot write the manifest";
        return false;
    }
    const std::string edited = output.GetString().utf8_string();

    // The draft is read back before it replaces the manifest.
    const wxString draft = m_strPath + "." + element + "-draft";
    CFileReplacement draftFile(draft);
    CManifestSummary after;
    bool same = draftFile.Create() && draftFile.Write(edited.data(), edited.size()) &&
                draftFile.Commit() && Summarise(draft, after, error);
    // The draft is removed whether or not it read back, so no draft is ever left beside the
    // manifest.
    wxRemoveFile(draft);
    if (!same)
    {
        if (error.empty())
            error = "cannot write " + draft;
        return false;
    }
    // The expected terms are the old ones with only the intended change applied; CompareTerms
    // lists every other difference it finds.
    CReleaseTerms terms = before.m_terms;
    meant(terms);
    std::vector<wxString> problems;
    CManifestBuilder::CompareTerms(after.m_terms, terms, problems);
    if (after.m_strVersion != before.m_strVersion ||
        after.m_strIntroduction != before.m_strIntroduction || after.m_nFiles != before.m_nFiles)
        problems.push_back("the version, introduction or files read back otherwise");
    if (!problems.empty())
    {
        error = "the edited manifest would not read back as meant: " + problems[0];
        return false;
    }
    // The manifest is replaced through a draft and a rename, and only after every check has
    // passed.
    CFileReplacement replacement(m_strPath);
    if (!replacement.Create() || !replacement.Write(edited.data(), edited.size()) ||
        !replacement.Commit())
    {
        error = "cannot write " + m_strPath;
        return false;
    }
    return true;
}

} // namespace tarnfold
