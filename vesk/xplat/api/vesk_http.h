/* HTTP value types of the transfer engine's flat interface. Usable from C. */
#pragma once

#include <stdint.h>

/* The numeric status code of an HTTP response (200, 404, ...). */
typedef int32_t vesk_http_status;

/* The request method. Values are part of the interface and never change. */
#ifdef __cplusplus
enum vesk_http_verb : int32_t {
#else
typedef int32_t vesk_http_verb;
enum {
#endif
    VESK_HTTP_VERB_PUT = 0,
    VESK_HTTP_VERB_POST = 1,
    VESK_HTTP_VERB_GET = 2,
    VESK_HTTP_VERB_DELETE = 3,
    VESK_HTTP_VERB_HEAD = 4,
    VESK_HTTP_VERB_OPTIONS = 5,
    VESK_HTTP_VERB_PATCH = 6
};
