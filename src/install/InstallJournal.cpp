#include "InstallJournal.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/MD5.h"
#include "tarnfold/core/PathRules.h"
#include "tarnfold/core/SyncBatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

namespace tarnfold
{

namespace
{
const char HEADER[] = "tarnfold install journal 1\n";
// Every draft and staged folder of an install ends with this (the name
// CFileReplacement gives its drafts); nothing else is ever removed.
const char DRAFT_SUFFIX[] = ".tarnfold-draft";

void AppendField(std::string& record, const std::string& field)
{
    record += ' ';
    record += std::to_string(field.size());
    record += ':';
    record += field;
}

std::string Record(char kind, std::initializer_list<std::string> fields)
{
    std::string record(1, kind);
    for (const std::string& field : fields)
        AppendField(record, field);
    record += '\n';
    return record;
}

std::string Digest(const std::string& bytes)
{
    return CMd5::OfBytes(bytes.data(), bytes.size()).utf8_string();
}

std::string OpRecord(const CInstallJournal::SOp& op)
{
    switch (op.kind)
    {
    case CInstallJournal::KIND_RENAME:
        return Record(op.kind, {op.path, op.target});
    case CInstallJournal::KIND_CHMOD:
    case CInstallJournal::KIND_MKDIR:
    {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", op.mode);
        return Record(op.kind, {mode, op.path});
    }
    default:
        return Record(op.kind, {op.path});
    }
}

// Reads records one by one; stops (false) at the end or at anything torn.
class CRecordReader
{
public:
    explicit CRecordReader(const std::string& text) : m_text(text) {}
    size_t Offset() const { return m_nPos; }
    bool Next(char& kind, std::vector<std::string>& fields)
    {
        fields.clear();
        if (m_nPos >= m_text.size())
            return false;
        kind = m_text[m_nPos++];
        while (m_nPos < m_text.size() && m_text[m_nPos] == ' ')
        {
            ++m_nPos;
            size_t length = 0, digits = 0;
            while (m_nPos < m_text.size() && m_text[m_nPos] >= '0' && m_text[m_nPos] <= '9' &&
                   digits < 12)
            {
                length = length * 10 + static_cast<size_t>(m_text[m_nPos++] - '0');
                ++digits;
            }
            if (digits == 0 || m_nPos >= m_text.size() || m_text[m_nPos] != ':' ||
                m_text.size() - m_nPos - 1 < length)
                return false;
            fields.push_back(m_text.substr(m_nPos + 1, length));
            m_nPos += 1 + length;
        }
        if (m_nPos >= m_text.size() || m_text[m_nPos] != '\n')
            return false;
        ++m_nPos;
        return true;
    }

private:
    const std::string& m_text;
    size_t m_nPos = sizeof HEADER - 1;
};

bool ParseOp(char kind, const std::vector<std::string>& fields, CInstallJournal::SOp& op)
{
    op = CInstallJournal::SOp();
    op.kind = kind;
    switch (kind)
    {
    case CInstallJournal::KIND_RENAME:
        if (fields.size() != 2)
            return false;
        op.path = fields[0];
        op.target = fields[1];
        return true;
    case CInstallJournal::KIND_CHMOD:
    case CInstallJournal::KIND_MKDIR:
        if (fields.size() != 2)
            return false;
        op.mode = static_cast<unsigned>(std::strtoul(fields[0].c_str(), nullptr, 8)) & 07777;
        op.path = fields[1];
        return true;
    case CInstallJournal::KIND_UNLINK:
    case CInstallJournal::KIND_RMDIR:
    case CInstallJournal::KIND_UNLINK_NEW:
    case CInstallJournal::KIND_RMDIR_NEW:
    case CInstallJournal::KIND_VERSION:
        if (fields.size() != 1)
            return false;
        op.path = fields[0];
        return true;
    default:
        return false;
    }
}

int RemoveTreeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    ::remove(path);
    return 0;
}

} // namespace

CInstallJournal::CInstallJournal(std::string path, std::string application)
    : m_strPath(std::move(path)), m_strApplication(std::move(application))
{
}

CInstallJournal::~CInstallJournal()
{
    if (m_nFd >= 0)
        ::close(m_nFd);
}

bool CInstallJournal::Open()
{
    if (m_nFd >= 0)
        return true;
    // Never over a journal that is there: the recovery cleared this
    // application's own, and another application's is not ours to end.
    m_nFd = ::open(m_strPath.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_nFd < 0)
        return false;
    // The journal's name is durable before anything it records is created.
    std::string header = HEADER;
    if (!m_strApplication.empty())
        header += Record(KIND_APPLICATION, {m_strApplication});
    if (!Append(header))
        return false;
    CFileReplacement::SyncFolder(wxString::FromUTF8(ParentOf(m_strPath)));
    return true;
}

bool CInstallJournal::Append(const std::string& bytes)
{
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0)
    {
        const ssize_t written = ::write(m_nFd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

bool CInstallJournal::AppendFolders(const std::vector<std::string>& folders)
{
    std::string records;
    for (const std::string& folder : folders)
        if (m_declared.insert(folder).second)
        {
            m_folders.push_back(folder);
            records += Record(KIND_FOLDER, {folder});
        }
    // Durable before any draft in these folders exists.
    return Open() && Append(records) && CFileReplacement::SyncFile(m_nFd);
}

bool CInstallJournal::DeclareFolders(const std::vector<std::string>& folders)
{
    return AppendFolders(folders);
}

bool CInstallJournal::AddDraft(const std::string& draft)
{
    const std::string folder = ParentOf(draft);
    return m_declared.count(folder) != 0 || AppendFolders({folder});
}

bool CInstallJournal::WriteCommit(const std::vector<SOp>& plan)
{
    if (!Open())
        return false;
    std::string bytes;
    for (const SOp& op : plan)
        bytes += OpRecord(op);
    const std::string commit = Record(KIND_COMMIT, {std::to_string(plan.size()), Digest(bytes)});
    return Append(bytes + commit) && CFileReplacement::SyncFile(m_nFd);
}

bool CInstallJournal::MarkFailed()
{
    return m_nFd >= 0 && Append(Record(KIND_FAILED, {})) && CFileReplacement::SyncFile(m_nFd);
}

bool CInstallJournal::MarkFailed(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const std::string record = Record(KIND_FAILED, {});
    const bool marked =
        ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size()) &&
        CFileReplacement::SyncFile(fd);
    ::close(fd);
    return marked;
}

void CInstallJournal::Finish(const RemovalHook& beforeJournal)
{
    if (m_nFd < 0)
        return;
    ::close(m_nFd);
    m_nFd = -1;
    Remove(m_strPath, m_folders, beforeJournal);
    m_folders.clear();
    m_declared.clear();
}

CInstallJournal::SContent CInstallJournal::Read(const std::string& path)
{
    SContent content;
    struct stat info;
    content.exists = ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
    std::ifstream in(path, std::ios::binary);
    if (!content.exists || !in)
        return content;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.compare(0, sizeof HEADER - 1, HEADER) != 0)
        return content;

    CRecordReader reader(text);
    char kind;
    std::vector<std::string> fields;
    std::vector<SOp> plan;
    size_t planStart = 0;
    for (size_t start = reader.Offset(); reader.Next(kind, fields); start = reader.Offset())
    {
        if (kind == KIND_APPLICATION && fields.size() == 1 && start == sizeof HEADER - 1)
        {
            content.application = fields[0];
            continue;
        }
        if (kind == KIND_FOLDER && fields.size() == 1 && plan.empty())
        {
            content.folders.push_back(fields[0]);
            continue;
        }
        if (kind == KIND_COMMIT)
        {
            if (fields.size() == 2 && fields[0] == std::to_string(plan.size()) &&
                fields[1] == Digest(text.substr(planStart, start - planStart)))
            {
                content.plan = std::move(plan);
                content.committed = true;
                content.failed = reader.Next(kind, fields) && kind == KIND_FAILED;
            }
            break;
        }
        SOp op;
        if (!ParseOp(kind, fields, op))
            break;
        if (plan.empty())
            planStart = start;
        plan.push_back(op);
    }
    return content;
}

// rename(2) changes two names of one folder and follows no link: a
// rename's draft (or staged folder) is what is confined, and its target is
// the path logged. The target may be a link that an earlier step left
// dangling; it is replaced, not written through.
bool CInstallJournal::IsConfined(const SOp& op, const CPathConfinement& confinement,
                                 wxString& outside)
{
    if (op.kind == KIND_RENAME)
    {
        outside = wxString::FromUTF8(op.target);
        return confinement.Allows(wxString::FromUTF8(op.path));
    }
    outside = wxString::FromUTF8(op.path);
    return confinement.Allows(outside);
}

// True when op is done, also when it was found done already.
bool CInstallJournal::Apply(const SOp& op)
{
    switch (op.kind)
    {
    case KIND_RENAME:
    {
        struct stat info;
        if (::lstat(op.path.c_str(), &info) != 0 && errno == ENOENT)
            return true; // renamed before
        return ::rename(op.path.c_str(), op.target.c_str()) == 0;
    }
    case KIND_UNLINK:
        return ::unlink(op.path.c_str()) == 0 || errno == ENOENT;
    case KIND_RMDIR:
        return ::rmdir(op.path.c_str()) == 0 || errno == ENOENT;
    case KIND_CHMOD:
        return ::chmod(op.path.c_str(), static_cast<mode_t>(op.mode)) == 0;
    case KIND_UNLINK_NEW:
    case KIND_RMDIR_NEW:
    {
        const bool folder = op.kind == KIND_RMDIR_NEW;
        if ((folder ? ::rmdir(op.path.c_str()) : ::unlink(op.path.c_str())) == 0 || errno == ENOENT)
            return true;
        struct stat info;
        return ::lstat(op.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) != folder;
    }
    case KIND_MKDIR:
    {
        // A folder found there counts as made; its mode is set exactly
        // either way (the umask plays no part).
        struct stat info;
        if (::mkdir(op.path.c_str(), 0700) != 0 &&
            (errno != EEXIST || ::lstat(op.path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
            return false;
        return ::chmod(op.path.c_str(), static_cast<mode_t>(op.mode)) == 0;
    }
    default:
        return false;
    }
}

void CInstallJournal::AddToSync(const SOp& op, CSyncBatch& batch)
{
    switch (op.kind)
    {
    case KIND_RENAME:
        batch.AddFolder(ParentOf(op.target));
        break;
    case KIND_UNLINK:
    case KIND_RMDIR:
    case KIND_UNLINK_NEW:
    case KIND_RMDIR_NEW:
        batch.AddFolder(ParentOf(op.path));
        break;
    case KIND_MKDIR:
        batch.AddFolder(op.path);
        batch.AddFolder(ParentOf(op.path));
        break;
    case KIND_CHMOD:
        batch.AddFile(op.path);
        break;
    default:
        break;
    }
}

CInstallJournal::SReplay CInstallJournal::Replay(const std::vector<SOp>& plan,
                                                 const CPathConfinement& confinement,
                                                 CSyncBatch& published, const StepHook& step,
                                                 const FailureHook& failed)
{
    SReplay outcome;
    for (size_t n = 0; n < plan.size(); ++n)
    {
        if (step)
            step(static_cast<int>(n));
        const SOp& op = plan[n];
        if (op.kind == KIND_VERSION)
        {
            outcome.hasVersion = true;
            outcome.version = op.path;
            continue;
        }
        wxString outside;
        const bool confined = IsConfined(op, confinement, outside);
        if (confined && Apply(op))
        {
            AddToSync(op, published);
            continue;
        }
        outcome.complete = false;
        if (failed)
            failed(op, confined ? wxString() : outside);
        if (confined)
            AddToSync(op, published); // what a failed step did change
    }
    if (step)
        step(static_cast<int>(plan.size()));
    return outcome;
}

void CInstallJournal::RemoveDraft(const std::string& path)
{
    if (!EndsWith(path, DRAFT_SUFFIX))
        return;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return;
    if (S_ISDIR(info.st_mode))
        ::nftw(path.c_str(), RemoveTreeEntry, 16, FTW_DEPTH | FTW_PHYS);
    else
        ::unlink(path.c_str());
}

namespace
{
// Removes the drafts with a few threads at once: a removal that gives
// blocks back can wait milliseconds for the file system's journal (a disk
// that discards freed blocks at once), and the waits of removals that run
// together overlap (1000 files: 1.7 s one by one, 0.1 s with eight threads).
void RemoveDrafts(const std::vector<std::string>& drafts)
{
    constexpr size_t PER_THREAD = 64, MAX_THREADS = 8;
    const size_t wanted = std::min(MAX_THREADS, (drafts.size() + PER_THREAD - 1) / PER_THREAD);
    std::atomic<size_t> next{0};
    auto work = [&]
    {
        for (size_t n; (n = next++) < drafts.size();)
            CInstallJournal::RemoveDraft(drafts[n]);
    };
    std::vector<std::thread> helpers;
    for (size_t n = 1; n < wanted; ++n)
    {
        try
        {
            helpers.emplace_back(work);
        }
        catch (const std::system_error&)
        {
            break; // fewer threads, same work
        }
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
}
} // namespace

// The drafts' removals are not flushed: one that a power cut loses leaves
// a hidden draft that the next install of its target clears (flushing
// would wait for the disk to take back the blocks of every file removed).
// The journal's removal is: a journal that outlived its clean-up would be
// replayed at the next start against drafts that are gone.
void CInstallJournal::Remove(const std::string& path, const std::vector<std::string>& folders,
                             const RemovalHook& beforeJournal)
{
    std::vector<std::string> drafts;
    for (const std::string& folder : folders)
        if (DIR* dir = ::opendir(folder.c_str()))
        {
            while (const dirent* item = ::readdir(dir))
                if (EndsWith(item->d_name, DRAFT_SUFFIX))
                    drafts.push_back(folder + (folder == "/" ? "" : "/") + item->d_name);
            ::closedir(dir);
        }
    RemoveDrafts(drafts);
    if (beforeJournal)
        beforeJournal();
    if (::unlink(path.c_str()) != 0)
        return;
    const int folder = ::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0)
    {
        (void)CFileReplacement::SyncFile(folder); // F_FULLFSYNC on macOS
        ::close(folder);
    }
}

} // namespace tarnfold
