// What the simulated services answer: the maker's routes, and the modes a
// test sets per route in the state folder's "routes" file (read anew for
// every request).
//
// One rule a line, the first that matches wins; blank lines and lines
// starting with "#" are skipped:
//   METHOD PATH MODE ARGUMENTS...
// METHOD is a method or "*"; PATH is the request's path without its query,
// exact, or a prefix when it ends with "*". Modes:
//   status CODE [TEXT]        CODE with TEXT as body (escapes \n \r \0 \\)
//   empty CODE                CODE with an empty body
//   redirect CODE LOCATION    CODE with that Location header, as written
//   sized BYTES               200 with BYTES of pattern and a length
//   nolength BYTES            200 with BYTES of pattern, no length, then close
//   trickle BYTES PIECE MS    as nolength, PIECE bytes every MS milliseconds
//   held NAME BYTES           as nolength, sent only once a file NAME (a
//                             plain name) exists in the state folder
//   file FILE                 200 with the bytes of FILE (a path without
//                             blanks) and a length
//   hang                      reads the request and never answers
//   close                     closes the connection without an answer
// The pattern's byte i is 'a' + i % 26.
#ifndef SERVICES_ROUTES_H
#define SERVICES_ROUTES_H

#include <string>

#include "http.h"

namespace services {

struct Action {
    enum class Kind { Answer, Hang, Trickle, Held, Close } kind = Kind::Answer;
    Answer answer;
    size_t piece = 0;
    int intervalMs = 0;
    std::string releaseFile;  // Held: the state folder's file that releases it
};

// The answer to one request; stateDir holds "routes" and the tickets the
// key service issued.
Action route(const Request &request, const std::string &stateDir);

std::string pattern(size_t bytes);

}  // namespace services

#endif
