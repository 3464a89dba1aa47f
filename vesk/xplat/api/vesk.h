#pragma once

// The transfer engine's flat interface: the one header a client includes. It is C++ (the engine
// handle is a std::shared_ptr). Its sub-headers vesk_configuration.h, vesk_error.h, vesk_http.h,
// vesk_log.h and vesk_monitor.h are usable from C as well; vesk_callbacks.h is C++.
//
// Engines
//   An engine is created with veskCreate and named by the handle it returns (a shared pointer).
//   A process may create several; each has its own queues and worker threads. The log file, the
//   logging callback, the log level and the assert callback belong to the process and are shared
//   by all engines.
//
// Threads
//   Every function may be called from any thread. None of them waits for network work; only
//   veskDestroy waits, for the engine's threads to leave (see veskDestroy).
//   An engine's threads are every thread that runs its code: its workers, the worker pool's timer,
//   the session stack's network threads, delegate queue and body readers (which read a file
//   upload's body), and a file download's flusher (which records its finished chunks).
//   Client callbacks arrive on the engine's worker threads, and for the session network stack the
//   status-line, header, body and progress callbacks also on the engine's session queue (one at a
//   time for the whole engine; it runs them on the session's network threads, or on a thread of
//   its own when those are busy, so a slow callback there also holds up the engine's network
//   traffic), never on the thread that started the transfer. Callbacks of one transfer may run on
//   different threads, and the first may arrive before the start function has returned the token.
//   The worker threads run under Linux's batch scheduling policy (SCHED_BATCH) when the thread
//   that started them ran under the normal one, and the threads they start (the session's network
//   threads) inherit it: they keep their nice value and their share of the processors, but one
//   that wakes does not preempt a running thread. A callback that must not wait for a processor
//   hands its work to a thread of the client's own.
//
// What a callback may do
//   It may call any function of this header for the same or another engine (cancel or pause its
//   own transfer, start another one), except that veskDestroy answers VESK_ERROR_OPERATION_ERROR
//   and leaves the engine as it was where the teardown would wait for the calling thread: for the
//   same engine always, and for another engine whose teardown would wait for it through other
//   teardowns in progress (of two engines whose callbacks destroy each other at once, one is
//   destroyed and the other call answers 19). It must not wait for another
//   callback of the same engine: some callbacks run while the engine holds its locks (see
//   vesk_callbacks.h) and hold up the engine's other workers while they run. A callback must not
//   throw; if it does, the exception is logged at ERROR and the callback's default answer is used.
//
// The handle a callback receives
//   Every callback receives a copy of the engine's handle, which keeps the engine object alive
//   for the call; it may be kept and used later like any copy. When the client has destroyed or
//   dropped its own copies and a callback drops the last one, the engine is shut down as
//   veskDestroy would (no callback starts any more, transfers end without callbacks) on a thread
//   of its own, which waits for the running callback to return. The same holds for a last copy
//   dropped anywhere veskDestroy would answer 19: in a logging or assert callback on one of the
//   engine's threads, or in another engine's callback whose teardown waits for it.
//
// Registration
//   Register callbacks before starting transfers; clear them (register null) only after the
//   transfers that use them have been cancelled or have ended.
//
// Final notification
//   Every started transfer ends with exactly one of the completion, error and cancellation
//   callbacks, unless its engine is destroyed first: veskDestroy cancels queued, paused and
//   running transfers without any callback, and no callback runs after it returns (also after a
//   later veskDestroy through another copy, which returns once the first has ended).
//
// Pausing
//   veskPause stops a transfer from starting new requests; requests already running finish.
//   Once none runs, the paused callback comes on a worker, also for a transfer that was still
//   waiting in its queue: that one does not wait for other transfers to end, and when every
//   worker is held by running requests, one more is started for it within about a second. A
//   send request has one request: paused while that request runs, it ends with its final
//   callback (a completion when the request succeeded) and no paused callback. veskResume
//   answers VESK_ERROR_RESUME_FAILED (30) until the paused callback has come, then queues the
//   transfer again under its old token. A request of any other transfer that ends while it is
//   pausing with a failure or an answer other than 2xx is sent again after the resume: an error
//   body it had handed to the response-body callback is followed by the new answer's blocks, and
//   only the new answer's status line comes.
//
// Logging and assertions
//   The log, the log level, the logging callback and the assert callback belong to the process.
//   The logging and assert callbacks run with no engine lock held: a line or an assertion raised
//   while the engine holds a lock (also one raised by veskLog inside a callback that runs under
//   the engine's locks) is delivered on the same thread as soon as the engine has released them.
//   A line or an assertion raised while a start function, veskCancel, veskPause or veskResume
//   holds the engine's scheduler is delivered once the call has let go of it (before it
//   returns), so a logging or assert callback on the client's own thread may destroy that engine
//   there (0).
//   On one of an engine's threads they may call that engine as its callbacks may, and veskDestroy
//   of it answers VESK_ERROR_OPERATION_ERROR (19) there, as inside its callbacks. Inside a logging
//   callback, veskDestroy of an engine that another thread is tearing down answers 19 too (unless
//   that thread does so inside a logging callback itself): a teardown that closes the shared log
//   waits for the logging callbacks in progress on other threads.
//   Destroying the last engine of the process removes the logging callback (register it again
//   for the next engine); the assert callback stays until it is replaced.
//
// Units
//   Sizes, offsets and lengths in bytes; time-outs in seconds; data rates in bytes per second;
//   the configuration's monitorInterval in milliseconds.
//
// System proxies
//   A request of the stream stack goes through the proxy the system's settings choose for its
//   URL: on Linux the http_proxy, https_proxy, all_proxy and no_proxy variables, VESK_PROXY_PAC_URL
//   for a proxy auto-configuration script, and VESK_PROXY_AUTODISCOVERY=1 with
//   VESK_PROXY_AUTODISCOVERY_URL for automatic discovery, which never searches the network. A
//   script that cannot be had (30 s and 1 MiB at most), fails, or overruns its bounds leaves the
//   request direct; with automatic discovery on, the engine's later requests then connect
//   directly without trying the script again, until a request finds discovery switched off.
//   A script runs in a program of its own, vesk-pac-helper (built with the engine; it needs
//   libpacparser), started for each script and killed after 10 s or when it takes 256 MiB more
//   memory, so that neither the request nor veskDestroy waits on it longer. The engine looks for
//   it beside the running executable, or at the absolute path VESK_PAC_HELPER names (read once,
//   at the first script): a client that runs PAC scripts ships it there. It is run only when no
//   other user could change it: the file and every folder above it belong to the user or root,
//   and none may be written by group or others (a folder with the sticky bit may). When it cannot
//   be started, or is not run so, that request goes direct (a WARN line says why) and the next
//   one tries again.
//   veskSetSystemProxyCredentials gives the user and password for such a proxy
//   (VESK_ERROR_INVALID_PARAMETERS (4) for an empty user or a null password, and the credentials
//   set before stay; both texts are copied; any thread; requests that start afterwards use them).
//   They are used only when that proxy answers a request with 407: the request is then played once
//   more with them (Basic, Digest or NTLM, whichever the proxy asks for; Negotiate uses the
//   system's tickets instead). They go to that proxy alone, never to a server or a redirect target,
//   and are never logged. The session stack does not use them.
//
// Redirects
//   Both stacks follow redirects to http and https (never from https to http, at most 16). Once a
//   redirect leads to another origin (scheme, host or port), the Authorization and Cookie headers
//   the client added are not sent again for the rest of the request, nor by the request played
//   again where the redirects led when a proxy asks there for its credentials; its other headers
//   are. A 307 or 308 that would need a body the engine streamed sent a second time (every body on
//   the stream stack, a file's on the session stack) ends the request with
//   VESK_ERROR_OPERATION_ERROR, whose text says the request body stream was needed again.

#include <cstdint>
#include <memory>

#include "vesk_callbacks.h"
#include "vesk_configuration.h"
#include "vesk_error.h"
#include "vesk_http.h"
#include "vesk_log.h"
#include "vesk_monitor.h"

// Receives the outcome and the text of every engine assertion, on the thread that asserted, also
// when the assertion holds. The engine never stops on an assertion.
typedef void (*vesk_assert_callback)(bool condition, const char* text);

// Async tokens: a started transfer's token is unique within its engine and never 0; 0 names no
// transfer.

// --- Engines ---

// A new engine from `configuration` (null: the defaults; vesk_configuration.h gives the defaults,
// the ranges and what a zeroed record means); an empty handle when it could not be made. The
// record is copied: the caller may free it (and its texts) right after the call.
vesk_engine_handle veskCreate(const vesk_configuration* configuration);
// Shuts the engine down and empties `*engine`: cancels every transfer without callbacks, waits
// for the engine's threads to leave and closes the shared log when no other engine uses it (the
// logging callback is removed then; an engine made with disableLogs never opened the log and
// leaves it to the others). Called again through another copy of the handle while a first call
// still tears the engine down, it returns once that teardown has ended.
// 0; VESK_ERROR_INVALID_PARAMETERS (4) for a null pointer; VESK_ERROR_INSTANCE_RELEASED (3) for an
// empty handle; VESK_ERROR_OPERATION_ERROR (19), leaving the engine and `*engine` as they were,
// where the teardown would wait for the calling thread: in a callback of the same engine, on any
// of its threads (see "Threads"), also in a logging or assert callback there; where another
// teardown in progress that this one would wait for waits for the calling thread (as when the
// callbacks of two engines destroy each other); on the thread that tears the same engine down (in
// a logging callback of its teardown); and inside a logging callback while another thread tears
// the same engine down (see "Logging and assertions"). Other copies of the handle stay valid
// objects; operations through them answer VESK_ERROR_INSTANCE_RELEASED (3).
vesk_error veskDestroy(vesk_engine_handle* engine);

// --- Callbacks of an engine (each 0; VESK_ERROR_INVALID_PARAMETERS (4) for an empty handle) ---

vesk_error veskRegisterResponseBodyCallback(vesk_engine_handle engine, vesk_response_body_callback callback);
vesk_error veskRegisterErrorCallback(vesk_engine_handle engine, vesk_error_callback callback);
vesk_error veskRegisterRequestBodyCallback(vesk_engine_handle engine, vesk_request_body_callback body,
                                           vesk_request_body_content_length_callback contentLength);
vesk_error veskRegisterCompletionCallback(vesk_engine_handle engine, vesk_completion_callback callback);
vesk_error veskRegisterStatusLineCallback(vesk_engine_handle engine, vesk_status_line_callback callback);
vesk_error veskRegisterCancellationCallback(vesk_engine_handle engine, vesk_cancellation_callback callback);
vesk_error veskRegisterPausedCallback(vesk_engine_handle engine, vesk_paused_callback callback);
vesk_error veskRegisterProgressCallback(vesk_engine_handle engine, vesk_progress_callback callback);
vesk_error veskRegisterMonitorCallback(vesk_engine_handle engine, vesk_monitor_callback callback);
vesk_error veskRegisterAddHeaderCallback(vesk_engine_handle engine, vesk_add_header_callback callback);
vesk_error veskRegisterAddParametersCallback(vesk_engine_handle engine, vesk_add_parameters_callback callback);
vesk_error veskRegisterResponseHeaderCallback(vesk_engine_handle engine, vesk_response_header_callback callback);
vesk_error veskRegisterSSLCertificatePolicyCallback(vesk_engine_handle engine,
                                                    vesk_ssl_certificate_policy_callback callback);
vesk_error veskRegisterSetTimeoutCallback(vesk_engine_handle engine, vesk_set_timeout_callback callback);
vesk_error veskRegisterSetTimeoutResourceCallback(vesk_engine_handle engine,
                                                  vesk_set_timeout_resource_callback callback);
vesk_error veskRegisterAddChunkHeaderCallback(vesk_engine_handle engine, vesk_add_chunk_header_callback callback);
vesk_error veskRegisterChunkErrorRetryCallback(vesk_engine_handle engine, vesk_chunk_error_retry_callback callback);
vesk_error veskRegisterSetServerTypeCallback(vesk_engine_handle engine, vesk_set_server_type_callback callback);

// --- Process-wide settings (work with or without engines) ---

// Null removes it. Always 0.
vesk_error veskRegisterAssertCallback(vesk_assert_callback callback);
// `userData` is handed back to every call of the callback. While one is registered, log lines go
// to it instead of the log file. Destroying the last engine removes it. Null removes it. Always 0.
vesk_error veskRegisterLoggingCallback(vesk_logging_callback callback, void* userData);
void veskSetLogLevel(vesk_log_level level);

// --- Starting transfers ---
//
// Each sets *asyncToken to 0 first and, on success, to the new transfer's token; exactly one of
// the result and the token is non-zero. `context` is handed back to every callback of the
// transfer. A null token pointer, an empty handle, and a download's transfer type above 2 (see
// vesk_transfer_type) answer VESK_ERROR_INVALID_PARAMETERS (4). The completion, status-line, error
// and cancellation callbacks must be registered (else VESK_ERROR_NO_COMPLETION_CALLBACK (22),
// VESK_ERROR_NO_STATUS_LINE_CALLBACK (42), VESK_ERROR_NO_ERROR_CALLBACK (23),
// VESK_ERROR_NO_CANCELLATION_CALLBACK (24)); an empty URL answers VESK_ERROR_NO_URL_FOR_REQUEST
// (15). VESK_ERROR_TRANSFER_NOT_ACCEPTED (43): the transfer was refused by its queue.
// VESK_ERROR_NOT_IMPLEMENTED (6): this build does not make that kind of transfer.
// VESK_ERROR_INSTANCE_RELEASED (3): the engine was destroyed (through another copy of its handle).

// Downloads `url` into the file at `path` (VESK_ERROR_INVALID_OUTPUT_FILE (16) when the path is
// empty). The file is created, or emptied, unless an earlier download of the same path and URL on
// an engine with the same base folder left resume records: then only the chunks that are missing
// travel (the first request is a two-byte probe of the resource's length and ETag; records made for
// another length, ETag, Last-Modified or chunk size count for nothing, and the file starts afresh).
// A resumed file longer than the resource is cut to its length, and a recorded chunk the file no
// longer wholly holds travels again. With transfer type 0 and chunkedDownload on, or type 2, the
// resource travels as byte ranges of chunkSize bytes, several at once; otherwise in one request.
// The resource's bytes never reach the response-body callback; an error response does: in one
// request its body comes there (with its status line), and a chunk that fails with an HTTP status
// the client does not have sent again (chunk-error-retry callback) hands the body it kept to it at
// offset 0 just before the error callback (VESK_ERROR_CHUNK_RETRY_FAILED (41)). An error deletes
// the file, except a network that went down (VESK_ERROR_PLATFORM_BASE + the platform's ENETDOWN,
// 100050); a cancelled download keeps its file and its resume records. Only a regular file that the
// download created, emptied or resumed is ever deleted: never a folder, a link or what a link
// points to, nor a file that took its place meanwhile. A path that already holds anything but a
// regular file (a folder, "." or another name of one, a link, a FIFO, a socket, a device) ends the
// download with the error callback's VESK_ERROR_INVALID_OUTPUT_FILE (16) before any request is
// sent, and stays as it was; the file is opened without following a final link and without waiting
// for a reader. Only a 206 answer with exactly the range's bytes counts as a chunk: a server that
// ignores a later range (200) or refuses it (416), or whose ETag (the Last-Modified of a resource
// without one) or total length changes during the download, ends it with VESK_ERROR_DOWNLOAD_FAILED
// (7); one that answers another range, a range that ends early (short of the resource's end), a
// Content-Length other than its range's, a multipart body or a content coding the download did not
// ask for, with VESK_ERROR_NETWORK (32); one that sends more than its range, with
// VESK_ERROR_TOO_MUCH_DATA (28). A whole download refuses an unasked content coding the same way
// (VESK_ERROR_NETWORK), on both network stacks. When the probe's answer names no total, the rest
// comes in one request for the whole resource from byte 0. A path ending in ".kvxtmp" never
// resumes.
// Resume records are written in groups, each only after the file has been synchronised with the
// disk: when the finished chunks not yet recorded reach 64 MiB, when the oldest of them finished a
// second ago, and always before the paused, cancellation or final callback (the completion thus
// also means the whole file is on the disk). A record never names a byte that a power cut could
// take back; a process that is killed, or a machine that loses power, loses at most the records
// of the chunks finished since the last synchronisation, and the next download of the path sends
// those ranges again. A chunked download to a file runs one thread of its own for this while it
// lasts (also without records: the file is synchronised in the same groups).
vesk_error veskDownload(vesk_engine_handle engine, const char* url, const char* path, vesk_transfer_type type,
                        vesk_priority priority, void* context, unsigned long* asyncToken);
// As veskDownload, with the expected size in bytes (-1 when unknown). With type 2 and a size above
// one chunk the download begins with the two-byte probe.
vesk_error veskDownloadWithSize(vesk_engine_handle engine, const char* url, const char* path, vesk_transfer_type type,
                                vesk_priority priority, long long size, void* context, unsigned long* asyncToken);
// Uploads the file at `path` with PUT, POST or PATCH (VESK_ERROR_INVALID_HTTP_VERB (8) for another
// verb, VESK_ERROR_INVALID_INPUT_FILE (18) for an empty path).
// The set-server-type callback, asked once when the upload starts on a worker, chooses the framing:
// - VESK_SERVER_TYPE_DEFAULT (and any value it does not know): one request with the whole file to
//   `url`, whatever `type` says;
// - VESK_SERVER_TYPE_STORAGE_SERVICE and VESK_SERVER_TYPE_SYNC_SERVICE: an initialise request to
//   the service, the parts (at least 5 MiB each, at most 10,000 of them; one part unless `type` is
//   VESK_TRANSFER_TYPE_CHUNKED or the configuration's chunkedUpload is set) sent in parallel to the
//   cloud store the service names, always with PUT (the only verb the stores take for a part),
//   then a finalise request listing them. The sync service takes an
//   upload of at most the multipart upload threshold (veskSetMultipartUploadThreshold, 5 MiB by
//   default) whole in its initialise request. Links in a service's answer are followed only when
//   they are https, or http when `url` is http; otherwise the upload ends with
//   VESK_ERROR_OPERATION_ERROR (19). An initialise answer longer than 1 MiB ends the upload with
//   VESK_ERROR_TOO_MUCH_DATA (28).
// A chunked upload whose configuration has resumableTransfers set keeps the service's answer and
// the parts the store acknowledged in the resume database of the base folder: a later veskUpload of
// the same unchanged file to the same `url` with the same part size (which the
// configuration's chunkSize decides) sends only the missing parts (the rows belong to the file and the URL together:
// the same file sent to another URL starts afresh there and leaves the first URL's rows in place;
// a resume with another part size starts afresh). While one upload of a file to a `url` runs, a
// second upload of the same file to the same `url` in this process keeps no rows (it says so in a
// WARN line), reads none and removes none; an upload whose rows cannot be written goes on
// without them. Those rows are removed when the upload ends,
// except after a client's veskCancel made before the finalise request. The file must not change
// while it is uploaded: a changed size or modification time ends the upload with
// VESK_ERROR_FILE_MODIFIED_DURING_UPLOAD (31) before the finalise request.
vesk_error veskUpload(vesk_engine_handle engine, vesk_http_verb verb, const char* url, const char* path,
                      vesk_transfer_type type, vesk_priority priority, void* context, unsigned long* asyncToken);
// Downloads `url` through the response-body callback (VESK_ERROR_NO_RESPONSE_BODY_CALLBACK (25)
// when none is registered). Each block comes with its offset in the resource, and lies inside the
// range asked for and the resource: an answer that would bring more ends the download with
// VESK_ERROR_TOO_MUCH_DATA (28) before those bytes reach the callback; the answers veskDownload
// refuses are refused here too. A chunked download (see veskDownload) calls the callback from
// several workers at once and out of order, so the client must place blocks by their offset and
// guard its own state; a chunk sent again after a failure delivers its offsets again, of the
// resource that delivered them before: the first request sent again after part of its answer came
// (a retried break) ends the download with VESK_ERROR_DOWNLOAD_FAILED (7) when its answer names
// another total (where the earlier one named none, one short of the bytes delivered), comes from
// another URL or carries another ETag (without one, another Last-Modified). Memory downloads are
// never resumed.
vesk_error veskDownloadToMemory(vesk_engine_handle engine, const char* url, vesk_transfer_type type,
                                vesk_priority priority, void* context, unsigned long* asyncToken);
// Downloads `length` bytes from byte `start` through the response-body callback, as
// veskDownloadToMemory; offsets are those of the resource, so the first block comes at `start`.
// Start 0 and length 0 download the whole resource. A start of 2^63 or more answers
// VESK_ERROR_INVALID_PARAMETERS (4).
vesk_error veskDownloadRangeToMemory(vesk_engine_handle engine, const char* url, uint64_t start, uint64_t length,
                                     vesk_transfer_type type, vesk_priority priority, void* context,
                                     unsigned long* asyncToken);
// Uploads what the request-body callbacks supply (VESK_ERROR_NO_REQUEST_BODY_CALLBACK (17) or
// VESK_ERROR_NO_CONTENT_LENGTH_CALLBACK (26) when they are missing), framed as the set-server-type
// callback chooses (see veskUpload): with the default framing in one request; to the storage or
// sync service the content-length callback is also asked once when the upload starts on a worker,
// and the body goes as one part (or whole in the sync service's initialise request, at or below its
// threshold). Such an upload is never resumed.
vesk_error veskUploadFromMemory(vesk_engine_handle engine, vesk_http_verb verb, const char* url, vesk_priority priority,
                                void* context, unsigned long* asyncToken);
// Sends one request with any of the seven verbs (VESK_ERROR_INVALID_HTTP_VERB (8) for any other
// value, before the URL is checked); a non-zero `requestCompression` asks for a gzip response.
vesk_error veskSendRequest(vesk_engine_handle engine, vesk_http_verb verb, const char* url, vesk_priority priority,
                           int requestCompression, void* context, unsigned long* asyncToken);

// --- Steering transfers ---

// 0 cancelled (the cancellation callback follows on a worker); VESK_ERROR_CANCELLED (5) already
// cancelled; VESK_ERROR_NOT_CANCELLABLE (38) no longer cancellable; VESK_ERROR_INVALID_PARAMETERS
// (4) for a token that names no transfer.
vesk_error veskCancel(vesk_engine_handle engine, unsigned long asyncToken);
// 0 pausing (see "Pausing" above; pausing a paused transfer again changes nothing);
// VESK_ERROR_CANCELLED (5) cancelled; VESK_ERROR_INVALID_PARAMETERS (4) unknown token.
vesk_error veskPause(vesk_engine_handle engine, unsigned long asyncToken);
// Queues a paused transfer again under its old token, written to *returnAsyncToken. `context` is
// not used: the transfer keeps the context it was started with. VESK_ERROR_RESUME_FAILED (30) when
// it is not paused, or its paused callback has not come yet; a resume that answers it changes
// nothing: a transfer that was pausing stays paused and its paused callback still comes.
vesk_error veskResume(vesk_engine_handle engine, unsigned long asyncToken, void* context,
                      unsigned long* returnAsyncToken);

// --- Settings of an engine ---

// The proxy user and password for an authenticating system proxy; VESK_ERROR_INVALID_PARAMETERS (4)
// for an empty user.
// Each of the settings below answers VESK_ERROR_INSTANCE_RELEASED (3) through another copy of a
// destroyed engine's handle.
vesk_error veskSetSystemProxyCredentials(vesk_engine_handle engine, const char* user, const char* password);
// Engine-wide data-rate targets in bytes per second; 0 lifts a direction's limit.
vesk_error veskSetTargetDataRates(vesk_engine_handle engine, uint64_t uploadBytesPerSecond,
                                  uint64_t downloadBytesPerSecond);
// The most workers the engine may run from now on: 0; VESK_ERROR_INVALID_PARAMETERS (4) when below
// the configuration's minimumThreadCount (nothing changes). An engine never runs more than 64
// workers: a larger limit is taken as 64 (and answers 0).
vesk_error veskSetWorkerPoolUpperLimit(vesk_engine_handle engine, unsigned limit);
// Files of at least this many bytes are uploaded in parts (5 MiB at creation).
void veskSetMultipartUploadThreshold(vesk_engine_handle engine, uint64_t bytes);
// true: transfers started from now on use the session network stack; false: the stream stack.
void veskSetMacNetworkStack(vesk_engine_handle engine, bool useNSURLSession);
// Does nothing (the resume database keeps every entry); kept for clients that call it.
void veskClearCache(vesk_engine_handle engine);

// --- Texts ---

// "1.3.0.000".
const char* veskVersion();
// The text of an error code; static.
const char* veskErrorString(vesk_error error);
// The class of an HTTP status, e.g. "HTTP Status 4xx (Client Error)"; static.
const char* veskHTTPStatusString(vesk_http_status status);
