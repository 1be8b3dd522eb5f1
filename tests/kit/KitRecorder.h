// A kit's callbacks noted as lines, in order ("found 2.0.0.0 ...",
// "progress", "finished 2 exit 0 signal 0"), with answers given from inside
// the callbacks as a test sets them. A run of progress texts is one line
// "progress"; the last done and total are kept.
#pragma once

#include "tarnfold/kit/kit.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tarnfold
{

// Records a kit's callbacks as text lines under one mutex, so a test thread can read them or wait
// on them while the kit's worker thread calls in. Each test hook runs after its line is noted and
// outside the lock, so a hook may call Lines or WaitFor without deadlocking.
class CKitRecorder
{
public:
    // What a callback does besides noting (on the kit's worker thread).
    std::function<void(tarnfold_kit*, const tarnfold_kit_update&)> onFound;
    std::function<void(tarnfold_kit*)> onReady;
    std::function<void(tarnfold_kit*, long long, long long)> onProgress;
    std::function<void(tarnfold_kit*)> onHealth;

    // The recorder's own address becomes the callbacks' user pointer, so the recorder must stay
    // alive as long as the kit may still call back.
    explicit CKitRecorder(tarnfold_kit* kit) : m_pKit(kit)
    {
        // Zero-initialised, so any callback not assigned below stays null.
        tarnfold_kit_callbacks c = {};
        c.user = this;
        c.checking = [](void* u) { Self(u).Note("checking"); };
        c.update_found = [](void* u, const tarnfold_kit_update* p)
        {
            CKitRecorder& self = Self(u);
            // Every field goes into one line, with the flags printed as integers, so a test can
            // compare the whole line at once.
            self.Note(std::string("found ") + p->version + " [" + p->description +
                      "] channel=" + p->channel + " link=" + p->link + " reason=" + p->reason +
                      " answer=" + std::to_string(p->needs_answer) + " critical=" +
                      std::to_string(p->critical) + " major=" + std::to_string(p->major_upgrade) +
                      " info=" + std::to_string(p->informational) + " notsupported=" +
                      std::to_string(p->not_supported) + " recall=" + std::to_string(p->recall));
            // Called after Note has released the lock, so the hook can answer the kit and read the
            // recorder.
            if (self.onFound)
                self.onFound(self.m_pKit, *p);
        };
        c.no_update = [](void* u) { Self(u).Note("no_update"); };
        c.download_started = [](void* u) { Self(u).Note("download"); };
        c.progress = [](void* u, long long done, long long total)
        {
            CKitRecorder& self = Self(u);
            {
                std::lock_guard<std::mutex> lock(self.m_mutex);
                self.m_nDone = done;
                self.m_nTotal = total;
                // Consecutive progress calls collapse into one line. For example, progress,
                // progress, ready gives "progress" then "ready", while Done and Total keep the
                // last pair. Progress, error, progress gives two "progress" lines.
                if (self.m_vLines.empty() || self.m_vLines.back() != "progress")
                    self.m_vLines.push_back("progress");
                // Notified under the lock, like Note, so WaitFor also wakes for progress.
                self.m_changed.notify_all();
            }
            if (self.onProgress)
                self.onProgress(self.m_pKit, done, total);
        };
        c.ready_to_install = [](void* u)
        {
            Self(u).Note("ready");
            if (Self(u).onReady)
                Self(u).onReady(Self(u).m_pKit);
        };
        c.error = [](void* u, int code, const char* text)
        { Self(u).Note("error " + std::to_string(code) + " " + text); };
        c.shutdown_requested = [](void* u, unsigned ms)
        { Self(u).Note("shutdown " + std::to_string(ms)); };
        c.reverted = [](void* u, const char* version, const char* reason)
        { Self(u).Note(std::string("reverted ") + version + " [" + reason + "]"); };
        c.health_check = [](void* u, const char* version)
        {
            Self(u).Note(std::string("health ") + version);
            if (Self(u).onHealth)
                Self(u).onHealth(Self(u).m_pKit);
        };
        c.finished = [](void* u, const tarnfold_kit_result* r)
        {
            CKitRecorder& self = Self(u);
            {
                std::lock_guard<std::mutex> lock(self.m_mutex);
                // The error text is stored before the "finished" line is noted, so a test that
                // waits for "finished" and then calls LastError already sees it.
                self.m_strLastError = r->last_error;
            }
            self.Note("finished " + std::to_string(r->outcome) + " exit " +
                      std::to_string(r->exit_status) + " signal " + std::to_string(r->signal));
        };
        tarnfold_kit_set_callbacks(kit, &c);
    }

    // Returns a copy, so the caller can iterate without holding the lock.
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vLines;
    }
    // Waits for a line that starts with head.
    bool WaitFor(const std::string& head, std::chrono::milliseconds timeout)
    {
        // The predicate is checked under the lock before any wait and scans all lines, so a line
        // noted before the call also counts. For example, head "finished" matches "finished 2 exit
        // 0 signal 0". Returns false if nothing matches within the timeout.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout,
                                  [&]
                                  {
                                      for (const std::string& line : m_vLines)
                                          if (line.compare(0, head.size(), head) == 0)
                                              return true;
                                      return false;
                                  });
    }
    std::string LastError()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strLastError;
    }
    long long Done()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nDone;
    }
    long long Total()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nTotal;
    }
    std::string Joined()
    {
        // Each line ends with a newline; with no lines recorded the result is empty.
        std::string all;
        for (const std::string& line : Lines())
            all += line + "\n";
        return all;
    }

private:
    // Turns the user pointer set in the constructor back into the recorder.
    static CKitRecorder& Self(void* user) { return *static_cast<CKitRecorder*>(user); }
    void Note(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vLines.push_back(line);
        m_changed.notify_all();
    }

    tarnfold_kit* m_pKit;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_vLines;
    std::string m_strLastError;
    // Done and Total stay 0 until the first progress call.
    long long m_nDone = 0;
    long long m_nTotal = 0;
};

} // namespace tarnfold
