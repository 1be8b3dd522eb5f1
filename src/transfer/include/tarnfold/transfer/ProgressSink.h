// IProgressSink: where the download (CDownload) reports how far it has
// come, and asks whether anyone still follows it. The application connects
// it to the link to the client application (CLinkProgress); tests and tools
// may connect it to anything.
//
// Thread: called on the download's worker thread only, never after the
// worker's Entry has returned. Not owned by the download: it must outlive
// the worker.
#pragma once

namespace tarnfold
{

class IProgressSink
{
public:
    // Bytes done of the total; done never goes down, and the last report
    // of a completed download has done equal to total.
    virtual void OnProgress(long long done, long long total) = 0;
    // False once whoever followed the progress is gone (the client
    // application closed the link): the download then asks the application
    // to end the run.
    virtual bool IsListening() const = 0;

protected:
    ~IProgressSink() = default;
};

} // namespace tarnfold
