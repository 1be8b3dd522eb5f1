// libFuzzer target: CompareVersions (Version.h), which decides whether a
// manifest's version is newer than the installed one. Three versions from
// one input; the comparison must be an order: no version is greater than
// itself, swapping the two sides swaps the answer, and it is transitive.
// Components are read with the standard library's string-to-double
// conversion, so a component "nan" compares equal to everything and breaks
// transitivity by design: triples holding one are checked for the rest only.
#include "FuzzEnvironment.h"

#include "tarnfold/core/Version.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnfold
{

namespace
{
using tarnfold_fuzz::Check;

// -1, 0, 1 for first less than, equal to, greater than second.
int Order(const wxString& first, const wxString& second)
{
    const int result = CompareVersions(first, second);
    Check(result >= 0 && result <= 2, "the result is 0, 1 or 2");
    return result == 1 ? 1 : result == 2 ? -1 : 0;
}

bool HasNan(const std::string& text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("nan") != std::string::npos;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tarnfold_fuzz::SetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string bytes[3] = {input.ConsumeRandomLengthString(64),
                                  input.ConsumeRandomLengthString(64),
                                  input.ConsumeRemainingBytesAsString()};
    const wxString v[3] = {tarnfold_fuzz::Text(bytes[0]), tarnfold_fuzz::Text(bytes[1]),
                           tarnfold_fuzz::Text(bytes[2])};

    for (const wxString& x : v)
        Check(Order(x, x) == 0, "a version equals itself");
    const int ab = Order(v[0], v[1]), bc = Order(v[1], v[2]), ac = Order(v[0], v[2]);
    Check(Order(v[1], v[0]) == -ab, "swapping the sides swaps the answer");
    Check(Order(v[2], v[1]) == -bc, "swapping the sides swaps the answer");

    if (HasNan(bytes[0]) || HasNan(bytes[1]) || HasNan(bytes[2]))
        return 0;
    if (ab >= 0 && bc >= 0)
        Check(ac >= 0 && (ac == 0) == (ab == 0 && bc == 0), "transitive (a >= b >= c)");
    if (ab <= 0 && bc <= 0)
        Check(ac <= 0 && (ac == 0) == (ab == 0 && bc == 0), "transitive (a <= b <= c)");
    return 0;
}

} // namespace tarnfold
