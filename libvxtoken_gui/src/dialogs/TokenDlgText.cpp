/*
 * Chooses and assembles the text of the insert-key dialog from values read off the token context.
 * The host's own text, picked by the replacement count, wins whenever one was set. Otherwise a
 * text id is chosen by operation name, key type and replacement state. It is prefixed with the
 * remove-current-key text when a replacement is under way, then filled in with the service name.
 */
#include "dialogs/TokenDlgText.h"

#include <stdint.h>
#include <string.h>

#include "dialogs/AuthStrings.h"

namespace VEXLOR {

const OpTextId opTextIds[kOpTextIdCount] = {
    {"auth", 14, 10},           {"uploadcode", 17, 10},  {"createtoken", 18, 10},       {"newuser", 19, 10},
    {"newmaster", 20, 10},      {"copytoken", 21, 33},   {"normaltoken", 24, 33},       {"mastertoken", 25, 33},
    {"deletecode", 26, 10},     {"deletetoken", 27, 10}, {"setpassword", 28, 10},       {"resetpassword", 29, 34},
    {"changepassword", 30, 10}, {"upgradecode", 31, 10}, {"createmastertoken", 32, 10},
};

int selectTokenDlgTextId(const char *operation, int keyType, bool replace)
{
    // With no operation name there is nothing to look up, so the default text is used.
    if (!operation)
        return TXT_INSERT_DEFAULT;
    // "auth" ignores the replacement state and picks its text by key type alone: 1, 2, or any
    // other value.
    if (strcmp(operation, "auth") == 0) {
        if (keyType == 1)
            return TXT_INSERT_AUTH_TESSIVO;
        if (keyType == 2)
            return TXT_INSERT_AUTH_SERVICE;
        return TXT_INSERT_AUTH;
    }
    // "copytoken" picks by key type only without a replacement. With one it falls through to the
    // table and gets that row's replaceId.
    if (!replace && strcmp(operation, "copytoken") == 0) {
        if (keyType == 1)
            return TXT_INSERT_COPY_TESSIVO;
        if (keyType == 2)
            return TXT_INSERT_COPY_SERVICE;
        return TXT_INSERT_COPY;
    }
    for (const OpTextId &row : opTextIds) {
        if (strcmp(row.operation, operation) == 0)
            return replace ? row.replaceId : row.id;
    }
    // An operation name not in the table gets the default text.
    return TXT_INSERT_DEFAULT;
}

int selectTokenDlgTextId(VXTokenContext ctx)
{
    const InsertTextInputs in = readInsertTextInputs(ctx);
    return selectTokenDlgTextId(in.operation, in.keyType, in.replace != 0);
}

InsertTextInputs readInsertTextInputs(VXTokenContext ctx)
{
    InsertTextInputs in;
    in.operation = reinterpret_cast<const char *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_OPERATION_NAME));
    in.serviceName = reinterpret_cast<const char *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_SERVICE_NAME));
    // The integer parameters are narrowed to int from the value vxtoken_getParam returns; the text
    // parameters are reinterpreted as C strings that still belong to the context.
    in.replace = static_cast<int>(vxtoken_getParam(ctx, VXTOKEN_PARAM_TOKEN_REPLACE));
    in.replaceCount = static_cast<int>(vxtoken_getParam(ctx, VXTOKEN_PARAM_TOKEN_REPLACE_COUNT));
    in.keyType = static_cast<int>(vxtoken_getParam(ctx, VXTOKEN_PARAM_FIRST_KEY_TYPE));
    in.insertText = reinterpret_cast<const char *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_INSERT_DIALOG_TEXT));
    in.replaceText = reinterpret_cast<const char *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_REPLACE_DIALOG_TEXT));
    in.replaceText2 = reinterpret_cast<const char *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_REPLACE_DIALOG_TEXT2));
    return in;
}

const char *hostInsertText(const InsertTextInputs &in)
{
    switch (in.replaceCount) {
    case 1:
        return in.replaceText;
    case 2:
        return in.replaceText2;
    default:
        return in.insertText;
    }
}

bool copyHostInsertText(const InsertTextInputs &in, char *buffer, size_t size)
{
    const char *text = hostInsertText(in);
    if (!text || !buffer || size == 0)
        return false;
    // The length is capped at size - 1 to leave room for the terminator.
    size_t length = strnlen(text, size - 1);
    // Do not leave half of a UTF-8 sequence at the end of a cut text.
    if (text[length] != '\0') {
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    }
    memcpy(buffer, text, length);
    buffer[length] = '\0';
    return true;
}

std::string insertTokenDialogText(const InsertTextInputs &in, bool *fromHost)
{
    char hostText[kHostTextBufferSize];
    // Any host text that is set, however short, is used as it stands, with no service name filled
    // in.
    if (copyHostInsertText(in, hostText, sizeof hostText)) {
        if (fromHost)
            *fromHost = true;
        return hostText;
    }
    if (fromHost)
        *fromHost = false;
    std::string format;
    // During a replacement the remove-current-key text comes first, and the whole joined format is
    // filled in at once.
    if (in.replace)
        format = authString(TXT_REMOVE_CURRENT_KEY);
    format += authString(selectTokenDlgTextId(in.operation, in.keyType, in.replace != 0));
    return formatAuthText(format.c_str(), in.serviceName);
}

}  // namespace VEXLOR
