/*
 * Sends storage requests over a pool of HTTP connections to one host, each connection carrying one
 * request at a time. Azure::process hands a request to an idle connection, or opens a new one
 * while the pool is below kPoolSize. The host passes incoming bytes to Azure::consume_reply, which
 * routes them by channel to the connection that parses the response. Each finished, failed or
 * aborted request is answered once through services_.have_reply with its request id. Progress and
 * cancel look a request up by the id of the connection carrying it.
 */
#include "storage/azure/azure.h"

#include <new>

#include "frame/log.h"
#include "storage/http/http_status.h"
#include "storage/plugin_adapter.h"

// Maps an HTTP status through xtarvo_http_status_code, with 200, 201, 204 and 206 given as the
// accepted statuses.
int azure_status_code(int httpStatus) { return xtarvo_http_status_code(httpStatus, {200, 201, 204, 206}); }

// ------------------------------------------------------------ connection

AzureConnection::AzureConnection(const xtarvo_host_services &services, const std::string &host, const std::string &port,
                                 void *storage)
    : services_(services), host_(host), port_(port), storage_(storage)
{
    // A reply body may be up to twice the chunk size; this limit is set again at 651 because the
    // swap there leaves a fresh message.
    reply_.set_max_body(static_cast<long>(2 * kXtarvoChunkSize));
    // A failed connect is only logged here; has_channel reports it, and Azure does not keep such a
    // connection.
    channel_ = services_.connect(host_.c_str(), port_.c_str(), true, true, storage_);
    if (channel_ == nullptr)
        XTLOG(XLOG_ERROR, "Error connecting to storage server at %s:%s", host_.c_str(), port_.c_str());
}

AzureConnection::~AzureConnection()
{
    if (channel_)
        services_.disconnect(channel_);
    channel_ = nullptr;
    buffer_.clear();
    reply_.clear();
    // A request still in flight gets an XTARVO_E_ABORTED reply, so its caller is not left waiting;
    // current_ is cleared before the callback.
    if (current_ != 0) {
        xtarvo_plugin_reply reply{XTARVO_E_ABORTED, current_, nullptr, 0};
        current_ = 0;
        services_.have_reply(&reply, nullptr);
    }
}

int AzureConnection::process(long requestId, const char *request, const char *body, unsigned long requestLength,
                             unsigned long bodyLength)
{
    if (current_ != 0)
        return XTARVO_E_STORAGE_BUSY;
    if (channel_ == nullptr)
        return XTARVO_E_STORAGE_CHANNEL;
    HTTPMessage message(HTTPMessage::Request);
    // The request text must parse as a complete HTTP request. The body is then attached and the
    // message composed again into the text that is sent.
    auto [status, used] = message.parse(std::string(request, requestLength), HTTPMessage::Request);
    (void)used;
    if (status != HTTPMessage::Complete)
        return XTARVO_E_STORAGE_MESSAGE;
    message.body.assign(body ? body : "", body ? bodyLength : 0);
    std::string text;
    if (message.compose(text) != 0)
        return XTARVO_E_STORAGE_MESSAGE;
    if (int rc = send(requestId, std::move(text)); rc != 0)
        return rc;
    // A request whose body is under 1024 bytes is treated as a download, with progress taken from
    // the reply body. For example, a GET with no body counts as a download, while a 4096-byte PUT
    // takes its progress from the channel counters.
    download_ = bodyLength < 1024;
    reply_.clear();
    buffer_.clear();
    answerStarted_ = false;
    resent_ = false;
    return 0;
}

int AzureConnection::send(long id, std::string text)
{
    unsigned long sent = 0, queued = 0;
    services_.get_channel_counters(channel_, &sent, &queued);
    if (int rc = services_.put_data(channel_, text.data(), text.size(), id, nullptr); rc != 0)
        return rc;
    current_ = id;
    // The progress of this request counts the channel's bytes from here.
    start_ = sent + queued;
    // Example: with 1000 bytes sent and 200 queued, start_ is 1200; a 500-byte request ends at
    // 1700.
    end_ = start_ + text.size();
    sentRequest_ = std::move(text);
    return 0;
}

bool AzureConnection::resend()
{
    const long id = current_;
    // The text and the id are taken first because abandon clears sentRequest_ and current_.
    std::string text = std::move(sentRequest_);
    sentRequest_.clear();
    if (!abandon())
        return false;
    if (send(id, std::move(text)) != 0)
        return false;
    XTLOG(XLOG_INFO, "Storage server %s:%s closed the connection before answering: request sent again", host_.c_str(),
          port_.c_str());
    // Marks the request so that a second close before any answer fails it instead of resending it.
    resent_ = true;
    return true;
}

int AzureConnection::consume_reply(const char *data, unsigned long length)
{
    if (data == nullptr && length == 0) {
        buffer_.clear();
        reply_.clear();
        closed_ = true;
        // A server may close a kept-alive connection just as a request goes
        // out on it. A request that got no byte of answer is sent once more
        // on a fresh connection: the storage requests put or get one whole
        // chunk, so sending one twice changes nothing.
        const long id = current_;
        if (id != 0 && !answerStarted_ && !resent_ && !sentRequest_.empty() && resend())
            return 0;
        sentRequest_.clear();
        if (id != 0) {
            xtarvo_plugin_reply reply{XTARVO_E_STORAGE_CHANNEL, id, nullptr, 0};
            current_ = 0;
            services_.have_reply(&reply, nullptr);
        }
        return 0;
    }
    if (current_ == 0) {
        // Nothing was asked on this connection: bytes of an abandoned
        // request, or noise. Dropped.
        buffer_.clear();
        return 0;
    }
    // The first byte of an answer ends any chance of a resend, so the kept request text is
    // dropped.
    if (!answerStarted_) {
        answerStarted_ = true;
        sentRequest_.clear();
    }
    buffer_.append(data, length);
    auto [status, used] = reply_.parse(buffer_, HTTPMessage::Response);
    // Bytes the parser consumed are removed, and the rest waits for the next call.
    buffer_.erase(0, used);
    if (status == HTTPMessage::Malformed) {
        XTLOG(XLOG_ERROR, "Malformed reply from storage server %s:%s", host_.c_str(), port_.c_str());
        xtarvo_plugin_reply reply{XTARVO_E_STORAGE_MESSAGE, current_, nullptr, 0};
        // The reply is built while current_ still holds the id, and abandon runs before the
        // callback so that the connection is fresh when the callback runs.
        abandon();
        services_.have_reply(&reply, nullptr);
        return XTARVO_E_STORAGE_MESSAGE;
    }
    if (status == HTTPMessage::NeedMore)
        return 0;
    // Idle first, so that the callback may send the next request here.
    HTTPMessage done(HTTPMessage::Unknown);
    // The finished reply moves into a local message, leaving reply_ empty and ready for the next
    // response.
    std::swap(done, reply_);
    reply_.set_max_body(static_cast<long>(2 * kXtarvoChunkSize));
    buffer_.clear();
    const long id = current_;
    current_ = 0;
    // A body framed otherwise than by its length (chunked error documents)
    // was not read: the connection is replaced, so that its rest is never
    // taken for the next reply.
    if (done.has_name("transfer-encoding") || done["connection"] == "close")
        abandon();
    // The body pointer is only valid during this callback, since done is destroyed when the method
    // returns.
    xtarvo_plugin_reply reply{azure_status_code(done.status_code), id, done.body.data(), done.body.size()};
    services_.have_reply(&reply, nullptr);
    return 0;
}

float AzureConnection::get_progress()
{
    if (current_ == 0)
        return 0;
    if (download_) {
        if (!reply_.has_name("content-length") || reply_.content_length <= 0)
            return 0;
        // Example: 300 of a 1200-byte content length gives 0.25.
        return static_cast<float>(reply_.body.size()) / static_cast<float>(reply_.content_length);
    }
    unsigned long sent = 0;
    if (services_.get_channel_counters(channel_, &sent, nullptr) != 0 || sent <= start_)
        return 0;
    if (sent >= end_)
        return 1;
    // With the counters from 585, 1450 bytes sent gives (1450 - 1200) / 500 = 0.5.
    return static_cast<float>(sent - start_) / static_cast<float>(end_ - start_);
}

bool AzureConnection::abandon()
{
    // Drops the request state without sending any reply for it, then reconnects; callers that owe
    // a reply send it themselves. Returns whether the new channel exists.
    current_ = 0;
    closed_ = false;
    sentRequest_.clear();
    buffer_.clear();
    reply_.clear();
    if (channel_)
        services_.disconnect(channel_);
    channel_ = services_.connect(host_.c_str(), port_.c_str(), true, true, storage_);
    return channel_ != nullptr;
}

// ----------------------------------------------------------------- pool

Azure::Azure(const xtarvo_host_services &services, std::string host, std::string port, void *storage)
    : services_(services), host_(std::move(host)), port_(std::move(port)), storage_(storage)
{}

// Destroying the connections sends an XTARVO_E_ABORTED reply for each request still in flight.
Azure::~Azure() { pool_.clear(); }

bool Azure::start()
{
    auto first = std::make_unique<AzureConnection>(services_, host_, port_, storage_);
    if (!first->has_channel())
        return false;
    pool_.push_back(std::move(first));
    return true;
}

int Azure::process(long requestId, const char *request, const char *body, unsigned long requestLength,
                   unsigned long bodyLength)
{
    AzureConnection *target = nullptr;
    for (auto &c : pool_) {
        if (c->idle()) {
            // An idle connection that lost its channel reconnects first; if it still has none, it
            // is skipped.
            if (!c->has_channel() && !c->abandon())
                continue;  // still no connection: try the next one
            target = c.get();
            break;
        }
    }
    if (target == nullptr) {
        // A new connection is opened only when no idle one is usable.
        if (pool_.size() >= kPoolSize)
            return XTARVO_E_STORAGE_BUSY;
        auto fresh = std::make_unique<AzureConnection>(services_, host_, port_, storage_);
        // A connection that could not be opened is not kept: the request is
        // refused now instead of waiting for a reply that cannot come.
        if (!fresh->has_channel())
            return XTARVO_E_STORAGE_CHANNEL;
        target = fresh.get();
        pool_.push_back(std::move(fresh));
    }
    return target->process(requestId, request, body, requestLength, bodyLength);
}

int Azure::consume_reply(void *channel, const char *data, unsigned long length)
{
    // Bytes for a channel that is not in the pool are ignored.
    for (auto &c : pool_)
        if (c->channel() == channel)
            return c->consume_reply(data, length);
    return 0;
}

float Azure::get_progress(long requestId)
{
    for (auto &c : pool_)
        if (!c->idle() && c->current() == requestId)
            return c->get_progress();
    return 0;
}

void Azure::cancel(long requestId)
{
    // The connection carrying the request is reset, and no reply is sent for a cancelled request.
    for (auto &c : pool_)
        if (!c->idle() && c->current() == requestId)
            c->abandon();
}

// ------------------------------------------------------------- plug-in

constinit xtarvo_plugin azure_default_plugin = StoragePluginAdapter<Azure>::plugin();
