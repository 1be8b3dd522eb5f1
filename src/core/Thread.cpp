#include "tarnfold/core/Thread.h"

#include "tarnfold/core/TaskEvent.h"

namespace tarnfold
{

void CThread::PostEventToParent(int type, unsigned int code, unsigned long long value)
{
    PostTaskEvent(type, code, value);
}

} // namespace tarnfold
