// Open files, reading and storing. Every byte on the server is AES-ECB
// ciphertext with PKCS #7 padding (always present), so the plaintext sizes
// and offsets of the caller become whole 16-byte blocks here and back. An
// open file is server-side state: the open request's session ID carries
// every later request for it until the close.
#include "files.h"

#include <string.h>

#include <algorithm>
#include <string_view>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include "crypt.h"
#include "state.h"

using namespace tarvo;

namespace {

// Bytes handed to the encoder without copying: the request is only encoded
// and never freed.
void borrow(OCTET_STRING_t &s, const void *data, size_t size)
{
    // An empty run points at this static byte with size 0 instead of at the caller's data.
    static uint8_t empty[1];
    s.buf = size ? static_cast<uint8_t *>(const_cast<void *>(data)) : empty;
    s.size = static_cast<int>(size);
}

void borrow(OCTET_STRING_t &s, const std::string &text) { borrow(s, text.data(), text.size()); }

int dataCorrupted()
{
    tarvo_set_error("Data is corrupted");
    return TARVO_EBROKENDATA;
}

// The pad length of a decrypted final block run, 0 when the padding does
// not check out.
size_t padLength(const std::string &plain)
{
    // Example with 16-byte blocks: a run ending 03 03 03 gives 3. A last byte of 0, a last byte
    // above 16 or longer than the run, or any pad byte that differs gives 0.
    if (plain.empty())
        return 0;
    const auto pad = static_cast<unsigned char>(plain.back());
    if (pad == 0 || pad > kBlock || pad > plain.size())
        return 0;
    for (size_t i = plain.size() - pad; i < plain.size(); ++i) {
        if (static_cast<unsigned char>(plain[i]) != pad)
            return 0;
    }
    return pad;
}

// Sends a version-1 request for an open or closed file and reads the reply.
int exchangeV1(RequestTarvoV1_t &request, long sid, AnswerV1 &reply, long *replySid = nullptr)
{
    // The send result is ignored and the receive result is returned. replySid, when given,
    // receives the reply's session ID.
    int rc = tarvo_sendRequestV1(&request, sid, 0);
    (void)rc;  // a failed send shows as the failure of the receive
    return tarvo_receiveReplyV1(&reply.value, replySid, nullptr);
}

// Sends close for path in session sid and returns the reply's result.
int sendClose(const std::string &path, long sid)
{
    // The result is 0 only when the server answered ok.
    RequestTarvoV1_t request;
    memset(&request, 0, sizeof request);
    request.present = RequestTarvoV1_PR_close;
    borrow(request.choice.close.path, path);
    AnswerV1 reply;
    const int rc = exchangeV1(request, sid, reply);
    if (rc != 0)
        return rc;
    return replyResult(reply.value, ReplyTarvoV1_PR_ok);
}

}  // namespace

namespace tarvo {

// The pointer stays valid until that path's entry is erased, which stores, reads and closes can
// do; callers look the entry up again after such calls.
Filecache *openEntry(const std::string &path)
{
    auto &files = session().OpenedFiles;
    const auto it = files.find(path);
    return it == files.end() ? nullptr : &it->second;
}

void forgetOnError(const std::string &path)
{
    auto &files = session().OpenedFiles;
    const auto it = files.find(path);
    if (it != files.end() && it->second.forgetOnError)
        files.erase(it);
}

int notOpened()
{
    tarvo_set_error("Not opened");
    return TARVO_EBADARG;
}

// After a non-final store the file still lacks its padding block, so an empty final store is sent,
// which writes one whole pad block. That store may drop the entry, so entry is looked up again,
// and a vanished entry reports not opened.
int finishPending(const std::string &path, Filecache *&entry)
{
    if (!entry->unfinished)
        return TARVO_OK;
    if (int rc = tarvo_store(path, nullptr, 0, true))
        return rc;
    entry = openEntry(path);
    return entry ? TARVO_OK : notOpened();
}

// Examples: 20 padded bytes need 32, 32 padded bytes need 48 (a whole pad block), and 32 unpadded
// bytes stay 32.
size_t cipherSize(size_t len, bool padded) { return padded ? len - len % kBlock + kBlock : len; }

// out must hold cipherSize(len, padded) bytes. Without padding only whole blocks are written,
// which is why tarvo_store demands whole blocks. Example: 20 bytes with padding encrypt 16
// directly, then the last 4 bytes plus twelve bytes of value 12 as one block, which is wiped from
// the stack afterwards.
void encryptInto(const halvane::SecretBytes &key, const uint8_t *data, size_t len, bool padded, uint8_t *out)
{
    const size_t whole = len - len % kBlock;
    auto *o = reinterpret_cast<CryptoPP::byte *>(out);
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption cipher(key.data(), key.size());
    if (whole)
        cipher.ProcessData(o, data, whole);
    if (padded) {
        CryptoPP::byte last[kBlock];
        const size_t rest = len - whole;
        if (rest)
            memcpy(last, data + whole, rest);
        memset(last + rest, static_cast<int>(kBlock - rest), kBlock - rest);
        cipher.ProcessData(o + whole, last, kBlock);
        explicit_bzero(last, sizeof last);
    }
}

void encryptBlocks(const halvane::SecretBytes &key, const uint8_t *data, size_t len, bool padded, std::string &out)
{
    // Only bytes beyond the old size are cleared first; every byte is
    // written below.
    out.resize(cipherSize(len, padded));
    encryptInto(key, data, len, padded, reinterpret_cast<uint8_t *>(out.data()));
}

// The result still carries its padding; callers check first that len is a multiple of the block
// size.
std::string decryptBlocks(const halvane::SecretBytes &key, const uint8_t *data, size_t len)
{
    std::string out(len, '\0');
    if (len == 0)
        return out;
    CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption cipher(key.data(), key.size());
    cipher.ProcessData(reinterpret_cast<CryptoPP::byte *>(out.data()), data, len);
    return out;
}

// The ciphertext is overwritten by its plaintext.
void decryptInPlace(const halvane::SecretBytes &key, uint8_t *data, size_t len)
{
    if (len == 0)
        return;
    CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption cipher(key.data(), key.size());
    cipher.ProcessData(data, data, len);
}

namespace {

// The write request with data as its bytes (or filled in place, when
// deferred names it), and its answer.
int sendWriteRequest(const std::string &path, const OCTET_STRING_t &data, const tarvo_DeferredOctets *deferred,
                     int64_t offset, const int64_t *realsize, long sid, bool openFile, bool *serverError)
{
    *serverError = false;
    // offset and realsize are copied into locals that the command points at, which stay alive
    // until the send returns. The send result is ignored. serverError is set only when a reply
    // arrived and was an error answer, which lets callers tell a server refusal from a failed
    // receive.
    RequestTarvoV2_t request;
    memset(&request, 0, sizeof request);
    request.present = openFile ? RequestTarvoV2_PR_owrite : RequestTarvoV2_PR_write;
    WriteFileCommandV2_t &command = openFile ? request.choice.owrite : request.choice.write;
    borrow(command.path, path);
    // The OCTET_STRING_t is copied, but its buffer stays borrowed.
    command.data = data;
    long at = static_cast<long>(offset);
    long real = realsize ? static_cast<long>(*realsize) : 0;
    command.offset = &at;
    command.realsize = realsize ? &real : nullptr;
    (void)tarvo_sendRequestV2(&request, sid, 0, deferred);
    AnswerV1 reply;
    const int rc = tarvo_receiveReplyV1(&reply.value, nullptr, nullptr);
    if (rc != 0)
        return rc;
    *serverError = reply.value.present == ReplyTarvoV1_PR_error;
    return replyResult(reply.value, ReplyTarvoV1_PR_ok);
}

// Given as the deferred filler with the PlainRun as its context; writes the run's ciphertext at
// into.
void writeCipher(uint8_t *into, void *context)
{
    const PlainRun &run = *static_cast<const PlainRun *>(context);
    encryptInto(*run.key, run.data, run.len, run.padded, into);
}

}  // namespace

int sendWrite(const std::string &path, const std::string &cipher, int64_t offset, const int64_t *realsize, long sid,
              bool openFile, bool *serverError)
{
    OCTET_STRING_t data;
    borrow(data, cipher);
    return sendWriteRequest(path, data, nullptr, offset, realsize, sid, openFile, serverError);
}

int sendWrite(const std::string &path, const PlainRun &plain, int64_t offset, const int64_t *realsize, long sid,
              bool openFile, bool *serverError)
{
    // The member only stands for the ciphertext: its bytes are encrypted
    // where the encoder puts them, so a store's data is never copied after
    // its encryption.
    static const uint8_t placeholder = 0;
    // The declared size must match what writeCipher will write: a final run of 4096 bytes is
    // announced as 4112.
    const size_t size = cipherSize(plain.len, plain.padded);
    OCTET_STRING_t data;
    memset(&data, 0, sizeof data);
    data.buf = const_cast<uint8_t *>(&placeholder);
    data.size = static_cast<int>(size);
    // plain must stay alive until the send returns; it is only read through the context pointer.
    const tarvo_DeferredOctets deferred{&placeholder, size, writeCipher, const_cast<PlainRun *>(&plain)};
    return sendWriteRequest(path, data, &deferred, offset, realsize, sid, openFile, serverError);
}

}  // namespace tarvo

namespace {

void assignBytes(std::string &to, const char *from, size_t length) { to.assign(from, length); }

// Old secret contents are wiped before the new bytes are assigned.
void assignBytes(halvane::SecretBytes &to, const char *from, size_t length)
{
    halvane::wipe(to);
    const auto *bytes = reinterpret_cast<const unsigned char *>(from);
    to.assign(bytes, bytes + length);
}

// Turns a plaintext range into whole blocks on the server. storedSize is the ciphertext size
// including its pad, and size 0, or a range past the end, reads to the end. Example: offset 20,
// size 10 and stored 64 give start 16 and span 16, and the 12 plaintext bytes after skipping 4 are
// cut to 10. The return is the ciphertext length received, not the plaintext count, and out may be
// null to get only that length.
template <class Out>
int readRange(const std::string &path, Out *out, size_t size, size_t offset, size_t storedSize,
              const halvane::SecretBytes &key, long sid)
{
    if (storedSize < offset) {
        tarvo_set_error("File range error");
        return TARVO_ERANGE;
    }
    const size_t n = (size != 0 && offset + size <= storedSize) ? size : storedSize - offset;
    const size_t start = offset - offset % kBlock;
    size_t span = offset % kBlock + n;
    if (span % kBlock)
        span += kBlock - span % kBlock;

    RequestTarvoV1_t request;
    memset(&request, 0, sizeof request);
    const bool open = openEntry(path) != nullptr;
    request.present = open ? RequestTarvoV1_PR_oread : RequestTarvoV1_PR_read;
    ReadFileCommand_t &command = open ? request.choice.oread : request.choice.read;
    borrow(command.path, path);
    long at = static_cast<long>(start);
    long count = static_cast<long>(span);
    command.offset = &at;
    command.size = &count;
    AnswerV1 reply;
    int rc = exchangeV1(request, sid, reply);
    if (rc != 0)
        return rc;
    // An error answer in an open session drops a forgetOnError entry before the error is mapped.
    if (reply.value.present == ReplyTarvoV1_PR_error && sid != 0)
        forgetOnError(path);
    rc = replyResult(reply.value, ReplyTarvoV1_PR_file);
    if (rc != 0)
        return rc;
    const OCTET_STRING_t &data = reply.value.choice.file.data;
    const size_t L = static_cast<size_t>(data.size);
    // A corrupted file opened with forgetOnError is closed on the server.
    auto corrupted = [&]() {
        if (sid != 0) {
            const Filecache *entry = openEntry(path);
            if (entry && entry->forgetOnError)
                tarvo_closefile(path);
        }
        return dataCorrupted();
    };
    // An empty reply returns 0 and leaves out untouched.
    if (L == 0)
        return 0;
    if (L % kBlock)
        return corrupted();
    if (!out)
        return static_cast<int>(L);
    // Decrypted where the reply holds it; only the range asked for is
    // copied out.
    decryptInPlace(key, data.buf, L);
    const std::string_view plain(reinterpret_cast<const char *>(data.buf), L);
    const size_t skip = offset - start;
    if (start + span >= storedSize) {
        // The run reaches the file's end: its last block carries the pad.
        const auto pad = static_cast<unsigned char>(plain.back());
        // Example: stored 48, offset 32 and size 0 read one block, and a pad of 8 leaves 8
        // plaintext bytes. A pad of 0 or above the block size counts as corrupted data.
        if (pad == 0 || pad > kBlock)
            return corrupted();
        // Signed arithmetic, so a pad that covers the skipped bytes gives 0 bytes rather than
        // wrapping.
        const long available = static_cast<long>(plain.size()) - pad - static_cast<long>(skip);
        const size_t take = available > 0 ? std::min(static_cast<size_t>(available), n) : 0;
        assignBytes(*out, take ? plain.data() + skip : "", take);
    } else {
        const long available = static_cast<long>(plain.size()) - static_cast<long>(skip);
        // Shrinks the wanted count by any shortfall of the reply: span 32, L 16 and n 20 leave 4.
        const long wanted = static_cast<long>(n) + static_cast<long>(L) - static_cast<long>(span);
        const long take = std::max(0L, std::min(available, wanted));
        assignBytes(*out, take ? plain.data() + skip : "", static_cast<size_t>(take));
    }
    return static_cast<int>(L);
}

}  // namespace

int tarvo_do_read(const std::string &path, std::string *out, size_t size, size_t offset, size_t storedSize,
                  const halvane::SecretBytes &key, long sid)
{
    return readRange(path, out, size, offset, storedSize, key, sid);
}

int tarvo_do_read(const std::string &path, halvane::SecretBytes *out, size_t size, size_t offset, size_t storedSize,
                  const halvane::SecretBytes &key, long sid)
{
    return readRange(path, out, size, offset, storedSize, key, sid);
}

// Makes a new file key, encrypts all of data with padding, and creates the file in one version-2
// request that carries the wrapped key and realsize len. The plain key is not kept; a later open
// fetches it again from the server.
TARVO_EXPORT int tarvo_createfile(const std::string &path, uint8_t *data, size_t len, bool overwrite)
{
    if (int rc = requireConnection())
        return rc;
    halvane::SecretBytes plainKey;
    std::string wrapped;
    int rc = newFileKey(plainKey, wrapped);
    if (rc != 0)
        return rc;
    {
        // This block ends before the reply is awaited, so the ciphertext copy is freed first.
        std::string cipher;
        encryptBlocks(plainKey, data, len, true, cipher);
        RequestTarvoV2_t request;
        memset(&request, 0, sizeof request);
        request.present = RequestTarvoV2_PR_create;
        CreateFileCommandV2_t &command = request.choice.create;
        borrow(command.path, path);
        borrow(command.data, cipher);
        borrow(command.key, wrapped);
        // overwrite is signalled by the presence of this member.
        NULL_t flag = 0;
        command.overwrite = overwrite ? &flag : nullptr;
        long realsize = static_cast<long>(len);
        command.realsize = &realsize;
        (void)tarvo_sendRequestV2(&request, 0, 0);
    }
    AnswerV1 reply;
    rc = tarvo_receiveReplyV1(&reply.value, nullptr, nullptr);
    if (rc != 0)
        return rc;
    return replyResult(reply.value, ReplyTarvoV1_PR_ok);
}

// Opens the file on the server and records the reply's session ID in OpenedFiles. In create mode a
// new wrapped key goes with the request, and its plain key is kept. Other modes fetch the key
// through ogetattr under the new session; normal mode also reads the last block to learn the
// plaintext size and keeps that block's plaintext as tail.
TARVO_EXPORT int tarvo_openfile(const std::string &path, tarvo_FileMode mode, bool forgetOnErrorFlag)
{
    SessionState &s = session();
    if (openEntry(path)) {
        tarvo_set_error("Already opened");
        return TARVO_EALREADYOPEN;
    }
    if (int rc = requireConnection())
        return rc;
    halvane::SecretBytes plainKey;
    std::string wrapped;
    RequestTarvoV1_t request;
    memset(&request, 0, sizeof request);
    request.present = RequestTarvoV1_PR_open;
    OpenFileCommand_t &command = request.choice.open;
    borrow(command.path, path);
    command.mode = static_cast<long>(mode);
    OCTET_STRING_t keyMember;
    memset(&keyMember, 0, sizeof keyMember);
    if (mode == TARVO_MODE_CREATE) {
        const int rc = newFileKey(plainKey, wrapped);
        if (rc != 0)
            return rc;
        borrow(keyMember, wrapped);
        command.key = &keyMember;
    }
    AnswerV1 reply;
    long sid = 0;
    int rc = exchangeV1(request, 0, reply, &sid);
    if (rc != 0)
        return rc;
    rc = replyResult(reply.value, ReplyTarvoV1_PR_ok);
    if (rc != 0)
        return rc;
    // The entry exists only after the server has accepted the open, so the key lookup below goes
    // through ogetattr.
    Filecache &entry = s.OpenedFiles[path];
    entry.sid = sid;
    entry.forgetOnError = forgetOnErrorFlag;
    if (mode == TARVO_MODE_CREATE) {
        entry.key = plainKey;
        return TARVO_OK;
    }
    halvane::SecretBytes key;
    unsigned long stored = 0;
    rc = tarvo_getfilekeyandsize(path, key, &stored, sid);
    // A failed key lookup closes the server session and drops the entry.
    if (rc != 0) {
        (void)sendClose(path, sid);
        s.OpenedFiles.erase(path);
        return rc;
    }
    if (mode != TARVO_MODE_NORMAL) {
        openEntry(path)->key = key;
        return TARVO_OK;
    }
    // Normal mode needs at least one whole ciphertext block, since the last block holds the pad.
    // tarvo_closefile erases the entry on success, and the erase after it covers a failed close.
    if (stored % kBlock != 0 || stored < kBlock) {
        tarvo_closefile(path);
        s.OpenedFiles.erase(path);
        tarvo_set_error("Incorrect file size.");
        return TARVO_EBROKENDATA;
    }
    halvane::SecretBytes last;
    rc = tarvo_do_read(path, &last, kBlock, stored - kBlock, stored, key, sid);
    // A negative result is an error; a non-negative one is the ciphertext length read.
    if (rc < 0) {
        s.OpenedFiles.erase(path);
        return rc;
    }
    Filecache *e = openEntry(path);
    e->key = key;
    // Example: stored 48 and a last block holding 8 plaintext bytes give size 40, with those 8
    // bytes kept as tail.
    e->size = stored - kBlock + last.size();
    e->tail.swap(last);
    return TARVO_OK;
}

// A pending non-final store is finished before the close, and the entry is erased only when the
// server has accepted the close.
TARVO_EXPORT int tarvo_closefile(const std::string &path)
{
    Filecache *entry = openEntry(path);
    if (!entry)
        return notOpened();
    if (int rc = requireConnection())
        return rc;
    if (int rc = finishPending(path, entry))
        return rc;
    const int rc = sendClose(path, static_cast<long>(entry->sid));
    if (rc == 0)
        session().OpenedFiles.erase(path);
    return rc;
}

// Appends whole blocks at the file's current plaintext size, so the file so far must also be
// block-aligned with no tail, as after a create-mode open or earlier non-final stores. Example:
// size 32 and len 16 with final set are written at offset 32 with realsize 48, as 32 bytes of
// ciphertext including the pad block; size then becomes 48.
TARVO_EXPORT int tarvo_store(const std::string &path, const uint8_t *data, size_t len, bool final)
{
    if (len % kBlock) {
        tarvo_set_error("Data size is not multiple of block size.");
        return TARVO_EBLOCKSIZE;
    }
    Filecache *entry = openEntry(path);
    if (!entry)
        return notOpened();
    if (entry->size % kBlock != 0 || !entry->tail.empty()) {
        tarvo_set_error("File size is not multiple of block size.");
        return TARVO_EBLOCKSIZE;
    }
    const int64_t realsize = static_cast<int64_t>(entry->size + len);
    bool serverError = false;
    const PlainRun plain{&entry->key, data, len, final};
    const int rc = sendWrite(path, plain, static_cast<int64_t>(entry->size), &realsize, static_cast<long>(entry->sid),
                             true, &serverError);
    if (rc == TARVO_OK) {
        entry = openEntry(path);
        entry->size += len;
        // A non-final store leaves the file without its pad block until a final store,
        // finishPending or a close adds it.
        entry->unfinished = !final;
        return TARVO_OK;
    }
    // Only a server's own error answer drops a forgetOnError entry.
    if (serverError)
        forgetOnError(path);
    return rc;
}

// Reads the whole file: an open one under its session after finishing any pending store, or a
// closed one with read after fetching its key. The pad is checked and stripped. The return is the
// ciphertext length, and out may be null.
TARVO_EXPORT int tarvo_getentirefile(const std::string &path, std::string *out)
{
    if (int rc = requireConnection())
        return rc;
    halvane::SecretBytes key;
    RequestTarvoV1_t request;
    memset(&request, 0, sizeof request);
    long sid = 0;
    if (Filecache *entry = openEntry(path)) {
        if (int rc = finishPending(path, entry))
            return rc;
        key = entry->key;
        sid = static_cast<long>(entry->sid);
        request.present = RequestTarvoV1_PR_oread;
        borrow(request.choice.oread.path, path);
    } else {
        unsigned long stored = 0;
        const int rc = tarvo_getfilekeyandsize(path, key, &stored, 0);
        if (rc != 0)
            return rc;
        request.present = RequestTarvoV1_PR_read;
        borrow(request.choice.read.path, path);
    }
    AnswerV1 reply;
    if (int rc = exchangeV1(request, sid, reply))
        return rc;
    if (int rc = replyResult(reply.value, ReplyTarvoV1_PR_file))
        return rc;
    const OCTET_STRING_t &data = reply.value.choice.file.data;
    const size_t L = static_cast<size_t>(data.size);
    if (L == 0)
        return 0;
    if (L % kBlock)
        return dataCorrupted();
    if (out) {
        std::string plain = decryptBlocks(key, data.buf, L);
        // A pad that does not check out (a wrong key, damaged data) is
        // reported, not passed on as plaintext.
        const size_t pad = padLength(plain);
        if (pad == 0)
            return dataCorrupted();
        plain.erase(plain.size() - pad);
        out->swap(plain);
    }
    return static_cast<int>(L);
}

// size 0 with offset 0 means the whole file and goes through tarvo_getentirefile, which checks the
// full padding.
TARVO_EXPORT int tarvo_read(const std::string &path, std::string *out, size_t size, size_t offset)
{
    if (size == 0 && offset == 0)
        return tarvo_getentirefile(path, out);
    if (int rc = requireConnection())
        return rc;
    halvane::SecretBytes key;
    size_t stored = 0;
    long sid = 0;
    if (Filecache *entry = openEntry(path)) {
        if (int rc = finishPending(path, entry))
            return rc;
        // The stored size follows from the file's plaintext size.
        stored = entry->size - entry->size % kBlock + kBlock;
        key = entry->key;
        sid = static_cast<long>(entry->sid);
    } else {
        unsigned long s = 0;
        const int rc = tarvo_getfilekeyandsize(path, key, &s, 0);
        if (rc != 0)
            return rc;
        stored = s;
    }
    return tarvo_do_read(path, out, size, offset, stored, key, sid);
}
