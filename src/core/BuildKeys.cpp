// The keys of this build (CUpdateKeys::Get), from the build setting. A
// translation unit of its own: an executable that defines CUpdateKeys::Get
// itself (the tests' updater_signed) links that definition, and the linker
// then never takes this one from the library.
#include "tarnfold/core/UpdateKeys.h"

#include "tarnfold/core/BuildConfig.h"

const CUpdateKeys& CUpdateKeys::Get()
{
    static const CUpdateKeys keys(TARNFOLD_UPDATE_PUBLIC_KEYS);
    return keys;
}
