// The publisher keys of updater_signed: the two test-only public keys of
// tests/keys, compiled in by tests/e2e/CMakeLists.txt. This definition takes
// the place of the library's (src/core/BuildKeys.cpp, the build setting) in
// that executable only.
#include "tarnfold/core/UpdateKeys.h"

const CUpdateKeys& CUpdateKeys::Get()
{
    static const CUpdateKeys keys(TARNFOLD_TEST_KEY_A ";" TARNFOLD_TEST_KEY_B);
    return keys;
}
