/*
 * Creates, persists and reloads the simulated card's state. newCard builds a state from a given or
 * random serial, an auth key derived from issuer secret and serial, and random wrapping and MAC
 * keys. serialiseState and parseState convert it to and from a line-per-field text format.
 * StateFolder holds an exclusive lock on its folder, reads card.state through readCardState and
 * replaces it by atomic rename. Text copies of key material are wiped once parsed or written.
 */
#include "keysim/card_state.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cryptopp/hmac.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

namespace keysim {

const char kDefaultIssuerSecretHex[] = "48EA48D54571C469555D770CA2D4B468B7E48000AB";

Bytes blankName() { return Bytes(kBlankNameLength, 0); }

// The result is HMAC-SHA1 under the issuer secret over a fixed label followed by the serial, 20
// bytes. Two cards made with the same secret and serial therefore get the same auth key.
SecureBytes deriveAuthKey(ByteView issuerSecret, ByteView serial)
{
    CryptoPP::HMAC<CryptoPP::SHA1> mac(issuerSecret.data(), issuerSecret.size());
    static const char label[] = "Vexlor-auth";
    mac.Update(reinterpret_cast<const CryptoPP::byte *>(label), sizeof label - 1);
    mac.Update(serial.data(), serial.size());
    SecureBytes out(mac.DigestSize());
    mac.Final(out.data());
    return out;
}

CardState newCard(const NewCardOptions &options)
{
    CryptoPP::AutoSeededRandomPool rng;
    CardState s;
    if (options.serial) {
        s.serial = *options.serial;
    } else {
        s.serial.resize(kSerialLength);
        rng.GenerateBlock(s.serial.data(), s.serial.size());
    }
    if (options.issuerSecret) {
        s.issuerSecret = *options.issuerSecret;
    } else {
        // Without a given issuer secret the built-in hex constant is used; dereferencing the parse
        // result relies on that constant being valid hex.
        s.issuerSecret = secure(*fromHex(kDefaultIssuerSecretHex));
    }
    s.authKey = deriveAuthKey(s.issuerSecret, s.serial);
    // A 24-byte wrap key and a 20-byte MAC key are exactly the lengths parseState insists on.
    s.wrapKey.resize(24);
    rng.GenerateBlock(s.wrapKey.data(), s.wrapKey.size());
    s.macKey.resize(20);
    rng.GenerateBlock(s.macKey.data(), s.macKey.size());
    // The blank option only clears the personalised flag; the keys are created either way.
    s.personalised = !options.blank;
    return s;
}

// Byte strings in the state file: "-" absent, "." empty, else hex.
static std::string field(const std::optional<ByteView> &v)
{
    if (!v)
        return "-";
    if (v->empty())
        return ".";
    return toHex(*v);
}

// The output is a "keysim-card 1" header, one "key value" line per field, and one "slot index type
// bits name value" line per used slot. Unused slots are not written and read back as unused.
std::string serialiseState(const CardState &s)
{
    std::string out;
    auto line = [&](std::string_view key, const std::string &value) {
        out.append(key).append(" ").append(value).append("\n");
    };
    out = "keysim-card 1\n";
    line("serial", field(ByteView(s.serial)));
    line("issuer", field(ByteView(s.issuerSecret)));
    line("auth-key", field(ByteView(s.authKey)));
    line("wrap-key", field(ByteView(s.wrapKey)));
    line("mac-key", field(ByteView(s.macKey)));
    line("personalised", s.personalised ? "1" : "0");
    line("keyset-version", std::to_string(s.keysetVersion));
    // The ticket is written as hex of its characters, or "-" when there is none.
    line("ticket", s.ticket ? field(view(*s.ticket)) : std::string("-"));
    line("ticket-ccw", s.ticketCcw ? "1" : "0");
    line("recovery", field(ByteView(s.recoveryDigest)));
    line("blob", s.blob ? field(ByteView(*s.blob)) : std::string("-"));
    for (int i = 0; i < kSlotCount; ++i) {
        const KeySlot &k = s.slots[i];
        if (!k.used)
            continue;
        line("slot",
             std::to_string(i) + " " + std::to_string(k.type) + " " + std::to_string(k.bits) + " " +
                 field(ByteView(k.name)) + " " + field(ByteView(k.value)));
    }
    return out;
}

namespace {

// Fail stores the message when an error pointer was given, and yields nullopt so callers can
// return it directly.
struct Fail {
    std::string *error;
    std::optional<CardState> operator()(const std::string &what) const
    {
        if (error)
            *error = what;
        return std::nullopt;
    }
};

// "-" gives nullopt in *present=false; returns false on malformed hex.
bool readField(const std::string &word, std::optional<Bytes> *out)
{
    if (word == "-") {
        out->reset();
        return true;
    }
    if (word == ".") {
        *out = Bytes{};
        return true;
    }
    auto b = fromHex(word);
    if (!b)
        return false;
    *out = std::move(*b);
    return true;
}

// Accepts only unsigned decimal digits, at most 10 of them, with a value no greater than max. For
// example, "007" reads as 7, while "-1", "+5" and "" are refused.
bool readNumber(const std::string &word, unsigned long max, unsigned long *out)
{
    if (word.empty() || word.size() > 10)
        return false;
    unsigned long v = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > max)
        return false;
    *out = v;
    return true;
}

}  // namespace

std::optional<CardState> parseState(std::string_view text, std::string *error)
{
    Fail fail{error};
    CardState s;
    std::istringstream in{std::string(text)};
    std::string lineText;
    // The header must match exactly, so trailing spaces or a CR left by CRLF line endings make the
    // file unreadable.
    if (!std::getline(in, lineText) || lineText != "keysim-card 1")
        return fail("not a keysim card state");
    bool haveSerial = false, haveWrap = false, haveMac = false, haveAuth = false;
    int lineNo = 1;
    while (std::getline(in, lineText)) {
        ++lineNo;
        if (lineText.empty())
            continue;
        // Each line is split on whitespace into a key and its arguments. Unknown keys are
        // rejected, and a repeated key simply overwrites the earlier value.
        std::istringstream words(lineText);
        std::string key;
        words >> key;
        std::vector<std::string> args;
        for (std::string w; words >> w;)
            args.push_back(w);
        auto bad = [&] { return fail("bad line " + std::to_string(lineNo) + " (" + key + ")"); };
        std::optional<Bytes> b;
        unsigned long n = 0;
        if (key == "slot") {
            // A slot line needs exactly five arguments: an index in 0..kSlotCount-1, type and bits
            // within their widths, a name that is present and at most kMaxNameLength, and a value
            // that is present but may be empty. A repeated index overwrites that slot.
            if (args.size() != 5)
                return bad();
            unsigned long index = 0, type = 0, bits = 0;
            if (!readNumber(args[0], kSlotCount - 1, &index) || !readNumber(args[1], 255, &type) ||
                !readNumber(args[2], 65535, &bits))
                return bad();
            std::optional<Bytes> name, value;
            if (!readField(args[3], &name) || !name || name->size() > kMaxNameLength)
                return bad();
            if (!readField(args[4], &value) || !value)
                return bad();
            KeySlot &k = s.slots[index];
            k.used = true;
            k.type = static_cast<std::uint8_t>(type);
            k.bits = static_cast<std::uint16_t>(bits);
            k.name = *name;
            k.value = secure(*value);
            wipe(value->data(), value->size());
            continue;
        }
        if (args.size() != 1)
            return bad();
        const std::string &w = args[0];
        if (key == "serial") {
            if (!readField(w, &b) || !b || b->size() != kSerialLength)
                return bad();
            s.serial = *b;
            haveSerial = true;
        } else if (key == "issuer" || key == "auth-key" || key == "wrap-key" || key == "mac-key" || key == "blob") {
            // The issuer secret may have any length, even empty, while the auth, wrap and MAC keys
            // must be 20, 24 and 20 bytes. A blob of "-" leaves the card without one.
            if (!readField(w, &b))
                return bad();
            if (key == "blob") {
                if (b && b->size() > kMaxBlobSize)
                    return bad();
                if (b)
                    s.blob = secure(*b);
            } else {
                if (!b)
                    return bad();
                SecureBytes v = secure(*b);
                if (key == "issuer") {
                    s.issuerSecret = std::move(v);
                } else if (key == "auth-key") {
                    if (v.size() != 20)
                        return bad();
                    s.authKey = std::move(v);
                    haveAuth = true;
                } else if (key == "wrap-key") {
                    if (v.size() != 24)
                        return bad();
                    s.wrapKey = std::move(v);
                    haveWrap = true;
                } else {
                    if (v.size() != 20)
                        return bad();
                    s.macKey = std::move(v);
                    haveMac = true;
                }
            }
            // The plain hex copy is wiped once it has been moved into secure storage.
            if (b)
                wipe(b->data(), b->size());
        } else if (key == "personalised" || key == "ticket-ccw") {
            if (w != "0" && w != "1")
                return bad();
            (key == "personalised" ? s.personalised : s.ticketCcw) = (w == "1");
        } else if (key == "keyset-version") {
            if (!readNumber(w, 255, &n))
                return bad();
            s.keysetVersion = static_cast<std::uint8_t>(n);
        } else if (key == "ticket") {
            if (!readField(w, &b) || (b && b->size() > 255))
                return bad();
            if (b)
                s.ticket = std::string(b->begin(), b->end());
        } else if (key == "recovery") {
            // The recovery entry is either empty or a 20-byte SHA-1 digest; "-" and "." both leave
            // no digest.
            if (!readField(w, &b) || (b && !b->empty() && b->size() != 20))
                return bad();
            s.recoveryDigest = b.value_or(Bytes{});
        } else {
            return bad();
        }
    }
    // Only serial and the auth, wrap and MAC keys are mandatory. Every other field keeps its
    // CardState default when its line is missing.
    if (!haveSerial || !haveWrap || !haveMac || !haveAuth)
        return fail("card state incomplete");
    return s;
}

// ---------------------------------------------------------------------------

std::unique_ptr<StateFolder> StateFolder::open(const std::string &dir, std::string *error)
{
    // The folder is created owner-only, and an existing folder is accepted as it is.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error)
            *error = "cannot create " + dir + ": " + std::strerror(errno);
        return nullptr;
    }
    std::string lockPath = dir + "/lock";
    // The lock file stays open for the folder's lifetime, and O_NOFOLLOW refuses a symbolic link
    // at that path.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (error)
            *error = "cannot open " + lockPath + ": " + std::strerror(errno);
        return nullptr;
    }
    // The non-blocking flock makes a second simulator on the same folder fail at once instead of
    // waiting. The lock is released when the destructor closes the descriptor.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (error)
            *error = "state folder " + dir + " is in use by another simulator";
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<StateFolder>(new StateFolder(dir, fd));
}

StateFolder::~StateFolder()
{
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

std::string StateFolder::stateFile() const { return dir_ + "/card.state"; }

std::optional<CardState> StateFolder::load(std::string *error) const { return readCardState(dir_, error); }

std::optional<CardState> readCardState(const std::string &dir, std::string *error)
{
    // The error is cleared first, so a missing file returns nullopt with an empty error. This lets
    // callers tell "no card yet" from an unreadable or malformed file.
    if (error)
        error->clear();
    const std::string file = dir + "/card.state";
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT && error)
            *error = "cannot read " + file + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // Interrupted reads are retried, and text beyond 1 MiB is rejected.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (error)
                *error = std::string("read failed: ") + std::strerror(errno);
            ::close(fd);
            wipe(text.data(), text.size());
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > 1024 * 1024) {
            if (error)
                *error = "card state file too large";
            ::close(fd);
            wipe(text.data(), text.size());
            return std::nullopt;
        }
    }
    ::close(fd);
    wipe(buf, sizeof buf);
    std::string why;
    auto state = parseState(text, &why);
    wipe(text.data(), text.size());
    if (!state && error)
        *error = file + ": " + why;
    return state;
}

bool StateFolder::save(const CardState &state, std::string *error) const
{
    std::string text = serialiseState(state);
    // The text goes to a unique temporary file in the same folder, is fsynced, then renamed over
    // card.state, so readers see the old file or the new one and never a partial write. The
    // temporary file is unlinked on every failure after its creation.
    std::string tmpl = dir_ + "/card.state.XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    auto failWith = [&](const std::string &what) {
        if (error)
            *error = what + ": " + std::strerror(errno);
        wipe(text.data(), text.size());
        return false;
    };
    if (fd < 0)
        return failWith("cannot create temporary state file");
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 counts as a failure, so the loop cannot spin without progress.
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmpl.c_str());
            return failWith("cannot write state file");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return failWith("cannot sync state file");
    }
    ::close(fd);
    if (::rename(tmpl.c_str(), stateFile().c_str()) != 0) {
        ::unlink(tmpl.c_str());
        return failWith("cannot replace state file");
    }
    // Syncing the directory makes the rename itself durable; a failure here is not reported.
    int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    wipe(text.data(), text.size());
    return true;
}

}  // namespace keysim
