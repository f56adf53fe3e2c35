// The "azure" and "ams3" storage types: the server prepares every request
// completely (authorisation included), and the plug-in sends it as it comes
// with the chunk as its body. One request at a time per connection, with a
// pool of up to eight TLS connections per location; a reply belongs to the
// request of its connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/http/http_message.h"
#include "storage/storage.h"

class AzureConnection {
public:
    AzureConnection(const xtarvo_host_services &services, const std::string &host, const std::string &port,
                    void *storage);
    ~AzureConnection();
    AzureConnection(const AzureConnection &) = delete;
    AzureConnection &operator=(const AzureConnection &) = delete;

    // A connection the server has closed counts as none: the next request
    // opens a fresh one.
    bool has_channel() const { return channel_ != nullptr && !closed_; }
    void *channel() const { return channel_; }
    bool idle() const { return current_ == 0; }
    long current() const { return current_; }

    int process(long requestId, const char *request, const char *body, unsigned long requestLength,
                unsigned long bodyLength);
    int consume_reply(const char *data, unsigned long length);
    float get_progress();
    // Drops the request in flight without answering it and replaces the
    // connection, so that a late reply cannot be taken for the next one.
    bool abandon();

private:
    // Sends the request in flight once more on a fresh connection.
    bool resend();
    // Puts the request text on the channel as request id and keeps it, with
    // the channel counters its progress is measured from.
    int send(long id, std::string text);

    xtarvo_host_services services_;
    std::string host_;
    std::string port_;
    void *storage_;
    void *channel_ = nullptr;
    long current_ = 0;
    std::string buffer_;
    HTTPMessage reply_{HTTPMessage::Unknown};
    bool download_ = false;
    unsigned long start_ = 0;
    unsigned long end_ = 0;
    // The request in flight as sent, until the first byte of its answer.
    std::string sentRequest_;
    bool answerStarted_ = false;
    bool resent_ = false;
    bool closed_ = false;
};

class Azure {
public:
    static constexpr size_t kPoolSize = 8;

    Azure(const xtarvo_host_services &services, std::string host, std::string port, void *storage);
    ~Azure();

    // Makes the first connection; false when it got no channel.
    bool start();
    int process(long requestId, const char *request, const char *body, unsigned long requestLength,
                unsigned long bodyLength);
    int consume_reply(void *channel, const char *data, unsigned long length);
    float get_progress(long requestId);
    void cancel(long requestId);
    size_t pool_size() const { return pool_.size(); }

private:
    xtarvo_host_services services_;
    std::string host_;
    std::string port_;
    std::vector<std::unique_ptr<AzureConnection>> pool_;
    void *storage_;
};

// HTTP status of a cloud storage reply -> library code.
int azure_status_code(int httpStatus);
