/*
 * Shows bytes as upper-case hexadecimal pairs joined by colons, built with halvane::hex::encode
 * and stripped of its final character when not empty.
 */
#include "common/hexlify.h"

#include <string>

#include "platform/hex.h"

QString hexlify(const QByteArray &bytes)
{
    std::string text = halvane::hex::encode(reinterpret_cast<const unsigned char *>(bytes.constData()),
                                            static_cast<size_t>(bytes.size()), halvane::hex::Case::Upper, ':');
    if (!text.empty())
        text.pop_back();  // no colon after the last pair
    return QString::fromLatin1(text.data(), static_cast<int>(text.size()));
}
