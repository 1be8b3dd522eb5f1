/*
 * Turns texts from the updater into SKitText records and maps the kit's answer codes to the texts
 * sent back. ReadKitText tries whole texts first, then known prefixes whose bodies
 * ReadReleaseFields or ReadVersionAndReason parse, then progress and error texts. A known prefix
 * with a malformed body gives KIT_TEXT_OTHER. The parsers work on copies, cutting fields off the
 * front and, for trailing flags, off the back.
 */
#include "tarnfold/kit/KitTexts.h"

#include "tarnfold/kit/kit.h"
#include "tarnfold/link/Messages.h"

#include <cstdio>
#include <cstring>

namespace tarnfold
{

namespace
{

bool StartsWith(const std::string& text, const char* head)
{
    // A text shorter than head compares only its own length, so it never matches.
    return text.compare(0, std::strlen(head), head) == 0;
}

bool TakePrefix(std::string& text, const char* head)
{
    if (!StartsWith(text, head))
        return false;
    text.erase(0, std::strlen(head));
    return true;
}

// The text without its last end marker (every text ends with one).
std::string WithoutEndMarker(std::string text)
{
    const size_t marker = std::strlen(END_MARKER);
    if (text.size() >= marker && text.compare(text.size() - marker, marker, END_MARKER) == 0)
        text.erase(text.size() - marker);
    return text;
}

// A trailing field of the update texts; false for anything else (then it
// belongs to the description).
bool TakeTrailingField(const std::string& field, SKitText& read)
{
    // A copy, so TakePrefix can cut the name off without touching the caller's field.
    std::string value = field;
    // Flags match only as whole words: "Critical0" is not a field and so belongs to the
    // description.
    if (value == "Critical1")
        read.bCritical = true;
    else if (value == "MajorUpgrade1")
        read.bMajorUpgrade = true;
    else if (value == "Recall1")
        read.bRecall = true;
    else if (TakePrefix(value, "Channel") && read.strChannel.empty())
        read.strChannel = value;
    else if (TakePrefix(value, "Link") && read.strLink.empty())
        read.strLink = value;
    else
        return false;
    return true;
}

// "NewVersion<v>###Description<d>###[Field###]...": false when the
// version or description field is missing.
bool ReadReleaseFields(std::string body, SKitText& read)
{
    if (!TakePrefix(body, FIELD_NEW_VERSION))
        return false;
    const size_t end = body.find(END_MARKER);
    if (end == std::string::npos)
        return false;
    // The version is everything before the first marker.
    read.strVersion = body.substr(0, end);
    body.erase(0, end + std::strlen(END_MARKER));
    if (!TakePrefix(body, FIELD_DESCRIPTION))
        return false;
    body = WithoutEndMarker(body);
    // Scans from the right. With "fixes###Critical1###ChannelBeta###", the end marker goes first,
    // then "ChannelBeta" sets the channel to "Beta" and "Critical1" sets the flag, leaving
    // "fixes". The first piece that is not a field stops the scan and stays in the description. A
    // second Channel or Link fails the empty check, so the rightmost one wins.
    for (size_t marker; (marker = body.rfind(END_MARKER)) != std::string::npos;)
    {
        if (!TakeTrailingField(body.substr(marker + std::strlen(END_MARKER)), read))
            break;
        body.erase(marker);
    }
    read.strDescription = body;
    return true;
}

// "NewVersion<v>###[Reason<text>###]".
bool ReadVersionAndReason(std::string body, SKitText& read)
{
    if (!TakePrefix(body, FIELD_NEW_VERSION))
        return false;
    // Only the last marker is removed, so "1.2###Reasonx###" gives version "1.2" and reason "x".
    // Later markers stay inside the reason.
    body = WithoutEndMarker(body);
    const size_t end = body.find(END_MARKER);
    read.strVersion = body.substr(0, end);
    // With no marker, the whole rest is the version and there is no reason.
    if (end == std::string::npos)
        return true;
    std::string reason = body.substr(end + std::strlen(END_MARKER));
    // Text after the marker that does not start with "Reason" is ignored; the read still succeeds.
    if (TakePrefix(reason, "Reason"))
        read.strReason = reason;
    return true;
}

struct SErrorName
{
    const char* text;
    int nCode;
};

const SErrorName ERROR_NAMES[] = {
    {TEXT_ERROR_UNKNOWN, TARNFOLD_KIT_ERROR_UNKNOWN},
    {TEXT_ERROR_NOCONNECTION, TARNFOLD_KIT_ERROR_NO_CONNECTION},
    {TEXT_ERROR_SERVERERROR, TARNFOLD_KIT_ERROR_SERVER},
    {TEXT_ERROR_NODISKSPACE, TARNFOLD_KIT_ERROR_NO_DISK_SPACE},
    {TEXT_ERROR_FILENOTFOUND, TARNFOLD_KIT_ERROR_FILE_NOT_FOUND},
    {TEXT_ERROR_COPYFILE, TARNFOLD_KIT_ERROR_COPY_FILE},
    {TEXT_ERROR_DOWNLOADFILE, TARNFOLD_KIT_ERROR_DOWNLOAD_FILE},
    {TEXT_ERROR_DELETEFILE, TARNFOLD_KIT_ERROR_DELETE_FILE},
    {TEXT_ERROR_RUNFILE, TARNFOLD_KIT_ERROR_RUN_FILE},
    {TEXT_ERROR_CLOSEAPP, TARNFOLD_KIT_ERROR_CLOSE_APP},
    {TEXT_ERROR_FILECORRUPT, TARNFOLD_KIT_ERROR_FILE_CORRUPT},
    {TEXT_ERROR_WRITEFILE, TARNFOLD_KIT_ERROR_WRITE_FILE},
    {TEXT_ERROR_UNZIPFILE, TARNFOLD_KIT_ERROR_UNZIP_FILE},
    {TEXT_ERROR_DOWNLOADING, TARNFOLD_KIT_ERROR_DOWNLOADING},
};

bool ReadProgress(const std::string& text, SKitText& read)
{
    long long done = 0, total = 0;
    int consumed = 0;
    // %n is reached only if the trailing " ###" matched; otherwise consumed stays 0 and the text
    // is refused. "Progress: 40-100 ###" gives 40 of 100. Comparing consumed with the size refuses
    // anything trailing, and negative counts are refused too.
    if (std::sscanf(text.c_str(), "Progress: %lld-%lld ###%n", &done, &total, &consumed) != 2 ||
        static_cast<size_t>(consumed) != text.size() || done < 0 || total < 0)
        return false;
    read.nDone = done;
    read.nTotal = total;
    return true;
}

} // namespace

SKitText ReadKitText(const std::string& text)
{
    SKitText read;
    std::string body = text;
    // Texts that match none of the checks keep the kind that SKitText starts with.
    if (text == TEXT_ACTION_CHECKVERSION)
        read.eKind = KIT_TEXT_CHECKING;
    else if (text == TEXT_CHECKUPDATE_NO)
        read.eKind = KIT_TEXT_NO_UPDATE;
    else if (text == TEXT_ACTION_DOWNLOAD)
        read.eKind = KIT_TEXT_DOWNLOAD;
    else if (text == TEXT_REQUEST_INSTALL)
        read.eKind = KIT_TEXT_INSTALL_REQUEST;
    else if (TakePrefix(body, TEXT_REQUEST_UPDATE))
        read.eKind = ReadReleaseFields(body, read) ? KIT_TEXT_UPDATE_REQUEST : KIT_TEXT_OTHER;
    else if (TakePrefix(body, "Info: Update ###"))
        read.eKind = ReadReleaseFields(body, read) ? KIT_TEXT_INFO_UPDATE : KIT_TEXT_OTHER;
    else if (TakePrefix(body, "Info: NotSupported ###"))
        read.eKind = ReadVersionAndReason(body, read) ? KIT_TEXT_NOT_SUPPORTED : KIT_TEXT_OTHER;
    else if (TakePrefix(body, "Request: Health ###"))
        read.eKind = ReadVersionAndReason(body, read) ? KIT_TEXT_HEALTH_REQUEST : KIT_TEXT_OTHER;
    else if (TakePrefix(body, "Error: Reverted ###"))
        read.eKind = ReadVersionAndReason(body, read) ? KIT_TEXT_REVERTED : KIT_TEXT_OTHER;
    else if (StartsWith(text, TEXT_PROGRESS_PREFIX))
        read.eKind = ReadProgress(text, read) ? KIT_TEXT_PROGRESS : KIT_TEXT_OTHER;
    else if (StartsWith(text, "Error: "))
    {
        // An error the kit does not know by name is still the end of the run.
        read.eKind = KIT_TEXT_ERROR;
        read.nError = TARNFOLD_KIT_ERROR_UNKNOWN;
        // The text must match a known error exactly; anything else keeps the unknown code.
        for (const SErrorName& name : ERROR_NAMES)
            if (text == name.text)
                read.nError = name.nCode;
    }
    return read;
}

const char* KitAnswerText(int answer)
{
    switch (answer)
    {
    case TARNFOLD_KIT_ANSWER_YES:
        return ANSWER_YES;
    case TARNFOLD_KIT_ANSWER_NO:
        return "Update: No";
    case TARNFOLD_KIT_ANSWER_NOW:
        return ANSWER_NOW;
    case TARNFOLD_KIT_ANSWER_LATER:
        return ANSWER_DEALY;
    case TARNFOLD_KIT_ANSWER_SKIP:
        return "Update: Skip";
    default:
        // Unknown answer codes give nullptr, so callers must check before sending.
        return nullptr;
    }
}

} // namespace tarnfold
