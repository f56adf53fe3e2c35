// Open files, whole and ranged reads, block stores, and writes at an offset:
// the plaintext offsets and sizes of the caller turned into whole 16-byte
// blocks of the stored AES-ECB form, and the request/reply steps they share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "protocol.h"
#include "request.h"
#include "session.h"

namespace tarvo {

inline constexpr size_t kBlock = 16;

// The open-file entry of path, or NULL.
Filecache *openEntry(const std::string &path);
// Drops path's entry when the file was opened with forgetOnError.
void forgetOnError(const std::string &path);

// -2 "Not opened".
int notOpened();
// Sends the final store an open file still owes (an append left unfinished)
// and looks its entry up again, as the store may have dropped it. 0, or the
// store's code, or -2 "Not opened".
int finishPending(const std::string &path, Filecache *&entry);

// The stored size of len plaintext bytes.
size_t cipherSize(size_t len, bool padded);
// AES-128-ECB under key over len bytes into out (cipherSize bytes).
void encryptInto(const halvane::SecretBytes &key, const uint8_t *data, size_t len, bool padded, uint8_t *out);
// As encryptInto, into out, replacing what it held.
// padded: PKCS #7 padding appended (len - len mod 16 + 16 bytes out); else
// len must be whole blocks. out's storage is reused when large enough.
void encryptBlocks(const halvane::SecretBytes &key, const uint8_t *data, size_t len, bool padded, std::string &out);
// Decrypts whole blocks without removing any padding.
std::string decryptBlocks(const halvane::SecretBytes &key, const uint8_t *data, size_t len);
// As decryptBlocks, over the bytes where they lie.
void decryptInPlace(const halvane::SecretBytes &key, uint8_t *data, size_t len);

// Sends a version-2 write of ciphertext at offset, in session sid (0 = a new
// session), with realsize when given, and reads the answer; *serverError
// tells whether the server answered with an error.
int sendWrite(const std::string &path, const std::string &cipher, int64_t offset, const int64_t *realsize, long sid,
              bool openFile, bool *serverError);

// Plaintext to be stored: len bytes at data, encrypted under *key, padded
// as encryptBlocks pads.
struct PlainRun {
    const halvane::SecretBytes *key;
    const uint8_t *data;
    size_t len;
    bool padded;
};
// As sendWrite, the plaintext encrypted straight into the request.
int sendWrite(const std::string &path, const PlainRun &plain, int64_t offset, const int64_t *realsize, long sid,
              bool openFile, bool *serverError);

}  // namespace tarvo

// The ranged read of stored data: size and offset are plaintext bytes, the
// stored size bounds the range, key decrypts, sid 0 = a new session. The
// stored bytes the server sent, or a negative code. The plaintext goes to the
// caller's text, or to a wiped buffer when it stays inside the library.
int tarvo_do_read(const std::string &path, std::string *out, size_t size, size_t offset, size_t storedSize,
                  const halvane::SecretBytes &key, long sid);
int tarvo_do_read(const std::string &path, halvane::SecretBytes *out, size_t size, size_t offset, size_t storedSize,
                  const halvane::SecretBytes &key, long sid);

// Writes and appends for an open file (requests in its session) and for a
// closed one (key and stored size fetched first).
int tarvo_owrite(const std::string &path, const uint8_t *data, size_t len, size_t offset);
int tarvo_cwrite(const std::string &path, const uint8_t *data, size_t len, size_t offset);
int tarvo_oappend(const std::string &path, const uint8_t *data, size_t len);
int tarvo_cappend(const std::string &path, const uint8_t *data, size_t len);
