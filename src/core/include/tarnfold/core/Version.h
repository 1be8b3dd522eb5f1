// Version texts: which of two versions is newer (a manifest's against the
// installed one), and whether a text is a plain version a publisher may
// give. Plain functions without state; safe on any thread.
#pragma once

#include <wx/string.h>

namespace tarnfold
{

// The first of ". , _ | - space" that occurs in version; empty when none.
// ("Seperator" is the established name of this interface; keep it.)
wxString FindVersionSeperator(const wxString& version);
// 1 when first is greater, 2 when second is, 0 when equal. Each version
// is split at its own separator; the first ten components are compared
// by their numbers: the decimal digits a component starts with (after
// white space), of any length; no sign, exponent, hex or inf/nan, and a
// component without leading digits counts as 0.
int CompareVersions(const wxString& first, const wxString& second);
// True when version is one to ten components of decimal digits, each
// non-empty, joined by one separator: a text CompareVersions reads
// whole ("2.1.0.0", "3_1"; not "", "v2", "2.1 beta", "1..2", "0x10").
bool IsPlainVersion(const wxString& version);

} // namespace tarnfold
