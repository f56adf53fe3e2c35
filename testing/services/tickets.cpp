/*
 * Checks a support ticket's multipart/form-data body strictly and records what it carried.
 * checkTicket recreates stateDir/ticket, and check validates the headers and Content-Length before
 * parts splits the body into Part records. attribute pulls the quoted values from each part's
 * header, and gunzip inflates each file part's payload before it is written out. The first problem
 * found is returned as text and also saved as "problem"; an empty string means the body passed.
 */
#include "tickets.h"

#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace services {

namespace {

struct Part {
    std::string name, fileName, type, content;
    // Tells filename="" apart from a part with no filename at all; both leave fileName empty.
    bool hasFileName = false;
};

std::string attribute(const std::string &line, const std::string &key)
{
    // Requiring "; " before the key keeps "name" from matching inside 'filename="'. There is no
    // unescaping, so the value ends at the next quote. Example: 'form-data; name="email"' with key
    // "name" gives "email".
    const std::string marker = key + "=\"";
    size_t at = line.find("; " + marker);
    if (at == std::string::npos)
        return std::string();
    at += 2 + marker.size();
    const size_t end = line.find('"', at);
    return end == std::string::npos ? std::string() : line.substr(at, end - at);
}

bool gunzip(const std::string &in, std::string &out)
{
    z_stream stream{};
    // The 15 + 16 window setting makes zlib accept gzip-wrapped data.
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    char buffer[65536];
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    // Success needs both the end of the stream and every input byte used, so truncated data and
    // trailing bytes both fail.
    const bool ok = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return ok;
}

// Splits the body at its delimiter lines; false when it is not multipart.
bool parts(const std::string &body, const std::string &boundary, std::vector<Part> &list, std::string &problem)
{
    const std::string delimiter = "--" + boundary;
    // No preamble is allowed; the body must open with "--boundary" and a CRLF.
    if (body.compare(0, delimiter.size() + 2, delimiter + "\r\n") != 0) {
        problem = "body does not start with the delimiter line";
        return false;
    }
    size_t at = delimiter.size() + 2;
    for (;;) {
        // The CRLF before each delimiter belongs to the delimiter, not to the part's content.
        const size_t next = body.find("\r\n" + delimiter, at);
        if (next == std::string::npos) {
            problem = "no closing delimiter";
            return false;
        }
        const std::string part = body.substr(at, next - at);
        const size_t headEnd = part.find("\r\n\r\n");
        if (headEnd == std::string::npos) {
            problem = "a part without an empty line after its headers";
            return false;
        }
        Part p;
        p.content = part.substr(headEnd + 4);
        size_t lineStart = 0;
        // A CRLF is added so the last header line is found by the same loop as the others.
        const std::string head = part.substr(0, headEnd) + "\r\n";
        for (size_t end; (end = head.find("\r\n", lineStart)) != std::string::npos; lineStart = end + 2) {
            const std::string line = head.substr(lineStart, end - lineStart);
            if (line.rfind("Content-Disposition: form-data;", 0) == 0) {
                p.name = attribute(line, "name");
                p.hasFileName = line.find("; filename=\"") != std::string::npos;
                p.fileName = attribute(line, "filename");
            } else if (line.rfind("Content-Type: ", 0) == 0) {
                p.type = line.substr(14);
            }
        }
        list.push_back(p);
        at = next + 2 + delimiter.size();
        // After a delimiter, "--" and a CRLF close the body and must end it exactly; otherwise a
        // bare CRLF must follow.
        if (body.compare(at, 4, "--\r\n") == 0) {
            if (at + 4 != body.size()) {
                problem = "bytes after the closing delimiter";
                return false;
            }
            return true;
        }
        if (body.compare(at, 2, "\r\n") != 0) {
            problem = "a delimiter line with more after it";
            return false;
        }
        at += 2;
    }
}

std::string check(const Request &request, const std::string &dir)
{
    const auto type = request.headers.find("content-type");
    const std::string prefix = "multipart/form-data; boundary=";
    // The boundary is taken verbatim after the prefix, so quotes or further parameters would
    // become part of it.
    if (type == request.headers.end() || type->second.rfind(prefix, 0) != 0)
        return "not multipart/form-data";
    const auto length = request.headers.find("content-length");
    // The header is compared as text with the body size, so "012" does not match a 12-byte body.
    if (length == request.headers.end() || length->second != std::to_string(request.body.size()))
        return "Content-Length does not match the body";
    std::vector<Part> list;
    std::string problem;
    if (!parts(request.body, type->second.substr(prefix.size()), list, problem))
        return problem;
    static const char *const fields[] = {"email", "name", "phone", "text", "ua"};
    // The file is opened before any part is checked, so fields read before a failing part stay
    // recorded.
    std::ofstream out(dir + "/fields", std::ios::binary);
    for (size_t i = 0; i < list.size(); ++i) {
        const Part &p = list[i];
        // The first five parts must be these text fields, in this order, and must carry no
        // filename.
        if (i < 5) {
            if (p.name != fields[i] || p.hasFileName)
                return "field " + std::to_string(i + 1) + " is \"" + p.name + "\", expected \"" + fields[i] + "\"";
            // The line end after the value belongs to the next delimiter line.
            out << p.name << "=" << p.content << "\n";
            continue;
        }
        if (p.name != "files[]" || p.fileName.empty() || p.fileName.find('/') != std::string::npos)
            return "part " + std::to_string(i + 1) + " is not a file part";
        if (p.type != "plain/text")
            return "file " + p.fileName + " has type \"" + p.type + "\"";
        std::string payload;
        // Empty content is accepted without inflating and writes an empty file.
        if (!p.content.empty() && !gunzip(p.content, payload))
            return "file " + p.fileName + " is not gzip data";
        std::ofstream(dir + "/file-" + p.fileName, std::ios::binary) << payload;
    }
    // This is checked after the loop, so "fewer than five fields" is reported only when every part
    // that was present was correct.
    if (list.size() < 5)
        return "fewer than five fields";
    return std::string();
}

}  // namespace

std::string checkTicket(const Request &request, const std::string &stateDir)
{
    const std::string dir = stateDir + "/ticket";
    std::error_code ignored;
    // The previous request's folder is removed first, so its files never mix with this one's.
    std::filesystem::remove_all(dir, ignored);
    ::mkdir(dir.c_str(), 0700);
    const std::string problem = check(request, dir);
    if (!problem.empty())
        std::ofstream(dir + "/problem") << problem << "\n";
    return problem;
}

}  // namespace services
