/*
 * Turns an HTTP status into a storage-layer result; the caller's success list is checked before
 * the fixed error mapping, so any status listed there yields 0.
 */
#include "storage/http/http_status.h"

#include <algorithm>

#include "storage/storage.h"

int xtarvo_http_status_code(int httpStatus, std::initializer_list<int> successes)
{
    if (std::find(successes.begin(), successes.end(), httpStatus) != successes.end())
        return 0;
    switch (httpStatus) {
    case 400:
    case 411:
        return XTARVO_E_STORAGE_DATA;
    case 403:
        return XTARVO_E_PARAMS;
    case 404:
        return XTARVO_E_STORAGE_TYPE;
    case 500:
        return XTARVO_E_INTERNAL;
    default:
        return XTARVO_E_UNKNOWN;
    }
}
