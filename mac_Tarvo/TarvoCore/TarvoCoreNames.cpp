// Pending names ("~.<...>~." objects left in the storage while an operation
// runs) and the user texts of the storage library's result codes.
#include "TarvoCore.h"
#include "TarvoHistoryOp.h"
#include "TarvoStoragePath.h"

#include "tarvo.h"

#include <array>
#include <cstdio>

namespace {

using tarvo_storage_path::lastName;
using tarvo_storage_path::parent;
using tarvo_text::join;
using tarvo_text::split;

// Gives the fallback only when the key is absent; a key present with an empty value returns that
// empty value, so callers test for empty themselves.
std::string valueOr(const TarvoOperationDictionary &d, const char *key, const std::string &fallback = "")
{
    const auto it = d.find(key);
    return it == d.end() ? fallback : it->second;
}

}  // namespace

// Encodes a source folder for a pending name with the vault's name dropped: "/V/a/b" splits on '/'
// into "", "V", "a", "b", loses "V" and joins with ':' to ":a:b". The root "/" is mapped to ""
// first so it does not split into two empty components; fewer than two components give "".
std::string TarvoCore::mimicInternalSourcePath(const std::string &folder)
{
    const std::string f = folder == "/" ? "" : folder;
    std::vector<std::string> parts = split(f, '/');
    if (parts.size() < 2)
        return "";
    parts.erase(parts.begin() + 1);  // the vault's name
    return join(parts, ":");
}

// The same encoding with the vault's name kept: "/V/a" becomes ":V:a".
std::string TarvoCore::mimicExternalSourcePath(const std::string &folder)
{
    const std::string f = folder == "/" ? "" : folder;
    const std::vector<std::string> parts = split(f, '/');
    if (parts.size() < 2)
        return "";
    return join(parts, ":");
}

// Builds the pending name for an operation dictionary, or none when source or operation is missing
// or the code is unknown. With a target, the name goes into the target's folder: a Name-kind
// operation writes the source's name, others the encoded source folder followed by ":~:". Without
// a target, only a None-kind operation gets a name, placed beside the source. unmimicOperation
// reads these names back.
std::optional<std::string> TarvoCore::mimicOperation(const std::optional<TarvoOperationDictionary> &dictionary)
{
    if (!dictionary || dictionary->size() < 2)
        return std::nullopt;
    const TarvoOperationDictionary &d = *dictionary;
    const std::string source = valueOr(d, "source");
    const std::string code = valueOr(d, "operation");
    if (source.empty() || code.empty())
        return std::nullopt;
    // The id is optional; a missing one adds nothing after the code.
    const std::string id = valueOr(d, "id");

    const TarvoPendingOp *pending = TarvoPendingOpForCode(code);
    if (!pending)
        return std::nullopt;

    if (d.count("target")) {
        const std::string target = d.at("target");
        const std::string folder = parent(target);
        const std::string targetName = lastName(target);
        std::string encoded;
        switch (pending->source) {
        case TarvoPendingSource::Name:
            return tarvo_storage_path::child(folder, "~.<" + lastName(source) + ":" + code + id + ">~." + targetName);
        case TarvoPendingSource::Internal:
            encoded = mimicInternalSourcePath(parent(source));
            break;
        case TarvoPendingSource::External:
            encoded = mimicExternalSourcePath(parent(source));
            break;
        case TarvoPendingSource::Plain:
            // Unlike the external encoding, the root is kept: "/" splits into two empty components
            // and joins to ":".
            encoded = join(split(parent(source), '/'), ":");
            break;
        case TarvoPendingSource::None:
            return std::nullopt;
        }
        // Example: source "/V/a/x", target "/V/b/x", Internal kind, code CC, id 7: parent "/V/a"
        // encodes to ":a", giving "/V/b/~.<:a:~:CC7>~.x". The "~" component marks where the
        // target's name stands in for the source's name.
        return tarvo_storage_path::child(folder, "~.<" + encoded + ":~:" + code + id + ">~." + targetName);
    }
    if (pending->source == TarvoPendingSource::None)
        return tarvo_storage_path::child(parent(source), "~.<:" + code + id + ">~." + lastName(source));
    return std::nullopt;
}

// Rebuilds the source path from the split inner part of a pending name; components is taken by
// value, so popping it leaves the caller's vector intact. Continuing the example, ":a:~:CC7" gives
// "", "a", "~", "CC7": "CC7" is removed, "~" becomes the target name "x", and the rest joins to
// "/a/x", with "7" after the two-character code as the id.
void TarvoCore::addSourceComponents_toDictionary_targetName_operationID(std::vector<std::string> components,
                                                                        TarvoOperationDictionary &dictionary,
                                                                        const std::string &targetName)
{
    const std::string last = components.back();
    components.pop_back();
    if (!components.empty() && components.back() == "~")
        components.back() = targetName;
    // The plain encoding writes the root folder as ":", which splits into two
    // empty components: joined as they are they would give "//name".
    if (components.size() >= 2 && components[0].empty() && components[1].empty())
        components.erase(components.begin());
    dictionary["source"] = join(components, "/");
    if (last.size() >= 3)
        dictionary["id"] = last.substr(2);
}

// Parses a pending name into target, source, operation and, where present, id; none when the last
// path component is not "~.<...>~." followed by a name, or has no parent folder.
std::optional<TarvoOperationDictionary> TarvoCore::unmimicOperation(const std::optional<std::string> &path)
{
    if (!path)
        return std::nullopt;
    const std::string name = lastName(*path);
    // Seven characters is the least a valid name needs: both three-character markers and one
    // character of target name.
    if (name.size() < 7 || name.compare(0, 3, "~.<") != 0)
        return std::nullopt;
    // The last ">~." is taken as the closing marker, so the inner part may itself contain ">~."; a
    // position below 3 would overlap the opening marker.
    const size_t close = name.rfind(">~.");
    if (close == std::string::npos || close < 3)
        return std::nullopt;
    const std::string folder = parent(*path);
    if (folder.empty())
        return std::nullopt;
    const std::string tail = name.substr(close + 3);
    if (tail.empty())
        return std::nullopt;

    TarvoOperationDictionary d;
    // The target is the name after the closing marker in the same folder; the download branch
    // swaps it with the source afterwards.
    d["target"] = tarvo_storage_path::child(folder, tail);
    const std::string inner = name.substr(3, close - 3);
    const std::vector<std::string> components = split(inner, ':');
    // An inner part without ':' is read as a rename whose source is that text as a name in the
    // same folder.
    if (components.size() < 2) {
        d["operation"] = TarvoPendingCode::kRename;
        d["source"] = tarvo_storage_path::child(folder, inner);
        return d;
    }
    const std::string &last = components.back();
    if (last.size() < 2)
        return std::nullopt;
    const std::string code = last.substr(0, 2);
    const TarvoPendingOp *pending = TarvoPendingOpForCode(code);
    // An unknown code is read as a copy, the components joined by '/' as the source path.
    if (!pending) {
        d["operation"] = TarvoPendingCode::kCopy;
        d["source"] = join(components, "/");
    } else if (pending->source == TarvoPendingSource::None) {
        d["operation"] = code;
        d["source"] = d["target"];
    } else if (pending->source == TarvoPendingSource::Name) {
        d["operation"] = code;
        d["source"] = tarvo_storage_path::child(folder, components.front());
        if (last.size() >= 3)
            d["id"] = last.substr(2);
    } else {
        d["operation"] = code;
        addSourceComponents_toDictionary_targetName_operationID(components, d, tail);
        // A download's name is written from the local file's side.
        if (code == TarvoPendingCode::kNewDownload)
            std::swap(d["source"], d["target"]);
    }
    return d;
}

// Maps a negative library result code to its user text; none for zero or positive codes, and a
// text with the number for codes below TARVO_EPASSWORD.
std::optional<std::string> TarvoCore::tarvoErrorText(int32_t code)
{
    // One text per code, from TARVO_EPASSWORD up to -1.
    static const std::array<const char *, -TARVO_EPASSWORD> texts = {
        "The user has rejected an operation",                                  // -37
        "The user is not logged in or the function is unavailable to him",     // -36
        "Entered password is invalid",                                         // -35
        "Token is temporary or permanently locked",                            // -34
        "Trying to access file as a directory or vice versa",                  // -33
        "The data is of invalid size",                                         // -32
        "An error in TLS level encryption occyred",                            // -31
        "The file is already opened by this client",                           // -30
        "The ticket for Vault or vendor creation is invalid or timed out",     // -29
        "User's not allowed to do this",                                       // -28
        "Trying to run a command while the authentication was not completed",  // -27
        "An error occured in communication with Tarvo server",                 // -26
        "Some error inside Tarvo library has occured",                         // -25
        "User's Vault is frosen by administrator",                             // -24
        "The operation requests more space than is available to user",         // -23
        "The index is out of bounds",                                          // -22
        "The file or directory is locked by this or other client",             // -21
        "Cannot remove directory",                                             // -20
        "Trying to access file as a directory or vice versa",                  // -19
        "The VEXLOR ticket is invalid or timed out",                           // -18
        "An error occured inside VEXLOR network",                              // -17
        "The user is already authorized",                                      // -16
        "Data is permanently lost in VEXLOR storage",                          // -15
        "Data is temorary unavailable from VEXLOR storage",                    // -14
        "Filedata is corrupted, recovery is impossible",                       // -13
        "The file already exists and cannot be overwritten",                   // -12
        "The requested path is absent",                                        // -11
        "The user is not logged in or the function is unavailable to him",     // -10
        "An error occured in communication with Tarvo server",                 // -9
        "An error occured while communicating with VEXLOR token",              // -8
        "No VEXLOR token found in a system",                                   // -7
        "The operation timed out, Tarvo server have not replied in time",      // -6
        "The connection to Tarvo server have failed",                          // -5
        "The Tarvo server hostname cannot be resolved",                        // -4
        "There is no connection to Tarvo server",                              // -3
        "Function parameters are invalid",                                     // -2
        "Some unexpected error occured",                                       // -1
    };
    if (code >= 0)
        return std::nullopt;
    if (code < TARVO_EPASSWORD) {
        char text[64];
        std::snprintf(text, sizeof text, "Unspecified error code = %d", code);
        return std::string(text);
    }
    // The table runs from TARVO_EPASSWORD at index 0 up to -1 at the last index, so code minus
    // TARVO_EPASSWORD is the position: -1 gives the array size minus one.
    return std::string(texts[static_cast<size_t>(code - TARVO_EPASSWORD)]);
}
