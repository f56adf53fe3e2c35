// The support-ticket route's check: the multipart body the dashboard posts
// to "report.json", read strictly (fields in their order, file parts with
// gzip payloads), and what it carried written to the state folder.
#ifndef SERVICES_TICKETS_H
#define SERVICES_TICKETS_H

#include <string>

#include "http.h"

namespace services {

// Empty when the request is a well-formed ticket, else what is wrong with
// it. Either way the folder stateDir/ticket is made anew and gets "fields"
// (one "name=value" line a field, in the order received), one file
// "file-NAME" for each attached file with its payload uncompressed, and
// "problem" when the check failed.
std::string checkTicket(const Request &request, const std::string &stateDir);

}  // namespace services

#endif
