/* Keys in smart-card readers: opening a key on a card handle the host
 * connected itself through PC/SC. */
#ifndef VXTOKEN_PCSC_H
#define VXTOKEN_PCSC_H

#include <PCSC/winscard.h>

#include "vxtoken/export.h"
#include "vxtoken/tokeninfo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A key on the card handle at hCard (the host's SCARDHANDLE narrowed to an
 * int; it stays the host's: the library never disconnects it and holds no
 * card transactions on it). pci is the protocol request to send with (NULL:
 * the protocol the card reports), atr the card's answer-to-reset (copied).
 * Neither connects nor selects the key application. Close the handle with
 * vxtoken_closeToken; NULL for a NULL hCard, handle 0, or no memory. */
VXTOKEN_EXPORT _TokenHandle *vxtoken_openTokenByHCard(const int *hCard, const SCARD_IO_REQUEST *pci,
                                                      const unsigned char *atr, unsigned char atrLength);

#ifdef __cplusplus
}
#endif

#endif
