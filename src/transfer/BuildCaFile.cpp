/*
 * Returns the CA bundle path fixed at build time by TARNFOLD_CA_BUNDLE.
 */
#include "tarnfold/core/BuildConfig.h"
#include "tarnfold/transfer/TransferEngine.h"

namespace tarnfold
{

wxString CTransferEngine::BuildCaFile()
{
    return TARNFOLD_CA_BUNDLE;
}

} // namespace tarnfold
