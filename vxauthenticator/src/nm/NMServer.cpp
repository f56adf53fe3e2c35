#include "NMServer.h"

#include <cstring>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "../json/JSONValue.h"

namespace {

// Reads a buffered frame in place.
class FrameBuffer : public std::streambuf {
public:
    FrameBuffer(char *data, std::size_t size) { setg(data, data, data + size); }
};

}  // namespace

int NMServer::processMessage(JSONValue *) { return 0; }

int NMServer::run()
{
    for (;;) {
        JSONValue *raw = nullptr;
        if (getNextMessage(&raw) != 0 || raw == nullptr)
            return -1;
        std::unique_ptr<JSONValue> message(raw);
        const int rc = processMessage(message.get());
        if (rc != 0)
            return rc;
    }
}

int NMServer::getNextMessage(JSONValue **out)
{
    if (out == nullptr || in_ == nullptr)
        return -1;
    *out = nullptr;
    char head[4];
    in_->read(head, sizeof head);
    if (in_->gcount() != static_cast<std::streamsize>(sizeof head))
        return -1;
    std::uint32_t length = 0;
    std::memcpy(&length, head, sizeof length);  // the host's own byte order
    if (length == 0)
        return 0;
    if (length > kMaxMessage)
        return -1;

    // Grown as bytes arrive, so a frame that only claims to be large costs
    // no more memory than it brings.
    std::vector<char> body;
    std::size_t have = 0;
    while (have < length) {
        const std::size_t chunk = std::min<std::size_t>(length - have, 65536);
        body.resize(have + chunk);
        in_->read(body.data() + have, static_cast<std::streamsize>(chunk));
        const auto got = static_cast<std::size_t>(in_->gcount());
        have += got;
        if (got != chunk)
            return -1;
    }

    FrameBuffer buffer(body.data(), body.size());
    std::istream text(&buffer);
    JSONValue *value = nullptr;
    if (JSONValue::decode(&value, &text) < 0)
        return -1;
    *out = value;  // bytes after the first value are ignored
    return 0;
}

int NMServer::sendMessage(const JSONValue *message)
{
    if (message == nullptr || out_ == nullptr)
        return 0;
    std::ostringstream text;
    message->encode(&text);
    const std::string s = text.str();
    const auto length = static_cast<std::uint32_t>(s.size());
    char head[4];
    std::memcpy(head, &length, sizeof length);
    out_->write(head, sizeof head);
    out_->write(s.data(), static_cast<std::streamsize>(s.size()));
    // The browser reads the reply while the process may still wait for its
    // event loop to end.
    out_->flush();
    return 0;
}
