/*
 * Runs a storage server over TLS for tests. start creates the folder and a TlsPeer whose handler
 * runs serve for each session. serve gathers input, cuts out requests framed by Content-Length,
 * and has answer append each reply to a pending string, which is sent once batch replies are held.
 * Bodies are kept under their request path, either in memory_ or as files named by fileNameOf.
 * mutex_ guards that store and lastHead_ between the connection handling and the test's calls to
 * stored and lastHead.
 */
#include "stfe_server.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>

#include "halvane/file_bytes.h"

namespace halvane::testing {

namespace {

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Header value by lower-case name in a raw head, or "".
std::string header(const std::string &head, const std::string &name, bool *present = nullptr)
{
    if (present)
        *present = false;
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        size_t end = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, (end == std::string::npos ? head.size() : end) - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos && lower(line.substr(0, colon)) == name) {
            std::string v = line.substr(colon + 1);
            size_t b = v.find_first_not_of(" \t");
            size_t e = v.find_last_not_of(" \t");
            if (present)
                *present = true;
            return b == std::string::npos ? "" : v.substr(b, e - b + 1);
        }
        pos = end;
    }
    return "";
}

const char *reasonOf(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 411:
        return "Length Required";
    case 500:
        return "Internal Server Error";
    default:
        // Any status not listed gets this generic reason.
        return "Status";
    }
}

// A path is kept as one file name: every byte but letters and digits escaped.
std::string fileNameOf(const std::string &path)
{
    // Escaping '%' too keeps distinct paths on distinct names. Example: "/a b" becomes "%2Fa%20b".
    // buf holds the '%', two hex digits and the NUL.
    std::string out;
    char buf[4];
    for (unsigned char c : path) {
        if (std::isalnum(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

bool sendAll(gnutls_session_t session, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = gnutls_record_send(session, data.data() + done, data.size() - done);
        // Interrupted or would-block sends are retried; any other error ends the send with false.
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
            continue;
        if (n < 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

StfeServer::StfeServer(Config config) : config_(std::move(config)) {}

StfeServer::~StfeServer() { stop(); }

bool StfeServer::start(const std::string &address, int port)
{
    if (!config_.folder.empty())
        ::mkdir(config_.folder.c_str(), 0700);
    // serve runs for each session the peer hands over.
    peer_ = std::make_unique<TlsPeer>(TlsPeerConfig{config_.certFile, config_.keyFile, ""},
                                      [this](gnutls_session_t s) { serve(s); });
    return peer_->start(address, port);
}

void StfeServer::stop()
{
    if (peer_)
        peer_->stop();
}

// Reports 0 until start has created the peer.
int StfeServer::port() const { return peer_ ? peer_->port() : 0; }

std::string StfeServer::lastError() const { return peer_ ? peer_->lastError() : "not started"; }

int StfeServer::connections() const { return peer_ ? peer_->handshakes() : 0; }

std::string StfeServer::stored(const std::string &path, bool *found) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (found)
        *found = false;
    if (config_.folder.empty()) {
        auto it = memory_.find(path);
        if (it == memory_.end())
            return "";
        if (found)
            *found = true;
        return it->second;
    }
    std::string body;
    // Reads the same file name that answer writes; a missing file gives "" with found false.
    if (!halvane::test::appendFile(config_.folder + "/" + fileNameOf(path), body))
        return "";
    if (found)
        *found = true;
    return body;
}

std::string StfeServer::lastHead() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastHead_;
}

void StfeServer::answer(const std::string &head, std::string_view body, bool &close, bool &silent, std::string &out)
{
    // The count rises before any knob is read, so silent and closing requests are counted too.
    ++requests_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastHead_ = head;
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::string method = line.substr(0, line.find(' '));
    const size_t uriStart = line.find(' ') + 1;
    // The URI keeps its query string, so "/a?x" and "/a" are stored separately.
    const std::string uri = line.substr(uriStart, line.find(' ', uriStart) - uriStart);
    bool hasId = false;
    const std::string id = header(head, "vexlor-id", &hasId);
    if (config_.log)
        std::fprintf(stderr, "stfe: %s %s id=%s body=%zu\n", method.c_str(), uri.c_str(), id.c_str(), body.size());
    close = header(head, "x-stfe-close") == "1";
    silent = header(head, "x-stfe-silent") == "1";
    // Nothing is appended to out for these, so serve sends no reply for them.
    if (close || silent)
        return;

    const bool namesId = hasId && header(head, "x-stfe-noid") != "1";
    // Every reply carries Content-Length, so pipelined replies stay framed for the client.
    const auto replyHead = [&](int status, size_t length) {
        out += "HTTP/1.1 ";
        out += std::to_string(status);
        out += ' ';
        out += reasonOf(status);
        out += "\r\n";
        if (namesId) {
            out += "vexlor-id: ";
            out += id;
            out += "\r\n";
        }
        out += "Content-Length: ";
        out += std::to_string(length);
        out += "\r\n\r\n";
    };
    int status = 200;
    std::string replyBody;
    const std::string forced = header(head, "x-stfe-status");
    if (!forced.empty()) {
        // A forced status applies to any method and leaves the store untouched; 204 gets no body.
        status = std::atoi(forced.c_str());
        replyBody = status == 204 ? "" : "forced status " + forced;
    } else if (!hasId) {
        // A request without the id header gets 400 whatever its method.
        status = 400;
        replyBody = "no vexlor-id";
    } else if (method == "PUT" || method == "POST") {
        bool hasLength = false;
        header(head, "content-length", &hasLength);
        if (!hasLength) {
            // A PUT or POST without Content-Length gets 411 and stores nothing.
            status = 411;
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            if (config_.folder.empty()) {
                // Into the room the path's earlier body had, if any.
                memory_[uri].assign(body);
            } else {
                // Truncating replaces any earlier body under the same path.
                std::ofstream file(config_.folder + "/" + fileNameOf(uri), std::ios::binary | std::ios::trunc);
                file << body;
            }
        }
    } else if (method == "GET") {
        if (config_.folder.empty()) {
            // The stored bytes go into the reply straight from the store.
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = memory_.find(uri);
            if (it != memory_.end()) {
                // Returns early so the common reply at the end is not added as well.
                replyHead(200, it->second.size());
                out += it->second;
                return;
            }
            status = 404;
        } else {
            // The file goes into the reply after its head, in one read.
            std::lock_guard<std::mutex> lock(mutex_);
            const std::string name = config_.folder + "/" + fileNameOf(uri);
            struct stat st {};
            if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                // start lets a short or failed read roll out back to before the head; the request
                // then falls through to 404.
                const size_t start = out.size();
                replyHead(200, static_cast<size_t>(st.st_size));
                const size_t bodyStart = out.size();
                if (halvane::test::appendFile(name, out) && out.size() - bodyStart == static_cast<size_t>(st.st_size))
                    return;
                out.resize(start);
            }
            status = 404;
        }
    } else if (method == "DELETE") {
        std::lock_guard<std::mutex> lock(mutex_);
        if (config_.folder.empty())
            memory_.erase(uri);
        else
            std::remove((config_.folder + "/" + fileNameOf(uri)).c_str());
        // DELETE answers 204 whether or not anything was stored.
        status = 204;
    } else {
        status = 400;
        replyBody = "unknown method";
    }
    replyHead(status, replyBody.size());
    out += replyBody;
}

void StfeServer::serve(gnutls_session_t session)
{
    // The input and the replies waiting to be sent are strings kept for the
    // whole connection: a large body costs no fresh allocation (and no fresh
    // pages) each time. A request's body is read where it lies in the input,
    // and a reply is written once, into the pending replies.
    std::string in, pending;
    // Counts the replies waiting in pending.
    int held = 0;
    char buf[65536];
    for (;;) {
        // Every complete request in what has arrived.
        for (;;) {
            size_t headEnd = in.find("\r\n\r\n");
            if (headEnd == std::string::npos)
                break;
            // The head keeps its last CRLF, so header sees every line ending the same way.
            std::string head = in.substr(0, headEnd + 2);
            const std::string lengthText = header(head, "content-length");
            // A request without Content-Length has no body.
            size_t length = lengthText.empty() ? 0 : std::stoul(lengthText);
            // The head is left in place until the whole body has arrived.
            if (in.size() < headEnd + 4 + length)
                break;
            bool close = false, silent = false;
            // The body is a view into in, so it is only valid until the erase below.
            answer(head, std::string_view(in).substr(headEnd + 4, length), close, silent, pending);
            in.erase(0, headEnd + 4 + length);
            if (close) {
                // Replies already held for earlier requests are sent before the TLS shutdown.
                if (!pending.empty())
                    sendAll(session, pending);
                gnutls_bye(session, GNUTLS_SHUT_WR);
                return;
            }
            if (silent)
                continue;
            // Example: with batch 3, the first two replies wait in pending, and the third sends
            // all three in one write. Fewer than batch held replies wait until more requests
            // arrive.
            if (++held >= config_.batch) {
                if (!sendAll(session, pending))
                    return;
                pending.clear();
                held = 0;
            }
        }
        // More input is read only once no complete request is left in it.
        ssize_t n = gnutls_record_recv(session, buf, sizeof buf);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
            continue;
        // Ending the connection here sends no replies still held in pending.
        if (n <= 0)
            return;
        in.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace halvane::testing
