// Native messaging in mode 0: the one server of the process, the request
// reader and the reply writer.
#pragma once

#include <iosfwd>
#include <string>

class JSONObject;
struct vexlor_action_t;

// Creates the server on standard input and output (sets LC_CTYPE from the
// environment first); 0 when a server exists afterwards.
int nm_init();
// The same on given streams (tests, the fuzz target); LC_CTYPE is left as it is.
int nm_init_streams(std::istream *in, std::ostream *out);
void nm_deinit();

// Sends the reply {"code":code,"message":message} ("code" left out when
// code is -1). A null message is the empty text. With mayHoldSecret the log
// line gives only the message's length: a task's text can be a ticket.
// Returns the send result, -1 without a server.
int nm_put(int code, const char *message, bool mayHoldSecret = false);

// Member readers; getJSONString replies 502 itself and returns -1 on failure.
void getOptionalJSONStringMB(const JSONObject &object, const std::wstring &key, std::string &out);
int getJSONString(const JSONObject &object, const std::wstring &key, std::wstring &out);

// Reads and handles the one request: 0 a task was started, -1 a refusal was
// replied or no request could be read, 2 a task failed to start (replied),
// 200 the "test" request was answered.
int nm_processor(vexlor_action_t *action);

// Whether origin ("chrome-extension://<id>/") names an extension allowed to
// use the host.
bool isAllowedExtensionOrigin(const std::string &origin);
