// libFuzzer target: the link's answer decoding. One message from the client
// application goes to the IPC handler as the IPC thread hands it over (the
// bytes, then a zero byte that ends the receive buffer); the handler reads
// the text up to the first zero byte as UTF-8 and must post exactly one task
// event, EVT_TASK_CONTROL CONTROL_CLIENT_ANSWER, whose value is what the
// first matching answer stands for ("Update: Yes", "Update: Dealy",
// "Update: Now", else a refusal); the application decides what it does by
// the open question. A text that is not UTF-8 reads as no answer: its event
// is only checked against what the bytes could stand for.
#include "FuzzEnvironment.h"

#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/TaskCodes.h"
#include "tarnfold/link/UpdateClient.h"

#include <ace/Init_ACE.h>

#include <wx/app.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnfold
{

namespace
{
using tarnfold_fuzz::Check;

struct Posted
{
    int type;
    unsigned int code;
    unsigned long long value;
};
std::vector<Posted> g_posted;

void Record(wxEvent& event)
{
    const auto& task = static_cast<const CTaskEvent&>(event);
    g_posted.push_back({task.GetEventType(), task.GetCode(), task.GetValue()});
}

CClientHandler* g_handler = nullptr;

bool Contains(const std::string& text, const char* answer)
{
    return text.find(answer) != std::string::npos;
}

bool IsAscii(const std::string& text)
{
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tarnfold_fuzz::SetUp();
    ACE::init();
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (!app)
        std::abort();
    for (wxEventType type : {EVT_TASK_START, EVT_TASK_COMPLETE, EVT_TASK_CONTROL, EVT_TASK_ERROR,
                             EVT_UPDATE_FILEPROGRESS, EVT_UPDATE_TOTALROGRESS})
        app->Bind(wxEventTypeTag<wxEvent>(type), &Record);
    g_handler = new CClientHandler;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string buffer(reinterpret_cast<const char*>(data), size);
    const std::string text = buffer.substr(0, buffer.find('\0'));
    buffer.push_back('\0');

    g_posted.clear();
    g_handler->on_ipc_read(g_handler->peer(), buffer.data(), static_cast<int>(size));
    wxAppConsole::GetInstance()->ProcessPendingEvents();

    Check(g_posted.size() == 1, "one message posts exactly one event");
    const Posted& e = g_posted[0];
    Check(e.type == EVT_TASK_CONTROL && e.code == CONTROL_CLIENT_ANSWER,
          "an answer is posted as CONTROL_CLIENT_ANSWER");
    const bool yes = e.value == ANSWER_IS_YES;
    const bool now = e.value == ANSWER_IS_NOW;
    const bool dealy = e.value == ANSWER_IS_DEALY;
    const bool skip = e.value == ANSWER_IS_SKIP;
    const bool healthy = e.value == ANSWER_IS_HEALTHY;
    Check(yes || now || dealy || skip || healthy || e.value == ANSWER_IS_OTHER,
          "the value is an answer kind");
    if (healthy)
        Check(Contains(text, "Update: Healthy") && !Contains(text, "Update: Yes") &&
                  !Contains(text, "Update: Now") && !Contains(text, "Update: Dealy") &&
                  !Contains(text, "Update: Skip"),
              "\"Update: Healthy\" only when it is there and no other answer comes first");
    if (skip)
        Check(Contains(text, "Update: Skip") && !Contains(text, "Update: Yes") &&
                  !Contains(text, "Update: Now") && !Contains(text, "Update: Dealy"),
              "\"Update: Skip\" only when it is there and no other answer comes first");
    if (dealy)
        Check(Contains(text, "Update: Dealy") && !Contains(text, "Update: Yes"),
              "\"Update: Dealy\" only when it is there and no \"Update: Yes\" comes first");
    if (yes)
        Check(Contains(text, "Update: Yes"), "only \"Update: Yes\" goes on to the download");
    if (now)
        Check(Contains(text, "Update: Now") && !Contains(text, "Update: Yes") &&
                  !Contains(text, "Update: Dealy"),
              "only \"Update: Now\", matched last, installs");
    if (IsAscii(text))
    {
        const bool expectYes = Contains(text, "Update: Yes");
        const bool expectNow =
            !expectYes && !Contains(text, "Update: Dealy") && Contains(text, "Update: Now");
        Check(yes == expectYes && now == expectNow, "the first matching answer decides");
    }
    return 0;
}

} // namespace tarnfold
