// The kit object behind the C interface: one worker thread per kit serves
// the runs of the updater and the automatic checks; the C functions only
// set what the worker reads, under the kit's lock.
#include "tarnfold/kit/kit.h"

#include "tarnfold/kit/CheckSchedule.h"
#include "tarnfold/kit/KitLink.h"
#include "tarnfold/kit/KitTexts.h"
#include "tarnfold/link/Messages.h"

#include <ace/Init_ACE.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tarnfold;

namespace
{

// The updater waits this long after "Update: Now" before it replaces the
// application's files (docs/ipc.md).
constexpr unsigned SHUTDOWN_DEADLINE_MS = 1500;
// How often the worker looks at answers, the clock and a stop while it waits.
constexpr int POLL_MS = 50;
// How long a kit that stops waits for an updater whose link it closed.
constexpr int REAP_MS = 2000;
constexpr size_t MIN_POOL = 1024 * 1024;
// How long an application that the updater started waits for it to link up
// (the updater tries every tenth of a second).
constexpr int ATTACH_WAIT_MS = 30000;

enum EQuestion
{
    QUESTION_NONE,
    QUESTION_UPDATE,
    QUESTION_INSTALL
};

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

long long SystemClock(void*)
{
    return static_cast<long long>(std::time(nullptr));
}

// The updater's proxy parameter (main.cpp's usage). Kept in one place: a
// later updater may take it another way than on its command line.
std::string ProxyText(const tarnfold_kit_proxy& proxy)
{
    std::string text = "ProxyHost=" + std::string(proxy.host) +
                       ",Port=" + std::to_string(proxy.port) +
                       ",Type=" + std::string(proxy.type != nullptr ? proxy.type : "HTTP");
    if (proxy.user != nullptr && *proxy.user != '\0')
        text += ",Authentication=true,UserName=" + std::string(proxy.user) +
                ",Password=" + std::string(proxy.password != nullptr ? proxy.password : "");
    return text;
}

// The last line of the updater's log that tells of a failure. A line that
// says why something was refused ("updatefile.xml refused: bad signature:
// ...") says more than the error line after it ("ERROR: file corrupt"), so
// the last such line wins.
std::string LastErrorLine(const std::string& logPath)
{
    std::ifstream file(logPath, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    std::string last, lastRefusal;
    std::istringstream lines(content.str());
    for (std::string line; std::getline(lines, line);)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower.find("refused") != std::string::npos)
            lastRefusal = line;
        for (const char* word : {"error", "refused", "failed", "cannot", "could not"})
            if (lower.find(word) != std::string::npos)
            {
                last = line;
                break;
            }
    }
    return lastRefusal.empty() ? last : lastRefusal;
}

} // namespace

struct tarnfold_kit
{
    explicit tarnfold_kit(const std::string& bundle)
        : m_strBundle(bundle), m_random(std::random_device{}())
    {
        ACE::init();
        m_worker = std::thread([this] { WorkerMain(); });
    }

    ~tarnfold_kit()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
        }
        m_cvWork.notify_all();
        m_worker.join();
        std::error_code error;
        if (!m_strPoolUsed.empty())
            std::filesystem::remove_all(m_strPoolUsed, error);
        ACE::fini();
    }

    // ---- settings (any thread)

    std::mutex m_mutex;
    std::condition_variable m_cvWork; // the worker: a run, a stop, the schedule
    std::condition_variable m_cvIdle; // tarnfold_kit_wait
    tarnfold_kit_callbacks m_callbacks = {};
    std::string m_strBundle;
    std::string m_strUpdater;
    unsigned short m_nPort = IPC_PORT;
    size_t m_nPoolBytes = MIN_POOL;
    std::string m_strPoolFolder;
    std::string m_strDataFolder;
    bool m_bProxy = false;
    std::string m_strProxy;
    bool m_bChannels = false;
    std::string m_strChannels;
    tarnfold_kit_clock m_clock = SystemClock;
    void* m_pClockUser = nullptr;
    CCheckSchedule m_schedule;
    bool m_bScheduleLoaded = false;
    std::mt19937_64 m_random;

    // ---- the run (shared under the lock)

    bool m_bStop = false;
    bool m_bRunning = false;    // from a started run to its end
    bool m_bDelivering = false; // ... and to the end of its finished callback
    bool m_bShutdown = false;   // the application was asked to quit
    bool m_bRunReady = false;   // a started run waits for the worker
    bool m_bReinstall = false;
    // The run serves an updater that started this application and links up
    // with it (a health check, a revert's notice); it has no finished
    // callback. Once per kit.
    bool m_bAttached = false;
    bool m_bAttachTried = false;
    CKitListener m_listener;   // the worker's while a run goes on
    CUpdaterProcess m_process; // the worker's while a run goes on
    std::string m_strPoolUsed;
    EQuestion m_eQuestion = QUESTION_NONE;
    bool m_bCritical = false;
    bool m_bReady = false;       // the application said it works
    bool m_bHealthAsked = false; // a health check waits for it
    std::deque<std::string> m_qAnswers;
    int m_nOutcome = -1;
    bool m_bNowSent = false;

    std::thread m_worker;

    // ---- helpers (lock held)

    long long Now() { return m_clock(m_pClockUser); }

    std::string DataFolder() const
    {
        if (!m_strDataFolder.empty())
            return m_strDataFolder;
        return Environment("HOME") + "/Library/Application Support/Tarnfold2";
    }
    std::string ScheduleFile() const { return DataFolder() + "/kit-schedule.txt"; }
    std::string UpdaterLog() const { return DataFolder() + "/update/temp/update.txt"; }

    std::string PoolFolder() const
    {
        if (!m_strPoolFolder.empty())
            return m_strPoolFolder;
        std::string base = Environment("XDG_RUNTIME_DIR");
        if (base.empty())
            base = Environment("TMPDIR");
        if (base.empty())
            base = "/tmp";
        // One folder right under the shared base: the whole path below it
        // is then checked as private.
        return base + "/tarnfold-kit-" + std::to_string(geteuid()) + "-" + std::to_string(m_nPort);
    }

    void LoadSchedule()
    {
        if (m_bScheduleLoaded)
            return;
        m_schedule.Load(ScheduleFile());
        DrawDelay();
        m_bScheduleLoaded = true;
    }

    // The data folder may not exist before the updater's first run.
    void SaveSchedule()
    {
        std::error_code error;
        std::filesystem::create_directories(DataFolder(), error);
        m_schedule.Save(ScheduleFile());
    }

    void DrawDelay()
    {
        const long long jitter = m_schedule.GetJitter();
        m_schedule.SetDelay(jitter > 0 ? static_cast<long long>(m_random() % (jitter + 1)) : 0);
    }

    std::vector<std::string> Arguments(int flags) const
    {
        std::vector<std::string> args;
        if (m_bProxy)
            args.push_back(m_strProxy);
        if (m_bChannels)
            args.push_back("--channels=" + m_strChannels);
        if ((flags & TARNFOLD_KIT_CHECK_USER) != 0)
            args.push_back("--user-check");
        return args;
    }

    std::string UpdaterPath() const
    {
        return !m_strUpdater.empty() ? m_strUpdater : m_strBundle + "/Contents/MacOS/updater";
    }

    void ResetRun(bool bReinstall)
    {
        m_bRunning = true;
        m_bDelivering = true;
        m_bRunReady = true;
        m_bReinstall = bReinstall;
        m_bAttached = false;
        m_bShutdown = false;
        m_eQuestion = QUESTION_NONE;
        m_bCritical = false;
        m_bHealthAsked = false;
        m_qAnswers.clear();
        m_nOutcome = -1;
        m_bNowSent = false;
    }

    // Listens and starts the updater; the worker serves the run.
    int StartCheck(std::unique_lock<std::mutex>&, int flags)
    {
        if (m_bRunning)
            return TARNFOLD_KIT_E_BUSY;
        std::string why;
        const std::string folder = PoolFolder();
        if (!PreparePrivateFolder(folder, why))
            return TARNFOLD_KIT_E_POOL;
        if (!m_listener.Open(m_nPort, folder, m_nPoolBytes, why))
            return TARNFOLD_KIT_E_LISTEN;
        m_strPoolUsed = folder;
        if (!m_process.Start(UpdaterPath(), Arguments(flags), why))
        {
            m_listener.Close();
            return TARNFOLD_KIT_E_START;
        }
        LoadSchedule();
        m_schedule.SetLastCheck(Now());
        SaveSchedule(); // a check that cannot be noted still runs
        DrawDelay();
        ResetRun(false);
        m_cvWork.notify_all();
        return TARNFOLD_KIT_OK;
    }

    // The updater that started this application waits to link up with it
    // (ENV_UPDATER_WAITS): listen for it, without starting one. Nothing to
    // do when it cannot listen: the updater then stops waiting by itself.
    void StartAttached()
    {
        m_bAttachTried = true;
        if (m_bRunning || Environment(ENV_UPDATER_WAITS) != "1")
            return;
        std::string why;
        const std::string folder = PoolFolder();
        if (!PreparePrivateFolder(folder, why) ||
            !m_listener.Open(m_nPort, folder, m_nPoolBytes, why))
            return;
        m_strPoolUsed = folder;
        ResetRun(false);
        m_bAttached = true;
        m_cvWork.notify_all();
    }

    int StartReinstall()
    {
        if (m_bRunning)
            return TARNFOLD_KIT_E_BUSY;
        std::string why;
        if (!m_process.Start(UpdaterPath(), {"Reinstall"}, why))
            return TARNFOLD_KIT_E_START;
        ResetRun(true);
        m_cvWork.notify_all();
        return TARNFOLD_KIT_OK;
    }

    int Answer(int answer)
    {
        const char* text = KitAnswerText(answer);
        if (text == nullptr)
            return TARNFOLD_KIT_E_ARGUMENT;
        if (!m_bRunning || m_bReinstall)
            return TARNFOLD_KIT_E_NO_QUESTION;
        int outcome = TARNFOLD_KIT_OUTCOME_DECLINED;
        switch (m_eQuestion)
        {
        case QUESTION_UPDATE:
            if (answer == TARNFOLD_KIT_ANSWER_SKIP && m_bCritical)
                return TARNFOLD_KIT_E_ARGUMENT;
            // "Now" to the update question counts as "Yes" (the install
            // question follows); sent as "Yes", it cannot read as the
            // install's "Now" here.
            if (answer == TARNFOLD_KIT_ANSWER_YES || answer == TARNFOLD_KIT_ANSWER_NOW)
            {
                outcome = -1;
                text = ANSWER_YES;
            }
            break;
        case QUESTION_INSTALL:
            // "Update: Yes" here would download again; a skip fits no install.
            if (answer == TARNFOLD_KIT_ANSWER_YES || answer == TARNFOLD_KIT_ANSWER_SKIP)
                return TARNFOLD_KIT_E_ARGUMENT;
            if (answer == TARNFOLD_KIT_ANSWER_NOW)
                outcome = TARNFOLD_KIT_OUTCOME_INSTALLING;
            else if (answer == TARNFOLD_KIT_ANSWER_LATER)
                outcome = TARNFOLD_KIT_OUTCOME_POSTPONED;
            break;
        case QUESTION_NONE:
            // "Update: No" while no question is open ends the run: the
            // check or the download stops. After "Update: Now" the install
            // runs to its end whatever comes.
            if (answer != TARNFOLD_KIT_ANSWER_NO || m_nOutcome == TARNFOLD_KIT_OUTCOME_INSTALLING)
                return TARNFOLD_KIT_E_NO_QUESTION;
            break;
        }
        m_eQuestion = QUESTION_NONE;
        if (outcome != -1)
            m_nOutcome = outcome;
        m_qAnswers.push_back(text);
        return TARNFOLD_KIT_OK;
    }

    // ---- the worker

    void WorkerMain()
    {
        // A send on a link the updater dropped must not end the
        // application: SIGPIPE stays blocked on this thread (it is the
        // only one that sends).
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_bStop)
        {
            if (m_bRunReady)
            {
                m_bRunReady = false;
                const tarnfold_kit_callbacks callbacks = m_callbacks;
                const bool bReinstall = m_bReinstall;
                const bool bAttached = m_bAttached;
                lock.unlock();
                tarnfold_kit_result result = {};
                const bool bEnded = bReinstall  ? ServeReinstall(result)
                                    : bAttached ? ServeAttached(callbacks)
                                                : Serve(callbacks, result);
                if (!bEnded)
                    LeaveRun();
                // Only a run that failed has an error to tell (the log
                // notes "no new version" as an error too).
                const bool bFailed = result.outcome == TARNFOLD_KIT_OUTCOME_FAILED ||
                                     result.outcome == TARNFOLD_KIT_OUTCOME_LOST ||
                                     result.outcome == TARNFOLD_KIT_OUTCOME_NOT_INSTALLED;
                const std::string lastError =
                    bEnded && bFailed ? LastErrorLine(UpdaterLogUnlocked()) : "";
                result.last_error = lastError.c_str();
                m_listener.Close();
                // The run is over before its last callback, so that the
                // callback may start the next one; waiters wake after it.
                lock.lock();
                m_bRunning = false;
                m_eQuestion = QUESTION_NONE;
                m_qAnswers.clear();
                lock.unlock();
                if (bEnded && !bAttached && callbacks.finished != nullptr)
                    callbacks.finished(callbacks.user, &result);
                lock.lock();
                m_bDelivering = false;
                m_cvIdle.notify_all();
                continue;
            }
            if (m_schedule.IsEnabled())
            {
                LoadSchedule();
                if (m_schedule.IsDue(Now()))
                {
                    // A check that cannot start (another client listens)
                    // counts as made: the next one comes an interval later.
                    if (StartCheck(lock, 0) != TARNFOLD_KIT_OK)
                    {
                        m_schedule.SetLastCheck(Now());
                        SaveSchedule();
                        DrawDelay();
                    }
                    continue;
                }
            }
            long long wait = 60;
            if (m_schedule.IsEnabled())
                wait = std::clamp(m_schedule.NextDue(Now()) - Now(), 1LL, 60LL);
            m_cvWork.wait_for(lock, std::chrono::seconds(wait));
        }
    }

    // A stop in the middle of a run: the link closes (the updater's run
    // ends; an install after "Update: Now" goes on without us), and an
    // updater that has nothing more to do is reaped.
    void LeaveRun()
    {
        m_listener.Close();
        bool bInstalling = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            bInstalling = m_nOutcome == TARNFOLD_KIT_OUTCOME_INSTALLING;
        }
        int status = 0, signal = 0;
        if (!bInstalling)
            m_process.Ended(REAP_MS, status, signal);
    }

    std::string UpdaterLogUnlocked()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return UpdaterLog();
    }

    bool Stopping()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bStop;
    }

    bool ServeReinstall(tarnfold_kit_result& result)
    {
        int status = 0, signal = 0;
        while (!m_process.Ended(POLL_MS, status, signal))
            if (Stopping())
                return false;
        result.exit_status = status;
        result.signal = signal;
        result.outcome =
            status == 0 ? TARNFOLD_KIT_OUTCOME_INSTALLED : TARNFOLD_KIT_OUTCOME_NOT_INSTALLED;
        return true;
    }

    // Serves the updater that started this application, one connection
    // that brings texts, until it closes the link; false when the kit
    // stopped first.
    bool ServeAttached(const tarnfold_kit_callbacks& callbacks)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(ATTACH_WAIT_MS);
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (Stopping())
                return false;
            if (m_listener.Accept(POLL_MS * 4) && ServeConnection(callbacks))
                break;
        }
        return true;
    }

    // Serves one run to its end: false when the kit stopped first (then no
    // callback may run).
    bool Serve(const tarnfold_kit_callbacks& callbacks, tarnfold_kit_result& result)
    {
        int status = 0, signal = 0;
        bool bEnded = false;
        bool bAnyText = false;
        // Keep accepting until a connection brings a text: one that closes
        // before any is something probing the port.
        while (!bAnyText && !bEnded)
        {
            if (Stopping())
                return false;
            if (m_process.Ended(0, status, signal))
            {
                bEnded = true;
                break;
            }
            if (!m_listener.Accept(POLL_MS * 4))
                continue;
            bAnyText = ServeConnection(callbacks);
        }
        m_listener.Close();
        if (bAnyText)
            while (!m_process.Ended(POLL_MS, status, signal))
                if (Stopping())
                    return false;
        result.exit_status = status;
        result.signal = signal;
        int outcome = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            outcome = m_nOutcome;
        }
        if (outcome == -1)
        {
            const bool bNoLink = !bAnyText;
            const std::string why =
                bNoLink ? "the updater ended without taking the link (exit status " +
                              std::to_string(status) + ")"
                : signal != 0
                    ? "the updater ended without a report (signal " + std::to_string(signal) + ")"
                    : "the updater ended without a report (exit status " + std::to_string(status) +
                          ")";
            if (callbacks.error != nullptr)
                callbacks.error(callbacks.user,
                                bNoLink ? TARNFOLD_KIT_ERROR_NO_LINK
                                        : TARNFOLD_KIT_ERROR_UPDATER_LOST,
                                why.c_str());
            outcome = TARNFOLD_KIT_OUTCOME_LOST;
        }
        result.outcome = outcome;
        return true;
    }

    // The texts of one connection; true when it brought any.
    bool ServeConnection(const tarnfold_kit_callbacks& callbacks)
    {
        bool bAnyText = false;
        for (;;)
        {
            if (Stopping())
                return bAnyText;
            SendAnswers(callbacks);
            std::string text;
            const int count = m_listener.Receive(text, POLL_MS);
            if (count == 0)
                return bAnyText;
            if (count < 0)
                continue;
            bAnyText = true;
            Deliver(callbacks, text);
        }
    }

    void SendAnswers(const tarnfold_kit_callbacks& callbacks)
    {
        for (;;)
        {
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_qAnswers.empty())
                    return;
                answer = m_qAnswers.front();
                m_qAnswers.pop_front();
            }
            const bool bSent = m_listener.Send(answer);
            if (bSent && answer == ANSWER_NOW)
            {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_bNowSent = true;
                }
                if (callbacks.shutdown_requested != nullptr)
                    callbacks.shutdown_requested(callbacks.user, SHUTDOWN_DEADLINE_MS);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_bShutdown = true;
                m_cvIdle.notify_all();
            }
        }
    }

    void Deliver(const tarnfold_kit_callbacks& callbacks, const std::string& text)
    {
        void* user = callbacks.user;
        if (callbacks.text != nullptr)
            callbacks.text(user, text.c_str());
        const SKitText read = ReadKitText(text);
        switch (read.eKind)
        {
        case KIT_TEXT_CHECKING:
            if (callbacks.checking != nullptr)
                callbacks.checking(user);
            break;
        case KIT_TEXT_NO_UPDATE:
            SetOutcome(TARNFOLD_KIT_OUTCOME_NO_UPDATE);
            if (callbacks.no_update != nullptr)
                callbacks.no_update(user);
            break;
        case KIT_TEXT_UPDATE_REQUEST:
        case KIT_TEXT_INFO_UPDATE:
        case KIT_TEXT_NOT_SUPPORTED:
            DeliverRelease(callbacks, read);
            break;
        case KIT_TEXT_DOWNLOAD:
            if (callbacks.download_started != nullptr)
                callbacks.download_started(user);
            break;
        case KIT_TEXT_PROGRESS:
            if (callbacks.progress != nullptr)
                callbacks.progress(user, read.nDone, read.nTotal);
            break;
        case KIT_TEXT_INSTALL_REQUEST:
            Ask(QUESTION_INSTALL, false);
            if (callbacks.ready_to_install != nullptr)
                callbacks.ready_to_install(user);
            break;
        case KIT_TEXT_HEALTH_REQUEST:
            if (callbacks.health_check != nullptr)
                callbacks.health_check(user, read.strVersion.c_str());
            AskHealth();
            break;
        case KIT_TEXT_REVERTED:
            // The update did not hold: the run ends with the old version.
            SetOutcome(TARNFOLD_KIT_OUTCOME_FAILED);
            if (callbacks.reverted != nullptr)
                callbacks.reverted(user, read.strVersion.c_str(), read.strReason.c_str());
            break;
        case KIT_TEXT_ERROR:
            SetOutcome(TARNFOLD_KIT_OUTCOME_FAILED);
            if (callbacks.error != nullptr)
                callbacks.error(user, read.nError, text.c_str());
            break;
        case KIT_TEXT_OTHER:
            break;
        }
    }

    void DeliverRelease(const tarnfold_kit_callbacks& callbacks, const SKitText& read)
    {
        tarnfold_kit_update update = {};
        update.version = read.strVersion.c_str();
        update.description = read.strDescription.c_str();
        update.channel = read.strChannel.c_str();
        update.link = read.strLink.c_str();
        update.reason = read.strReason.c_str();
        update.needs_answer = read.eKind == KIT_TEXT_UPDATE_REQUEST;
        update.critical = read.bCritical;
        update.major_upgrade = read.bMajorUpgrade;
        update.informational = read.eKind == KIT_TEXT_INFO_UPDATE;
        update.not_supported = read.eKind == KIT_TEXT_NOT_SUPPORTED;
        update.recall = read.bRecall;
        // Information ends a run as "no update" unless a question follows
        // (an older eligible release after one this system does not meet).
        if (update.needs_answer)
        {
            SetOutcome(-1);
            Ask(QUESTION_UPDATE, read.bCritical);
        }
        else
            SetOutcome(TARNFOLD_KIT_OUTCOME_NO_UPDATE);
        if (callbacks.update_found != nullptr)
            callbacks.update_found(callbacks.user, &update);
    }

    void SetOutcome(int outcome)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nOutcome = outcome;
    }

    // Opens the question before its callback runs, so that the callback
    // may answer it at once.
    void Ask(EQuestion question, bool bCritical)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_eQuestion = question;
        m_bCritical = bCritical;
    }

    void AskHealth()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bReady)
            m_qAnswers.push_back(ANSWER_HEALTHY);
        else
            m_bHealthAsked = true;
    }

    void Ready()
    {
        m_bReady = true;
        if (m_bHealthAsked && m_bRunning)
            m_qAnswers.push_back(ANSWER_HEALTHY);
        m_bHealthAsked = false;
        // An application that never says it works is never linked with:
        // the updater's health check then undoes its install.
        if (!m_bAttachTried)
            StartAttached();
    }
};

// ---------------------------------------------------------------------------
// The C interface

#define KIT_LOCK(kit)                                                                              \
    if ((kit) == nullptr)                                                                          \
        return TARNFOLD_KIT_E_ARGUMENT;                                                            \
    std::unique_lock<std::mutex> lock((kit)->m_mutex)

extern "C"
{

    int tarnfold_kit_create(const char* bundle_path, tarnfold_kit** kit)
    {
        if (kit == nullptr)
            return TARNFOLD_KIT_E_ARGUMENT;
        *kit = nullptr;
        if (bundle_path == nullptr)
            return TARNFOLD_KIT_E_ARGUMENT;
        *kit = new tarnfold_kit(bundle_path);
        return TARNFOLD_KIT_OK;
    }

    void tarnfold_kit_destroy(tarnfold_kit* kit)
    {
        delete kit;
    }

    int tarnfold_kit_set_callbacks(tarnfold_kit* kit, const tarnfold_kit_callbacks* callbacks)
    {
        KIT_LOCK(kit);
        kit->m_callbacks = callbacks != nullptr ? *callbacks : tarnfold_kit_callbacks{};
        return TARNFOLD_KIT_OK;
    }

    int tarnfold_kit_set_updater(tarnfold_kit* kit, const char* path)
    {
        KIT_LOCK(kit);
        kit->m_strUpdater = path != nullptr ? path : "";
        return TARNFOLD_KIT_OK;
    }

    int tarnfold_kit_set_port(tarnfold_kit* kit, unsigned short port)
    {
        KIT_LOCK(kit);
        if (port == 0)
            return TARNFOLD_KIT_E_ARGUMENT;
        kit->m_nPort = port;
        return TARNFOLD_KIT_OK;
    }

    int tarnfold_kit_set_pool_size(tarnfold_kit* kit, size_t bytes)
    {
        KIT_LOCK(kit);
        if (bytes < MIN_POOL || bytes > IPC_MAX_POOL_BYTES)
            return TARNFOLD_KIT_E_ARGUMENT;
        kit->m_nPoolBytes = bytes;
        return TARNFOLD_KIT_OK;
    }

    int tarnfold_kit_set_pool_folder(tarnfold_kit* kit, const char* path)
    {
        KIT_LOCK(kit);
        if (path != nullptr && *path != '\0' && *path != '/')
            return TARNFOLD_KIT_E_ARGUMENT;
        kit->m_strPoolFolder = path != nullptr ? path : "";
        return TARNFOLD_KIT_OK;
    }

    int tarnfold_kit_set_data_folder(tarnfold_kit* kit, const char* path)
    {
        KIT_LOCK(kit);
        kit->m_strDataFolder = path != nullptr ? path : "";
        kit->m_bScheduleLoaded = false;
        return TARNFOLD_KIT_OK;
    }

    int tarnfold_kit_set_proxy(tarnfold_kit* kit, const tarnfold_kit_proxy* proxy)
    {
        KIT_LOCK(kit);
        if (proxy != nullptr && (proxy->host == nullptr || *proxy->host == '\0' ||
                                 proxy->port <= 0 || proxy->port > 65535))
            return TARNFOLD_KIT_E_ARGUMENT;
        kit->m_bProxy = proxy != nullptr;
        kit->m_strProxy = proxy != nullptr ? ProxyText(*proxy) : "";
        return TARNFOLD_KIT_OK;
    }

    int tarnfold_kit_set_channels(tarnfold_kit* kit, const char* channels)
    {
        KIT_LOCK(kit);
        kit->m_bChannels = channels != nullptr;
        kit->m_strChannels = channels != nullptr ? channels : "";
        return TARNFOLD_KIT_OK;
    }

    int tarnfold_kit_set_clock(tarnfold_kit* kit, tarnfold_kit_clock clock, void* user)
    {
        KIT_LOCK(kit);
        kit->m_clock = clock != nullptr ? clock : SystemClock;
        kit->m_pClockUser = user;
        kit->m_cvWork.notify_all();
        return TARNFOLD_KIT_OK;
    }

    int tarnfold_kit_check(tarnfold_kit* kit, int flags)
    {
        KIT_LOCK(kit);
        return kit->StartCheck(lock, flags);
    }

    int tarnfold_kit_reinstall(tarnfold_kit* kit)
    {
        KIT_LOCK(kit);
        return kit->StartReinstall();
    }

    int tarnfold_kit_answer(tarnfold_kit* kit, int answer)
    {
        KIT_LOCK(kit);
        return kit->Answer(answer);
    }

    int tarnfold_kit_ready(tarnfold_kit* kit)
    {
        KIT_LOCK(kit);
        kit->Ready();
        return TARNFOLD_KIT_OK;
    }

    int tarnfold_kit_wait(tarnfold_kit* kit, int timeout_ms)
    {
        KIT_LOCK(kit);
        const auto done = [kit] { return !kit->m_bDelivering || kit->m_bShutdown; };
        if (timeout_ms < 0)
        {
            kit->m_cvIdle.wait(lock, done);
            return TARNFOLD_KIT_OK;
        }
        return kit->m_cvIdle.wait_for(lock, std::chrono::milliseconds(timeout_ms), done)
                   ? TARNFOLD_KIT_OK
                   : TARNFOLD_KIT_E_TIMEOUT;
    }

    int tarnfold_kit_running(tarnfold_kit* kit)
    {
        if (kit == nullptr)
            return 0;
        std::lock_guard<std::mutex> lock(kit->m_mutex);
        return kit->m_bDelivering ? 1 : 0;
    }

    int tarnfold_kit_set_automatic_checks(tarnfold_kit* kit, int on)
    {
        KIT_LOCK(kit);
        kit->m_schedule.SetEnabled(on != 0);
        kit->m_cvWork.notify_all();
        return TARNFOLD_KIT_OK;
    }

    int tarnfold_kit_set_check_interval(tarnfold_kit* kit, long long seconds)
    {
        KIT_LOCK(kit);
        if (!kit->m_schedule.SetInterval(seconds))
            return TARNFOLD_KIT_E_ARGUMENT;
        kit->m_cvWork.notify_all();
        return TARNFOLD_KIT_OK;
    }

    int tarnfold_kit_set_check_jitter(tarnfold_kit* kit, long long seconds)
    {
        KIT_LOCK(kit);
        if (!kit->m_schedule.SetJitter(seconds))
            return TARNFOLD_KIT_E_ARGUMENT;
        kit->DrawDelay();
        kit->m_cvWork.notify_all();
        return TARNFOLD_KIT_OK;
    }

    long long tarnfold_kit_last_check(tarnfold_kit* kit)
    {
        if (kit == nullptr)
            return 0;
        std::lock_guard<std::mutex> lock(kit->m_mutex);
        kit->LoadSchedule();
        return kit->m_schedule.GetLastCheck();
    }

    long long tarnfold_kit_next_check(tarnfold_kit* kit)
    {
        if (kit == nullptr)
            return 0;
        std::lock_guard<std::mutex> lock(kit->m_mutex);
        kit->LoadSchedule();
        return kit->m_schedule.NextDue(kit->Now());
    }

    int tarnfold_kit_poll_schedule(tarnfold_kit* kit)
    {
        KIT_LOCK(kit);
        kit->m_cvWork.notify_all();
        return TARNFOLD_KIT_OK;
    }

    const char* tarnfold_kit_status_name(int status)
    {
        static const char* const NAMES[] = {"TARNFOLD_KIT_OK",
                                            "TARNFOLD_KIT_E_ARGUMENT",
                                            "TARNFOLD_KIT_E_BUSY",
                                            "TARNFOLD_KIT_E_LISTEN",
                                            "TARNFOLD_KIT_E_POOL",
                                            "TARNFOLD_KIT_E_START",
                                            "TARNFOLD_KIT_E_NO_QUESTION",
                                            "TARNFOLD_KIT_E_FILE",
                                            "TARNFOLD_KIT_E_TIMEOUT"};
        if (status < 0 || status >= static_cast<int>(sizeof NAMES / sizeof NAMES[0]))
            return "TARNFOLD_KIT_E_UNKNOWN";
        return NAMES[status];
    }

} // extern "C"
