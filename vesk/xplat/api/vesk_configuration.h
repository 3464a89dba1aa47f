/* The record with which a client creates a transfer engine. It crosses the flat interface, so its
 * layout is part of that interface: fields, order and sizes must not change. Usable from C.
 *
 * The engine copies the record at creation (veskCreate); the caller may free it, and its texts,
 * right after the call. A null record gives every default below. Otherwise each field is taken
 * as the client gives it when it passes that field's test, and the default replaces it when it
 * does not:
 *   - a number with a range: a value outside the range (0 included) gives the default;
 *   - a flag marked "exactly 1": on only when the value is exactly 1, any other value is off;
 *   - useNSURLSession and disableLogs: on for any non-zero value.
 * So a zeroed record is not the same as a null one: it keeps the defaults of the ranged numbers
 * and of the base folder, but turns off every flag, the progress reports and monitor records
 * (monitorInterval 0), both time-outs (defaultTimeout 0, defaultTimeoutResource 0), chunked
 * downloads and the adaptive thread count. */
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct vesk_configuration {
    int32_t queuePolicy;              /* 0 user policy (default), 1 bulk policy; other values: 0.
                                         User: the first admitted transfer with work is served
                                         first. Bulk: admitted transfers are served in turn.
                                         Send requests and the other transfers wait in two work
                                         queues of their own; while both have work, the workers
                                         take a unit from each in turn. */
    uint32_t activeTransferLimit;     /* transfers a work queue serves at once; 1..1024, default 4 */
    uint32_t minimumThreadCount;      /* least workers kept while there is work; 1..maximumThreadCount,
                                         default 2 */
    uint32_t maximumThreadCount;      /* most workers; 1..64, default 16 (veskSetWorkerPoolUpperLimit
                                         changes it later, up to 64) */
    uint64_t chunkSize;               /* bytes per chunk of chunked transfers; 1..52428800, default
                                         2097152 (2 MiB) */
    uint32_t monitorInterval;         /* ms between progress reports and between monitor records;
                                         taken as given; 0: neither is sent; default 2000 */
    int32_t chunkedUpload;            /* exactly 1: uploads of transfer type 0 are chunked; default 0 */
    int32_t chunkedDownload;          /* exactly 1: downloads of transfer type 0 are chunked;
                                         default 1 */
    int32_t adaptiveStrategy;         /* exactly 1: the thread count adapts to the measured speed;
                                         otherwise a fixed count between minimum and maximum;
                                         default 1 */
    int32_t tryToCache;               /* no longer honoured (exactly 1 logs a warning); default 0 */
    uint32_t initialThreadCount;      /* starting thread count of the adaptive strategy; 1..64,
                                         default 8 */
    int32_t usePersistentConnections; /* exactly 1: keep connections open between requests;
                                         default 0 */
    uint32_t defaultTimeout;          /* inactivity time-out of a request, seconds; taken as given;
                                         0: none; default 30 */
    const char* baseDirectory;        /* folder of the log files and the resume database, created
                                         (0700) when missing; null or "": the default folder
                                         $XDG_DATA_HOME/Orvex/VESK, else $HOME/.local/share/Orvex/VESK.
                                         The engine changes the mode of no folder it did not make.
                                         It uses no folder of another user's, nor one its group or
                                         others may write to, except that in one of the user's
                                         with the sticky bit (as /tmp) it uses a private folder of
                                         its own, "VESK-<uid>" (0700); nor one inside a folder of
                                         another user's, or one others may write to without the
                                         sticky bit (either could swap it); links in the path are
                                         followed once, when the folder is chosen. A configured
                                         folder it cannot use gives way to the default, the
                                         default to none, and a WARN line says which. There the engine writes its
                                         daily log files "vesk-YYYY-MM-DD.log" (0600, kept 3 days
                                         unless "VeskLogOptions.txt" in the folder says otherwise) and,
                                         with resumable transfers, the resume database
                                         "sqliteResumeTransfer.db" (0600). It opens only regular
                                         files there: a link, pipe or folder under one of these
                                         names is left alone and not used (no log file that day,
                                         no options, no resume database). When no folder can be
                                         had, nothing is written. */
    int32_t resumableTransfers;       /* exactly 1: open the resume database; default 1 */
    int32_t useNSURLSession;          /* non-zero: the session network stack; default 0 (the stream
                                         stack). The session stack keeps its connections and opens
                                         at most activeTransferLimit to one host; its network
                                         threads, one for each 8 of activeTransferLimit (each 4
                                         with 8 processors or more; at least one, at most 4 and
                                         at most one for each processor the thread creating the
                                         engine may run on, its CPU affinity), share them out */
    int32_t disableLogs;              /* non-zero: no log file, for the rest of the process (a
                                         logging callback still receives every line); default 0 */
    uint32_t defaultTimeoutResource;  /* whole-request time-out of the session stack, seconds; taken
                                         as given; 0: none; default 86400 */
    const char* clientName;           /* the client's name, logged at creation; never copied into the
                                         engine's record */
} vesk_configuration;

#ifdef __cplusplus
#define VESK_CONFIGURATION_STATIC_ASSERT static_assert
#else
#define VESK_CONFIGURATION_STATIC_ASSERT _Static_assert
#endif

/* The layout of the 64-bit platforms the engine is built for. */
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, queuePolicy) == 0, "queuePolicy");
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, activeTransferLimit) == 4, "activeTransferLimit");
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, minimumThreadCount) == 8, "minimumThreadCount");
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, maximumThreadCount) == 12, "maximumThreadCount");
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, chunkSize) == 16, "chunkSize");
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, monitorInterval) == 24, "monitorInterval");
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, chunkedUpload) == 28, "chunkedUpload");
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, chunkedDownload) == 32, "chunkedDownload");
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, adaptiveStrategy) == 36, "adaptiveStrategy");
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, tryToCache) == 40, "tryToCache");
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, initialThreadCount) == 44, "initialThreadCount");
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, usePersistentConnections) == 48,
                                 "usePersistentConnections");
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, defaultTimeout) == 52, "defaultTimeout");
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, baseDirectory) == 56, "baseDirectory");
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, resumableTransfers) == 64, "resumableTransfers");
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, useNSURLSession) == 68, "useNSURLSession");
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, disableLogs) == 72, "disableLogs");
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, defaultTimeoutResource) == 76, "defaultTimeoutResource");
VESK_CONFIGURATION_STATIC_ASSERT(offsetof(vesk_configuration, clientName) == 80, "clientName");
VESK_CONFIGURATION_STATIC_ASSERT(sizeof(vesk_configuration) == 88, "vesk_configuration size");

#undef VESK_CONFIGURATION_STATIC_ASSERT
