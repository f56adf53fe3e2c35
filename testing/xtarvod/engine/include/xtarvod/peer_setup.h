// What the simulated server's set-ups share with the tests that drive it:
// the settings file of the cloud peers, base64 text, the shared-key
// signature of a blob request, and the description of an erasure-coded
// revision.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace xtarvod {

std::string base64(const std::string &bytes);
// Empty for text that is no base64.
std::string unbase64(const std::string &text);

// "name = value" lines; blank lines, comments ("#") and lines without "="
// are passed over. An unreadable file gives no values.
std::map<std::string, std::string> readSettingsFile(const std::string &file);

// The head of a blob request signed with the account's shared key over the
// canonical headers and resource (request line, host, the x-ms headers,
// content-md5 when given, authorization), each line ending in CRLF, without
// the blank line that ends a head: the server hands it to the client's back
// end, which adds the body's length itself, so the signature covers the
// length the body will have. `query` is one "name=value" or empty.
std::string blobSharedKeyRequest(const std::string &verb, const std::string &host, const std::string &account,
                                 const std::string &key, const std::string &version, const std::string &path,
                                 const std::string &query, size_t length, const std::string &md5,
                                 std::vector<std::string> msHeaders);

// A revision coded by Reed-Solomon into n equal parts of which any k give
// the data back, `block` bytes a stripe, each part encrypted by its own
// AES-128 stage (DER of the Codec record; empty if it cannot be encoded).
std::vector<uint8_t> erasureCodedDescription(long k, long n, long block);

}  // namespace xtarvod
