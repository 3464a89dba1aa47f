/* The record with which a client creates a transfer engine. It crosses the flat interface, so its
 * layout is part of that interface: fields, order and sizes must not change. Usable from C. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* "Boolean" fields are 32-bit integers; the engine's own copy holds them as exactly 0 or 1, except
 * useNSURLSession and disableLogs, which are copied as given and read as non-zero = on. */
typedef struct vesk_configuration {
    int32_t queuePolicy;               /* 0 user policy, 1 bulk policy */
    uint32_t activeTransferLimit;      /* transfers a work queue serves at once */
    uint32_t minimumThreadCount;       /* lower bound of the worker count */
    uint32_t maximumThreadCount;       /* upper bound of the worker count */
    uint64_t chunkSize;                /* bytes per chunk of chunked transfers */
    uint32_t monitorInterval;          /* ms between progress callbacks and monitor records; 0: none */
    int32_t chunkedUpload;             /* uploads of transfer type 0 are chunked */
    int32_t chunkedDownload;           /* downloads of transfer type 0 are chunked */
    int32_t adaptiveStrategy;          /* 1 adaptive thread count, 0 fixed threads */
    int32_t tryToCache;                /* no longer honoured */
    uint32_t initialThreadCount;       /* starting worker count of the adaptive strategy */
    int32_t usePersistentConnections;  /* keep connections open between requests */
    uint32_t defaultTimeout;           /* inactivity time-out of a request, seconds */
    const char* baseDirectory;         /* folder of the logs and the resume database; null or "": default */
    int32_t resumableTransfers;        /* open the resume cache */
    int32_t useNSURLSession;           /* non-zero: the session network stack */
    int32_t disableLogs;               /* non-zero: no log file */
    uint32_t defaultTimeoutResource;   /* whole-request time-out, seconds */
    const char* clientName;            /* the client's name; never copied into the engine's record */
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
