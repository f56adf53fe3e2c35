#include "storage/stfe/stfe.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "frame/log.h"
#include "storage/http/http_status.h"
#include "storage/plugin_adapter.h"

int stfe_status_code(int httpStatus) { return xtarvo_http_status_code(httpStatus, {200, 204, 206}); }

STFE::STFE(const xtarvo_host_services &services, std::string host, std::string port, void *storage)
    : services_(services), host_(std::move(host)), port_(std::move(port)), storage_(storage)
{
    // A reply is at most one chunk plus the service's headers.
    reply_.set_max_body(static_cast<long>(2 * kXtarvoChunkSize));
}

STFE::~STFE()
{
    if (channel_)
        services_.disconnect(channel_);
    channel_ = nullptr;
    buffer_.clear();
    reply_.clear();
    failAll(XTARVO_E_ABORTED);
}

bool STFE::start()
{
    channel_ = services_.connect(host_.c_str(), port_.c_str(), false, true, storage_);
    if (channel_ == nullptr)
        XTLOG(XLOG_ERROR, "Error connecting to storage server at %s:%s", host_.c_str(), port_.c_str());
    return channel_ != nullptr;
}

void STFE::failAll(int code)
{
    auto pending = std::move(pending_);
    pending_.clear();
    for (const auto &entry : pending) {
        xtarvo_plugin_reply reply{code, entry.first, nullptr, 0};
        services_.have_reply(&reply, nullptr);
    }
}

int STFE::process(long requestId, const char *request, const char *body, unsigned long requestLength,
                  unsigned long bodyLength)
{
    HTTPMessage message(HTTPMessage::Request);
    auto [status, used] = message.parse(std::string(request, requestLength), HTTPMessage::Request);
    (void)used;
    if (status != HTTPMessage::Complete)
        return XTARVO_E_STORAGE_MESSAGE;
    if (body == nullptr)
        bodyLength = 0;
    char id[32];
    std::snprintf(id, sizeof id, "%lu", static_cast<unsigned long>(requestId));
    message.set_header("vexlor-id", id);
    message.set_header("host", host_);
    // The head is composed on its own and the chunk appended once: the
    // chunk is copied into the message and from there into the channel,
    // and nowhere else. The message's room is kept for the next one.
    std::string &text = request_;
    text.clear();
    text.reserve(requestLength + 128 + host_.size() + bodyLength);
    if (message.compose_head(text, bodyLength) != 0)
        return XTARVO_E_STORAGE_MESSAGE;
    text.append(body ? body : "", bodyLength);
    unsigned long start = 0, end = 0;
    if (bodyLength != 0) {
        unsigned long sent = 0, queued = 0;
        services_.get_channel_counters(channel_, &sent, &queued);
        start = sent + queued;
        end = start + text.size();
    }
    if (pending_.count(requestId) != 0)
        return XTARVO_E_PARAMS;
    int rc = services_.put_data(channel_, text.data(), text.size(), requestId, nullptr);
    text.clear();
    if (rc != 0)
        return rc;
    pending_.emplace(requestId, std::make_pair(start, end));
    return 0;
}

int STFE::consume_reply(void *, const char *data, unsigned long length)
{
    if (data == nullptr && length == 0) {
        reply_.clear();
        buffer_.clear();
        failAll(XTARVO_E_STORAGE_CHANNEL);
        return 0;
    }
    // Body bytes of the reply being read go straight into its body; only
    // what may hold a message's start waits in the buffer.
    if (buffer_.empty() && reply_.in_body()) {
        const size_t taken = reply_.append_body(data, length);
        data += taken;
        length -= taken;
    }
    buffer_.append(data, length);
    for (;;) {
        auto [status, used] = reply_.parse(buffer_, HTTPMessage::Response);
        buffer_.erase(0, used);
        if (status == HTTPMessage::Malformed) {
            // Nothing after a broken reply can be framed: the rest of the
            // stream is dropped and the requests on it fail.
            XTLOG(XLOG_ERROR, "Malformed reply from storage server %s:%s", host_.c_str(), port_.c_str());
            reply_.clear();
            buffer_.clear();
            failAll(XTARVO_E_STORAGE_MESSAGE);
            return XTARVO_E_STORAGE_MESSAGE;
        }
        if (status == HTTPMessage::NeedMore)
            return 0;
        const std::string &idText = reply_["vexlor-id"];
        char *end = nullptr;
        unsigned long id = std::strtoul(idText.c_str(), &end, 10);
        if (idText.empty() || end == nullptr || *end != '\0') {
            XTLOG(XLOG_ERROR, "Reply without a request id from storage server %s:%s", host_.c_str(), port_.c_str());
            reply_.clear();
            continue;
        }
        const long requestId = static_cast<long>(id);
        const int code = stfe_status_code(reply_.status_code);
        pending_.erase(requestId);
        // The reply is delivered from a copy: the callback may send the next
        // request, and this message is reused for the next reply.
        HTTPMessage done(HTTPMessage::Unknown);
        std::swap(done, reply_);
        reply_.set_max_body(static_cast<long>(2 * kXtarvoChunkSize));
        xtarvo_plugin_reply reply{code, requestId, done.body.data(), done.body.size()};
        services_.have_reply(&reply, nullptr);
        // The next reply's body goes into the room this one's had.
        if (reply_.body.empty()) {
            done.body.clear();
            reply_.body.swap(done.body);
        }
    }
}

float STFE::get_progress(long requestId)
{
    auto it = pending_.find(requestId);
    if (it == pending_.end())
        return 0;
    auto [start, end] = it->second;
    if (start == 0 && end == 0) {
        if (!reply_.has_name("content-length") || reply_.content_length <= 0)
            return 0;
        return static_cast<float>(reply_.body.size()) / static_cast<float>(reply_.content_length);
    }
    unsigned long sent = 0;
    if (services_.get_channel_counters(channel_, &sent, nullptr) != 0 || sent <= start)
        return 0;
    if (sent >= end)
        return 1;
    return static_cast<float>(sent - start) / static_cast<float>(end - start);
}

void STFE::cancel(long requestId) { pending_.erase(requestId); }

// ------------------------------------------------------------- plug-in

constinit xtarvo_plugin stfe_default_plugin = StoragePluginAdapter<STFE>::plugin();
