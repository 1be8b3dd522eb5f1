#include "tarnfold/core/Version.h"

#include <string>

namespace tarnfold
{

namespace
{
constexpr int MAX_VERSION_COMPONENTS = 10;
const wxChar* const VERSION_SEPARATORS[] = {wxS("."), wxS(","), wxS("_"),
                                            wxS("|"), wxS("-"), wxS(" ")};

// Splits a version at its separator; only the first ten components are
// kept, and a component never runs on past its own separator.
void SplitVersion(const wxString& version, const wxString& separator,
                  wxString out[MAX_VERSION_COMPONENTS])
{
    if (separator.empty())
    {
        out[0] = version;
        return;
    }
    const wxUniChar sep = separator[0];
    size_t start = 0;
    for (int n = 0; n < MAX_VERSION_COMPONENTS; ++n)
    {
        const size_t at = version.find(sep, start);
        if (at == wxString::npos)
        {
            out[n] = version.Mid(start);
            return;
        }
        out[n] = version.Mid(start, at - start);
        start = at + 1;
    }
}

bool IsDecimalDigit(wxUniChar c)
{
    return c >= '0' && c <= '9';
}

// The number a component stands for, as its decimal digits without leading
// zeros ("" for 0): white space first is skipped, then the longest run of
// the digits 0-9 is the number and the rest is ignored. No sign, exponent,
// hex or inf/nan: "+1", "inf" and "0x10" read as 0 and "1e999" as 1. The
// digits are kept as text, so no number is too large to compare.
std::string ComponentNumber(const wxString& component)
{
    wxString::const_iterator it = component.begin();
    while (it != component.end() && (*it == ' ' || (*it >= '\t' && *it <= '\r')))
        ++it;
    while (it != component.end() && *it == '0')
        ++it;
    std::string digits;
    for (; it != component.end() && IsDecimalDigit(*it); ++it)
        digits += static_cast<char>((*it).GetValue());
    return digits;
}

// 1 when a is the greater number, 2 when b is, 0 when equal (both without
// leading zeros: the longer is greater, equal lengths compare as text).
int CompareNumbers(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return a.size() > b.size() ? 1 : 2;
    const int order = a.compare(b);
    return order > 0 ? 1 : order < 0 ? 2 : 0;
}
} // namespace

wxString FindVersionSeperator(const wxString& version)
{
    for (const wxChar* separator : VERSION_SEPARATORS)
        if (version.find(separator) != wxString::npos)
            return separator;
    return wxString();
}

int CompareVersions(const wxString& first, const wxString& second)
{
    wxString a[MAX_VERSION_COMPONENTS], b[MAX_VERSION_COMPONENTS];
    SplitVersion(first, FindVersionSeperator(first), a);
    SplitVersion(second, FindVersionSeperator(second), b);
    for (int i = 0; i < MAX_VERSION_COMPONENTS; ++i)
        if (const int order = CompareNumbers(ComponentNumber(a[i]), ComponentNumber(b[i])))
            return order;
    return 0;
}

bool IsPlainVersion(const wxString& version)
{
    const wxString separator = FindVersionSeperator(version);
    int components = 1;
    bool digits = false; // the current component has a digit
    for (wxUniChar c : version)
    {
        if (!separator.empty() && c == separator[0])
        {
            if (!digits)
                return false;
            ++components;
            digits = false;
        }
        else if (IsDecimalDigit(c))
            digits = true;
        else
            return false;
    }
    return digits && components <= MAX_VERSION_COMPONENTS;
}

} // namespace tarnfold
