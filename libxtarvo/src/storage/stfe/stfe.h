// The "stfe" storage type: the maker's storage front end over TLS. One
// connection per location carries every request at once (pipelined); each
// reply names its request by the header "vexlor-id".
#pragma once

#include <map>
#include <string>
#include <utility>

#include "storage/http/http_message.h"
#include "storage/storage.h"

class STFE {
public:
    STFE(const xtarvo_host_services &services, std::string host, std::string port, void *storage);
    ~STFE();
    STFE(const STFE &) = delete;
    STFE &operator=(const STFE &) = delete;

    // Opens the one connection; false without a channel.
    bool start();
    int process(long requestId, const char *request, const char *body, unsigned long requestLength,
                unsigned long bodyLength);
    // The channel is always the one connection's.
    int consume_reply(void *channel, const char *data, unsigned long length);
    float get_progress(long requestId);
    void cancel(long requestId);

    const std::string &host() const { return host_; }
    const std::string &port() const { return port_; }

private:
    void failAll(int code);

    xtarvo_host_services services_;
    std::string host_;
    std::string port_;
    void *storage_;
    void *channel_ = nullptr;
    std::string buffer_;
    std::string request_;  // the request being written, its room kept between requests
    HTTPMessage reply_{HTTPMessage::Unknown};
    std::map<long, std::pair<unsigned long, unsigned long>> pending_;
};

// HTTP status of a storage front end reply -> library code.
int stfe_status_code(int httpStatus);
