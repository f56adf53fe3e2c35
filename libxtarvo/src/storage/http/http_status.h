// A storage server's HTTP status as a result code of the storage layer. The
// back ends differ only in which statuses mean success; the rest of the
// rule is the same for every back end.
#pragma once

#include <initializer_list>

// 0 for a status in `successes`; otherwise the code of the storage layer:
// 400 and 411 (the request went out without a length: it was not stored)
// are bad data, 403 bad parameters, 404 an unknown storage, 500 an internal
// error of the server, anything else unknown.
int xtarvo_http_status_code(int httpStatus, std::initializer_list<int> successes);
