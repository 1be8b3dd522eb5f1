// CProgressWeight: weighs a file action for the install's progress. A copy is worth a
// small whole number of points that grows in steps with the size of its
// source; every other action is worth 0. The install task turns the points
// of each copy into file and total percentages.
//
// Stateless; every operation is static and may run on any thread.
#pragma once

#include <wx/string.h>

namespace tarnfold
{

class CAction;

class CProgressWeight
{
public:
    // Points for a byte count: 0 up to 0 bytes, then 10 (up to 1 MiB), 20 (2.5 MiB),
    // 30 (5 MiB), 40 (10 MiB) and 50 above. Each upper bound belongs to its own band.
    static int OfSize(int size);
    // The same for a 64-bit length (files of 2 GiB and more are worth 50).
    static int OfLength(long long length);
    // Points of the file at path as it is now; 0 when there is none.
    static int OfFile(wxString path);
    // Points of a copy action's source as it is now; 0 for every other action.
    static int OfAction(CAction* action);
};

} // namespace tarnfold
