#include "tarnfold/core/BuildConfig.h"
#include "tarnfold/transfer/TransferEngine.h"

wxString CTransferEngine::BuildCaFile()
{
    return TARNFOLD_CA_BUNDLE;
}
