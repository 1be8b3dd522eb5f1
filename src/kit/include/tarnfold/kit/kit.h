/* The client kit: what a client application links to get updates from the
 * Tarnfold updater in a few lines. Plain C (usable from any language with a
 * C FFI); no toolkit header is part of it. kit.hpp is a thin C++ layer over
 * it.
 *
 * A kit object listens for the updater on the link (private pool folder,
 * pool size, accept loop, buffers and TCP_NODELAY as docs/ipc.md asks),
 * starts the updater from the bundle, reads every text the updater sends,
 * turns it into a callback, and sends the application's answers. It also
 * runs the automatic checks (interval, random delay, last check kept per
 * user).
 *
 * Threads: every callback is called on the kit's own worker thread, one at a
 * time and in the order the updater's texts came, never from inside a kit
 * function. Every kit function may be called from any thread, also from
 * inside a callback, except tarnfold_kit_destroy (never from a callback).
 * A GUI application hands the callbacks to its main loop (wx: CallAfter;
 * see docs/client-kit.md).
 *
 * Strings handed to callbacks are UTF-8 and valid only during the call. */
#ifndef TARNFOLD_KIT_H
#define TARNFOLD_KIT_H

#include <stddef.h>

#if defined(TARNFOLD_KIT_BUILDING)
#define TARNFOLD_KIT_API __attribute__((visibility("default")))
#else
#define TARNFOLD_KIT_API
#endif

#ifdef __cplusplus
extern "C"
{
#endif

/* The interface's version: the major number changes only with an
 * incompatible change (and with the library's SONAME). */
#define TARNFOLD_KIT_VERSION_MAJOR 1
#define TARNFOLD_KIT_VERSION_MINOR 0

    /* What kit functions return. */
    typedef enum tarnfold_kit_status
    {
        TARNFOLD_KIT_OK = 0,
        TARNFOLD_KIT_E_ARGUMENT = 1, /* a null handle, a bad value (an interval under an hour) */
        TARNFOLD_KIT_E_BUSY = 2,     /* a run of the updater is going on */
        TARNFOLD_KIT_E_LISTEN = 3,   /* the port is taken (another client application listens) */
        TARNFOLD_KIT_E_POOL = 4,     /* the private pool folder cannot be made or is not private */
        TARNFOLD_KIT_E_START = 5,    /* the updater cannot be started (missing, not executable) */
        TARNFOLD_KIT_E_NO_QUESTION = 6, /* an answer while no question of that kind is open */
        TARNFOLD_KIT_E_FILE = 7,   /* reserved (a check whose time cannot be noted still runs) */
        TARNFOLD_KIT_E_TIMEOUT = 8 /* tarnfold_kit_wait: the run did not end in time */
    } tarnfold_kit_status;

    /* The error callback's codes: one per error text of the updater, and the
     * kit's own. */
    typedef enum tarnfold_kit_error
    {
        TARNFOLD_KIT_ERROR_UNKNOWN =
            0, /* "Error: Unknown ###", or an error text the kit does not know */
        TARNFOLD_KIT_ERROR_NO_CONNECTION = 1, /* no internet */
        TARNFOLD_KIT_ERROR_SERVER = 2,        /* the manifest could not be fetched */
        TARNFOLD_KIT_ERROR_NO_DISK_SPACE = 3,
        TARNFOLD_KIT_ERROR_FILE_NOT_FOUND =
            4, /* an update file could not be fetched or did not match */
        TARNFOLD_KIT_ERROR_COPY_FILE = 5,
        TARNFOLD_KIT_ERROR_DOWNLOAD_FILE = 6,
        TARNFOLD_KIT_ERROR_DELETE_FILE = 7,
        TARNFOLD_KIT_ERROR_RUN_FILE = 8,
        TARNFOLD_KIT_ERROR_CLOSE_APP = 9,
        TARNFOLD_KIT_ERROR_FILE_CORRUPT =
            10, /* a broken manifest, or one whose signature was refused */
        TARNFOLD_KIT_ERROR_WRITE_FILE = 11,
        TARNFOLD_KIT_ERROR_UNZIP_FILE = 12,
        TARNFOLD_KIT_ERROR_DOWNLOADING = 13, /* "Error: Downloading ###" */
        TARNFOLD_KIT_ERROR_NO_LINK = 14,     /* the updater ended without connecting */
        TARNFOLD_KIT_ERROR_UPDATER_LOST =
            15 /* the updater ended (killed, crashed) without a report */
    } tarnfold_kit_error;

    /* The application's answers. */
    typedef enum tarnfold_kit_answer_code
    {
        TARNFOLD_KIT_ANSWER_YES = 0, /* update found: download it ("Update: Yes") */
        TARNFOLD_KIT_ANSWER_NO =
            1, /* update found: refuse; during the download: cancel it ("Update: No") */
        TARNFOLD_KIT_ANSWER_NOW =
            2, /* ready to install: install now; the kit then asks the application to quit */
        TARNFOLD_KIT_ANSWER_LATER =
            3, /* update found: ask again next time; ready to install: keep the download
                  for a later tarnfold_kit_reinstall ("Update: Dealy") */
        TARNFOLD_KIT_ANSWER_SKIP = 4 /* update found: skip this version for this user ("Update:
                                        Skip"); not for a critical update */
    } tarnfold_kit_answer_code;

    /* How a run of the updater ended (tarnfold_kit_result.outcome). */
    typedef enum tarnfold_kit_outcome
    {
        TARNFOLD_KIT_OUTCOME_NO_UPDATE =
            0, /* the installed version is current (or only information came) */
        TARNFOLD_KIT_OUTCOME_DECLINED =
            1, /* the application answered no, later or skip, or cancelled */
        TARNFOLD_KIT_OUTCOME_INSTALLING = 2, /* "Update: Now" was sent: the updater installs */
        TARNFOLD_KIT_OUTCOME_POSTPONED = 3,  /* the download is kept for tarnfold_kit_reinstall */
        TARNFOLD_KIT_OUTCOME_FAILED = 4, /* the updater reported an error (error callback before) */
        TARNFOLD_KIT_OUTCOME_LOST =
            5, /* the updater ended without connecting or without a report */
        TARNFOLD_KIT_OUTCOME_INSTALLED = 6, /* reinstall: the stored update is installed */
        TARNFOLD_KIT_OUTCOME_NOT_INSTALLED =
            7 /* reinstall: nothing stored, or the stored update refused */
    } tarnfold_kit_outcome;

    /* A release the updater told about (update found). */
    typedef struct tarnfold_kit_update
    {
        const char* version;
        const char* description; /* the release's introduction; "" when none */
        const char* channel;     /* the release's channel; "" for the default channel */
        const char* link;        /* informational release: where to read about it; else "" */
        const char*
            reason; /* not_supported: why it is not offered ("this release needs ..."); else "" */
        int needs_answer;  /* 1: a question; answer it with tarnfold_kit_answer (YES, NO, LATER,
                              SKIP).  0: information only (informational or not_supported) */
        int critical;      /* a critical update: offer no skip, urge the install */
        int major_upgrade; /* needs the user's explicit consent: never answer YES unasked */
        int informational; /* nothing to download; the run then ends as after no update */
        int not_supported; /* needs a system this install does not meet; the run goes on with an
                              older eligible release or ends */
        int recall;        /* a recall: installing moves back to this (older) version */
    } tarnfold_kit_update;

    /* The end of a run (finished callback). */
    typedef struct tarnfold_kit_result
    {
        int outcome;            /* tarnfold_kit_outcome */
        int exit_status;        /* the updater's exit status; -1 when a signal ended it */
        int signal;             /* the signal that ended it; 0 when it exited */
        const char* last_error; /* the last error line of the updater's log; "" when none */
    } tarnfold_kit_result;

    /* The callbacks; any may be null. All run on the kit's worker thread (see
     * above) with the user pointer given in the structure. */
    typedef struct tarnfold_kit_callbacks
    {
        void* user;
        /* Every text from the updater, as it came (for logs). */
        void (*text)(void* user, const char* text);
        /* The version check started. */
        void (*checking)(void* user);
        /* A newer release, or information about one. Answer questions with
         * tarnfold_kit_answer, now or later, from any thread. */
        void (*update_found)(void* user, const tarnfold_kit_update* update);
        /* The installed version is current; finished follows. */
        void (*no_update)(void* user);
        /* The download started, and its progress in bytes. */
        void (*download_started)(void* user);
        void (*progress)(void* user, long long done, long long total);
        /* Downloaded and checked: answer NOW or LATER (or NO). */
        void (*ready_to_install)(void* user);
        /* An error; finished follows. text: the updater's text, or the kit's
         * description of its own error. */
        void (*error)(void* user, int code, const char* text);
        /* After "Update: Now": the application must quit within deadline_ms
         * milliseconds (the updater replaces its files then, and in restart
         * mode starts the new version). */
        void (*shutdown_requested)(void* user, unsigned deadline_ms);
        /* An install was moved back: "Error: Reverted" (reason given), the
         * version that was reverted. */
        void (*reverted)(void* user, const char* version, const char* reason);
        /* The updater waits for the new version's health confirmation; the kit
         * answers it once the application called tarnfold_kit_ready. */
        void (*health_check)(void* user, const char* version);
        /* The run ended; the last callback of a run. */
        void (*finished)(void* user, const tarnfold_kit_result* result);
    } tarnfold_kit_callbacks;

    /* Proxy settings for the updater's run; null strings for none. */
    typedef struct tarnfold_kit_proxy
    {
        const char* host;
        int port;
        const char* type; /* "HTTP", "SOCKET4" or "SOCKET5" */
        const char* user; /* with a password: authenticate */
        const char* password;
    } tarnfold_kit_proxy;

    typedef struct tarnfold_kit tarnfold_kit;

    /* A clock for tests: seconds since 1970. */
    typedef long long (*tarnfold_kit_clock)(void* user);

    /* A kit for the application bundle at bundle_path (the folder holding
     * Contents/MacOS/updater). Stores the handle in *kit; TARNFOLD_KIT_OK or
     * TARNFOLD_KIT_E_ARGUMENT. Nothing listens or runs yet. */
    TARNFOLD_KIT_API int tarnfold_kit_create(const char* bundle_path, tarnfold_kit** kit);
    /* Stops the schedule, ends a run that asks a question (closing the link ends
     * the updater's run; an install after "Update: Now" goes on without the
     * application), removes the pool files and frees the kit. No callback runs
     * after it returns. Null does nothing. Never call it from a callback. */
    TARNFOLD_KIT_API void tarnfold_kit_destroy(tarnfold_kit* kit);

    /* Settings; before the first run. Copies what it is given. */
    TARNFOLD_KIT_API int tarnfold_kit_set_callbacks(tarnfold_kit* kit,
                                                    const tarnfold_kit_callbacks* callbacks);
    /* The updater's path (default: <bundle>/Contents/MacOS/updater). */
    TARNFOLD_KIT_API int tarnfold_kit_set_updater(tarnfold_kit* kit, const char* path);
    /* The port (default 10102; tests only: the updater connects to 10102). */
    TARNFOLD_KIT_API int tarnfold_kit_set_port(tarnfold_kit* kit, unsigned short port);
    /* The pool's size in bytes (default 1 MiB; 1 MiB to 64 MiB). */
    TARNFOLD_KIT_API int tarnfold_kit_set_pool_size(tarnfold_kit* kit, size_t bytes);
    /* The private folder for the pool files (default
     * ${XDG_RUNTIME_DIR or TMPDIR or /tmp}/tarnfold-kit-<uid>-<port>); made
     * mode 0700 and emptied at each run. */
    TARNFOLD_KIT_API int tarnfold_kit_set_pool_folder(tarnfold_kit* kit, const char* path);
    /* The user's data folder, where the kit keeps the time of the last check
     * (default $HOME/Library/Application Support/Tarnfold2; file kit-schedule.txt). */
    TARNFOLD_KIT_API int tarnfold_kit_set_data_folder(tarnfold_kit* kit, const char* path);
    /* Proxy settings for the updater's runs; null: none. */
    TARNFOLD_KIT_API int tarnfold_kit_set_proxy(tarnfold_kit* kit, const tarnfold_kit_proxy* proxy);
    /* The channels this install follows besides the default, comma-separated
     * ("beta,nightly"); passed to the next run (the updater keeps them per
     * user). "" clears them; null (default) passes nothing. */
    TARNFOLD_KIT_API int tarnfold_kit_set_channels(tarnfold_kit* kit, const char* channels);
    /* Tests: the clock the schedule reads (default: the system's). */
    TARNFOLD_KIT_API int tarnfold_kit_set_clock(tarnfold_kit* kit, tarnfold_kit_clock clock,
                                                void* user);

/* Runs. A run starts the updater and serves it until it ends; finished
 * ends it. TARNFOLD_KIT_E_BUSY while a run goes on, E_LISTEN, E_POOL or
 * E_START when it cannot start (no callback then). */
#define TARNFOLD_KIT_CHECK_USER                                                                    \
    1 /* the user asked: bypass the rollout, offer a skipped version again */
    TARNFOLD_KIT_API int tarnfold_kit_check(tarnfold_kit* kit, int flags);
    /* Installs an update kept by ANSWER_LATER at the install question
     * ("updater Reinstall": no link); finished reports INSTALLED or
     * NOT_INSTALLED. Start it as the application quits. */
    TARNFOLD_KIT_API int tarnfold_kit_reinstall(tarnfold_kit* kit);
    /* Answers the open question (update found or ready to install), or with
     * ANSWER_NO cancels the check or download. E_NO_QUESTION when no question
     * is open (or after "Update: Now"); E_ARGUMENT for an answer that does
     * not fit the question (YES or SKIP to ready to install, SKIP to a
     * critical update) or an unknown code. */
    TARNFOLD_KIT_API int tarnfold_kit_answer(tarnfold_kit* kit, int answer);
    /* The application has started and works: answer a health check (now or
     * when it comes). When the updater started this application and waits to
     * link up with it (TARNFOLD_UPDATER_WAITS=1 in the environment: after
     * installing a release that asks for a health check, or to tell it of a
     * revert), the first call also listens for that updater: health_check
     * and the answer, or reverted, follow, in a run without a finished
     * callback that ends when the updater closes the link (or after 30 s).
     * An application that never calls it is never confirmed. */
    TARNFOLD_KIT_API int tarnfold_kit_ready(tarnfold_kit* kit);
    /* Waits until no run goes on (its finished callback has returned) or
     * the application was asked to quit (shutdown_requested has returned),
     * at most timeout_ms (negative: no limit). OK, or E_TIMEOUT. Never from
     * a callback. */
    TARNFOLD_KIT_API int tarnfold_kit_wait(tarnfold_kit* kit, int timeout_ms);
    /* 1 while a run goes on, else 0. */
    TARNFOLD_KIT_API int tarnfold_kit_running(tarnfold_kit* kit);

    /* Automatic checks. */
    /* On or off (default off). On: a check when the interval has passed since
     * the last one (also at once, when it is due at start), then every interval
     * plus a random delay. */
    TARNFOLD_KIT_API int tarnfold_kit_set_automatic_checks(tarnfold_kit* kit, int on);
    /* Seconds between checks (default 86400; at least 3600, else E_ARGUMENT). */
    TARNFOLD_KIT_API int tarnfold_kit_set_check_interval(tarnfold_kit* kit, long long seconds);
    /* The largest random delay added to each due time, seconds (default 3600;
     * 0: none). */
    TARNFOLD_KIT_API int tarnfold_kit_set_check_jitter(tarnfold_kit* kit, long long seconds);
    /* The time of the last check (clock seconds; 0: never), kept per user. */
    TARNFOLD_KIT_API long long tarnfold_kit_last_check(tarnfold_kit* kit);
    /* When the next automatic check is due (clock seconds); 0 when off. */
    TARNFOLD_KIT_API long long tarnfold_kit_next_check(tarnfold_kit* kit);
    /* Tests: look at the clock again now (an injected clock moves without the
     * kit knowing). */
    TARNFOLD_KIT_API int tarnfold_kit_poll_schedule(tarnfold_kit* kit);

    /* The name of a status or error code, for messages ("TARNFOLD_KIT_E_LISTEN"). */
    TARNFOLD_KIT_API const char* tarnfold_kit_status_name(int status);

#ifdef __cplusplus
}
#endif

#endif
