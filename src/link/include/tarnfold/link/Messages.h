// The texts of the IPC link between the updater and the client application:
// one home for both ends (the updater and the reference client include it).
// Plain C++ without the toolkit, so that any client application can use it.
//
// Every text the updater sends ends with END_MARKER; one text is one message
// on the link, UTF-8, without a terminating zero. The client application
// answers the two requests with texts that contain one of the ANSWER_ texts.
#pragma once

#include <cstddef>
#include <cstring>

namespace tarnfold
{

// The local port the client application listens on.
inline constexpr unsigned short IPC_PORT = 10102;

// The largest shared pool the client application may offer: the updater
// refuses the link when the pool's file is larger (or is not a regular file
// of the updater's user).
inline constexpr std::size_t IPC_MAX_POOL_BYTES = 64 * 1024 * 1024;

inline constexpr char END_MARKER[] = "###";

// Updater to client application.
inline constexpr char TEXT_ACTION_CHECKVERSION[] = "Action: CheckVersion ###";
inline constexpr char TEXT_ACTION_DOWNLOAD[] = "Action: Download ###";
inline constexpr char TEXT_REQUEST_UPDATE[] = "Request: Update ###";
inline constexpr char TEXT_REQUEST_INSTALL[] = "Request: Install ###";
inline constexpr char TEXT_ERROR_DOWNLOADING[] = "Error: Downloading ###";
// The reports of a failed task, one per error of the updater; "CheckUpdate:
// no" is the end of a check that found no newer version.
inline constexpr char TEXT_ERROR_UNKNOWN[] = "Error: Unknown ###";
inline constexpr char TEXT_ERROR_NOCONNECTION[] = "Error: NoConnection ###";
inline constexpr char TEXT_ERROR_SERVERERROR[] = "Error: ServerError ###";
inline constexpr char TEXT_ERROR_NODISKSPACE[] = "Error: NoDiskSpace ###";
inline constexpr char TEXT_ERROR_FILENOTFOUND[] = "Error: FileNotFound ###";
inline constexpr char TEXT_ERROR_COPYFILE[] = "Error: CopyFile ###";
inline constexpr char TEXT_ERROR_DOWNLOADFILE[] = "Error: DownloadFile ###";
inline constexpr char TEXT_ERROR_DELETEFILE[] = "Error: DeleteFile ###";
inline constexpr char TEXT_ERROR_RUNFILE[] = "Error: RunFile ###";
inline constexpr char TEXT_ERROR_CLOSEAPP[] = "Error: CloseApp ###";
inline constexpr char TEXT_ERROR_FILECORRUPT[] = "Error: FileCorrupt ###";
inline constexpr char TEXT_CHECKUPDATE_NO[] = "CheckUpdate: no ###";
inline constexpr char TEXT_ERROR_WRITEFILE[] = "Error: WriteFile ###";
inline constexpr char TEXT_ERROR_UNZIPFILE[] = "Error: UnzipFile ###";
// The update request's fields: TEXT_REQUEST_UPDATE, FIELD_NEW_VERSION, the
// version, END_MARKER, FIELD_DESCRIPTION, the introduction, END_MARKER.
inline constexpr char FIELD_NEW_VERSION[] = "NewVersion";
inline constexpr char FIELD_DESCRIPTION[] = "Description";
// Optional fields after the description, each "<Name><value>###", that a
// client written before them ignores: "Critical1###" (a critical update),
// "MajorUpgrade1###" (a major upgrade: needs the user's explicit consent),
// "Channel<name>###" (the release's channel, when not the default).
inline constexpr char FIELD_CRITICAL[] = "Critical";
inline constexpr char FIELD_MAJOR_UPGRADE[] = "MajorUpgrade";
inline constexpr char FIELD_CHANNEL[] = "Channel";
// "Recall1###": the publisher recalled the installed version; the release
// offered is older: installing it moves the install back.
inline constexpr char FIELD_RECALL[] = "Recall";
// "Info: Update ###NewVersion<v>###Description<d>###Link<url>###": an
// informational release (nothing is downloaded; the run then ends as
// without an update).
inline constexpr char TEXT_INFO_UPDATE[] = "Info: Update ###";
inline constexpr char FIELD_LINK[] = "Link";
// "Info: NotSupported ###NewVersion<v>###Reason<text>###": the newest
// release needs a system this install does not meet; sent before the run
// goes on with an older release or ends.
inline constexpr char TEXT_INFO_NOT_SUPPORTED[] = "Info: NotSupported ###";
inline constexpr char FIELD_REASON[] = "Reason";
// "Request: Health ###NewVersion<v>###": sent to the client application
// that the updater started after installing a release that asks for a
// health check; it answers ANSWER_HEALTHY once it has started well.
inline constexpr char TEXT_REQUEST_HEALTH[] = "Request: Health ###";
// "Error: Reverted ###NewVersion<v>###Reason<text>###": sent to the old
// client application, started again after the install of v was undone
// because v did not confirm its start; the reason can be shown as it is.
inline constexpr char TEXT_ERROR_REVERTED[] = "Error: Reverted ###";
// In the environment of a client application that the updater starts for
// either of these texts: the updater will link up with it and waits. A
// client that listens only while it runs an updater itself listens then.
inline constexpr char ENV_UPDATER_WAITS[] = "TARNFOLD_UPDATER_WAITS";
// "Progress: <done>-<total> ###", byte counts in decimal.
inline constexpr char TEXT_PROGRESS_PREFIX[] = "Progress: ";
inline constexpr char PROGRESS_FORMAT[] = "Progress: %lld-%lld ###";

// Client application to updater. "Dealy" is spelled so on the link by every
// client application in the field: never correct it.
inline constexpr char ANSWER_YES[] = "Update: Yes";
inline constexpr char ANSWER_DEALY[] = "Update: Dealy";
inline constexpr char ANSWER_NOW[] = "Update: Now";
// To the update question: remember this version as skipped for this user
// (a refusal otherwise).
inline constexpr char ANSWER_SKIP[] = "Update: Skip";
// To the health request: the new version started well.
inline constexpr char ANSWER_HEALTHY[] = "Update: Healthy";

// The update request for a version and its introduction; String is any
// string type that concatenates with const char* (std::string, wxString).
template <class String> String BuildUpdateRequest(const String& version, const String& introduction)
{
    return String(TEXT_REQUEST_UPDATE) + FIELD_NEW_VERSION + version + END_MARKER +
           FIELD_DESCRIPTION + introduction + END_MARKER;
}

// The update request with the optional fields that apply (none: the text
// of BuildUpdateRequest, unchanged).
template <class String>
String BuildUpdateRequest(const String& version, const String& introduction, bool critical,
                          bool majorUpgrade, const String& channel, bool recall = false)
{
    String text = BuildUpdateRequest(version, introduction);
    if (critical)
        text += String(FIELD_CRITICAL) + "1" + END_MARKER;
    if (majorUpgrade)
        text += String(FIELD_MAJOR_UPGRADE) + "1" + END_MARKER;
    if (!channel.empty())
        text += String(FIELD_CHANNEL) + channel + END_MARKER;
    if (recall)
        text += String(FIELD_RECALL) + "1" + END_MARKER;
    return text;
}

template <class String>
String BuildInfoUpdate(const String& version, const String& description, const String& link)
{
    return String(TEXT_INFO_UPDATE) + FIELD_NEW_VERSION + version + END_MARKER + FIELD_DESCRIPTION +
           description + END_MARKER + FIELD_LINK + link + END_MARKER;
}

template <class String> String BuildHealthRequest(const String& version)
{
    return String(TEXT_REQUEST_HEALTH) + FIELD_NEW_VERSION + version + END_MARKER;
}

template <class String> String BuildReverted(const String& version, const String& reason)
{
    return String(TEXT_ERROR_REVERTED) + FIELD_NEW_VERSION + version + END_MARKER + FIELD_REASON +
           reason + END_MARKER;
}

template <class String> String BuildNotSupported(const String& version, const String& reason)
{
    return String(TEXT_INFO_NOT_SUPPORTED) + FIELD_NEW_VERSION + version + END_MARKER +
           FIELD_REASON + reason + END_MARKER;
}

// What an answer stands for. The first of "Update: Yes", "Update: Dealy",
// "Update: Now", "Update: Skip", "Update: Healthy" that the text contains decides
// (case-sensitive substring search); a text with none of them is a refusal.
enum EAnswer
{
    ANSWER_IS_YES,
    ANSWER_IS_DEALY,
    ANSWER_IS_NOW,
    ANSWER_IS_OTHER,
    ANSWER_IS_SKIP,   // a refusal that remembers the version as skipped
    ANSWER_IS_HEALTHY // the confirmation of a health request
};

inline EAnswer ClassifyAnswer(const char* text)
{
    if (std::strstr(text, ANSWER_YES) != nullptr)
        return ANSWER_IS_YES;
    if (std::strstr(text, ANSWER_DEALY) != nullptr)
        return ANSWER_IS_DEALY;
    if (std::strstr(text, ANSWER_NOW) != nullptr)
        return ANSWER_IS_NOW;
    if (std::strstr(text, ANSWER_SKIP) != nullptr)
        return ANSWER_IS_SKIP;
    if (std::strstr(text, ANSWER_HEALTHY) != nullptr)
        return ANSWER_IS_HEALTHY;
    return ANSWER_IS_OTHER;
}

} // namespace tarnfold
