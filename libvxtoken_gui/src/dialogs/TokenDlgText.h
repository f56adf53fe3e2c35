// The text of the insert-key dialog: the host's own text (context parameters
// 20-22) when it gave one, else a table text chosen by the running operation
// (parameter 8), the first key type (parameter 18) and whether the server
// asked for another key (parameter 13), filled in with the service name
// (parameter 11).
#ifndef VXTOKEN_GUI_DIALOGS_TOKENDLGTEXT_H
#define VXTOKEN_GUI_DIALOGS_TOKENDLGTEXT_H

#include <stddef.h>

#include <string>

#include "vxtoken.h"

namespace VEXLOR {

// One row of opTextIds: operation name, text id, text id after the server
// asked for another key.
struct OpTextId {
    const char *operation;
    int id;
    int replaceId;
};
inline constexpr size_t kOpTextIdCount = 15;
extern const OpTextId opTextIds[kOpTextIdCount];

// Text id for the operation (NULL: none), the first key type and the
// replacement state.
int selectTokenDlgTextId(const char *operation, int keyType, bool replace);
// The same, read from the context.
int selectTokenDlgTextId(VXTokenContext ctx);

// What the insert-key text depends on. Texts are borrowed.
struct InsertTextInputs {
    const char *operation = nullptr;     // parameter 8
    const char *serviceName = nullptr;   // parameter 11
    int replace = 0;                     // parameter 13
    int replaceCount = 0;                // parameter 14
    int keyType = 0;                     // parameter 18
    const char *insertText = nullptr;    // parameter 20
    const char *replaceText = nullptr;   // parameter 21
    const char *replaceText2 = nullptr;  // parameter 22
};
InsertTextInputs readInsertTextInputs(VXTokenContext ctx);

// The host's text for the insert-key dialog: replacement count 1 selects
// parameter 21, 2 parameter 22, any other parameter 20. NULL when unset.
const char *hostInsertText(const InsertTextInputs &in);
// Copies the host's text into buffer (at most size - 1 bytes, cut at a
// character boundary, terminated); false when the host gave none.
bool copyHostInsertText(const InsertTextInputs &in, char *buffer, size_t size);

// Size of the buffer the host's text is copied into.
inline constexpr size_t kHostTextBufferSize = 1024;

// The whole text of the insert-key dialog. fromHost, when given, tells
// whether the host's text was used.
std::string insertTokenDialogText(const InsertTextInputs &in, bool *fromHost = nullptr);

}  // namespace VEXLOR

#endif
