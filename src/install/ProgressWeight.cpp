/*
 * Turns a file size into progress points by bands, so that a copy action weighs as much as the
 * file it copies, while a missing file or any other action weighs nothing.
 */
#include "tarnfold/install/ProgressWeight.h"

#include "tarnfold/core/FileSize.h"
#include "tarnfold/model/Actions.h"

#include <climits>

namespace tarnfold
{

namespace
{
struct PointsBand
{
    int upTo; // largest size of the band, in bytes
    int points;
};

constexpr int MIB = 1048576;
constexpr PointsBand POINTS_BANDS[] = {
    {0, 0}, {MIB, 10}, {MIB * 5 / 2, 20}, {MIB * 5, 30}, {MIB * 10, 40}};
constexpr int POINTS_ABOVE_BANDS = 50;
} // namespace

int CProgressWeight::OfSize(int size)
{
    for (const PointsBand& band : POINTS_BANDS)
        if (size <= band.upTo)
            return band.points;
    return POINTS_ABOVE_BANDS;
}

int CProgressWeight::OfLength(long long length)
{
    return OfSize(static_cast<int>(length > INT_MAX ? INT_MAX : length < 0 ? 0 : length));
}

int CProgressWeight::OfFile(wxString path)
{
    const long long size = FileSize(path);
    if (size == NO_FILE_SIZE)
        return 0;
    return OfLength(size);
}

int CProgressWeight::OfAction(CAction* action)
{
    const auto* copy = ActionAs<CActionCopy>(action);
    return copy != nullptr ? OfFile(copy->GetOldLocation()) : 0;
}

} // namespace tarnfold
