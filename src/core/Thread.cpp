#include "core/Thread.h"

#include "core/TaskEvent.h"

void CThread::PostEventToParent(int type, unsigned int code, unsigned long long value)
{
    PostTaskEvent(type, code, value);
}
