// Digest text and check of one stored chunk. Uploads announce each chunk
// with its MD5 text; downloads compare what the storage returned with the
// chunk record before any of it is decrypted, since CBC alone would pass
// altered or truncated data on as if it were the file.
#pragma once

#include <cstddef>
#include <string>

#include "xtarvo.h"

// The MD5 of the bytes as standard Base64 with its closing '=': 24 characters.
std::string xtarvo_chunk_md5_text(const unsigned char *data, size_t length);

// 0 when the bytes have the record's size and (when the record holds one) its
// MD5 text; XTARVO_E_STORAGE_DATA (-14) otherwise.
int xtarvo_check_chunk(const xtarvo_chunk_info_t &record, const unsigned char *data, size_t length);
