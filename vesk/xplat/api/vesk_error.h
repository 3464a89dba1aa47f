/* The transfer engine's error codes. Usable from C.
 *
 * 0 is success; 1 to 45 are the engine's own codes; from VESK_ERROR_PLATFORM_BASE up a code is a
 * platform status passed through by the platform layer (the platform's code plus the base).
 * Numbers are part of the interface and never change. Codes 30, 31, 38, 39 and 43 have no text:
 * veskErrorString answers "Unrecognised vesk_error" for them. */
#pragma once

#include <stdint.h>

typedef int32_t vesk_error;

enum {
    VESK_ERROR_NONE = 0,
    VESK_ERROR_UNKNOWN = 1,
    VESK_ERROR_INSTANCE_NOT_INITIALISED = 2,
    VESK_ERROR_INSTANCE_RELEASED = 3,
    VESK_ERROR_INVALID_PARAMETERS = 4,
    VESK_ERROR_CANCELLED = 5,
    VESK_ERROR_NOT_IMPLEMENTED = 6,
    VESK_ERROR_DOWNLOAD_FAILED = 7,
    VESK_ERROR_INVALID_HTTP_VERB = 8,
    VESK_ERROR_UPLOAD_FAILED_TO_READ_FILE = 9,
    VESK_ERROR_WRITE_STREAM_FAILURE = 10,
    VESK_ERROR_READ_STREAM_FAILURE = 11,
    VESK_ERROR_INVALID_ENDPOINT = 12,
    VESK_ERROR_INVALID_BYTE_RANGE = 13,
    VESK_ERROR_COULD_NOT_CREATE_REQUEST_STREAM = 14,
    VESK_ERROR_NO_URL_FOR_REQUEST = 15,
    VESK_ERROR_INVALID_OUTPUT_FILE = 16,
    VESK_ERROR_NO_REQUEST_BODY_CALLBACK = 17,
    VESK_ERROR_INVALID_INPUT_FILE = 18,
    VESK_ERROR_OPERATION_ERROR = 19,
    VESK_ERROR_PROXY = 20,
    VESK_ERROR_UNTRUSTED_SERVER_CERTIFICATE = 21,
    VESK_ERROR_NO_COMPLETION_CALLBACK = 22,
    VESK_ERROR_NO_ERROR_CALLBACK = 23,
    VESK_ERROR_NO_CANCELLATION_CALLBACK = 24,
    VESK_ERROR_NO_RESPONSE_BODY_CALLBACK = 25,
    VESK_ERROR_NO_CONTENT_LENGTH_CALLBACK = 26,
    VESK_ERROR_NOT_ENOUGH_DATA = 27,
    VESK_ERROR_TOO_MUCH_DATA = 28,
    VESK_ERROR_TIMEOUT = 29,
    /* A transfer that is not paused was asked to resume, or the queue refused the resumed one.
     * No text. */
    VESK_ERROR_RESUME_FAILED = 30,
    /* A chunked upload's source file changed while it was uploaded. No text. */
    VESK_ERROR_FILE_MODIFIED_DURING_UPLOAD = 31,
    VESK_ERROR_NETWORK = 32,
    VESK_ERROR_INSUFFICIENT_DISK_SPACE = 33,
    VESK_ERROR_FILE_LOCKED = 34,
    VESK_ERROR_INVALID_FILE_NAME = 35,
    VESK_ERROR_FILE_NOT_FOUND = 36,
    VESK_ERROR_PARENT_FOLDER_DOES_NOT_EXIST = 37,
    /* The transfer may no longer be cancelled. No text. */
    VESK_ERROR_NOT_CANCELLABLE = 38,
    /* 39 is unused and has no text. */
    VESK_ERROR_CHUNK_HTTP_ERROR = 40,
    VESK_ERROR_CHUNK_RETRY_FAILED = 41,
    VESK_ERROR_NO_STATUS_LINE_CALLBACK = 42,
    /* The transfer was made but its queue did not accept it. No text. */
    VESK_ERROR_TRANSFER_NOT_ACCEPTED = 43,
    VESK_ERROR_FINALISE_FAILED = 44,
    VESK_ERROR_SQLITE_OPERATION = 45,
    VESK_ERROR_PLATFORM_BASE = 100000
};
