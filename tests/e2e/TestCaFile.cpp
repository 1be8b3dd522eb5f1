// The updater_testca build: its transfers trust the CA file at a fixed path
// in the build folder, where the end-to-end tests put the CA of the
// certificates their https server uses, instead of the build setting's.
#include "tarnfold/transfer/TransferEngine.h"

namespace tarnfold
{

wxString CTransferEngine::BuildCaFile()
{
    return TARNFOLD_TEST_CA_FILE;
}

} // namespace tarnfold
