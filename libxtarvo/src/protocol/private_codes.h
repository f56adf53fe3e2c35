// Failure codes that the library's parts hand each other besides the public
// XTARVO_E_... codes of xtarvo.h. A failure that means what a public code
// means carries the public name; these have no public name, and each says
// whether it can reach a caller's completion.
#pragma once

#include "xtarvo.h"

enum {
    /* Keys (SecretKey); a caller can see them as the code of a completion
     * that unwraps a key. */
    XTARVO_E_NOT_TOKEN_WRAPPED = -33, /* the bytes are neither form of a token-wrapped key */
    XTARVO_E_NOT_IN_ACL = -10,        /* the user is neither the owner nor an entry of the access list */
    XTARVO_E_ACL_KEY_SHORT = -9,      /* the user's wrapped key in the access list is shorter than a key */

    /* Stages of a codec chain, between the stages only. */
    XTARVO_E_CODEC_NO_TRANSFORM = -1, /* the stage has no transformation to run */
    XTARVO_E_CODEC_NO_INPUT = -254,   /* a source stage was given input; it takes none */

    /* One of the failures after which a failed login keeps its connection;
     * no part of the library returns it. */
    XTARVO_E_UNASSIGNED_5 = -5
};
