/*
 * Takes storage paths apart with string_view arithmetic and allocates only for a returned string.
 * Trailing slashes are trimmed first, and then the last '/' separates the folder from the name.
 * The vault is the first name, read after an optional leading '/'. The tarvo_text helpers split on
 * a single character, keeping empty pieces, and join the pieces back together.
 */
#include "TarvoStoragePath.h"

namespace {

// Trailing slashes of a path longer than "/" do not count.
std::string_view trimmed(std::string_view path)
{
    // The size() > 1 test keeps a lone "/" as the root: "/a//" trims to "/a", and "///" trims to
    // "/".
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

// The vault's name starts after the root's "/" (when the path has one) and
// runs to the next "/".
size_t storagePathVaultStart(std::string_view path) { return !path.empty() && path.front() == '/' ? 1 : 0; }

std::string_view storagePathVaultView(std::string_view path)
{
    const size_t start = storagePathVaultStart(path);
    // When no '/' follows the vault name, find returns npos and npos - start still reaches past
    // the end, so "/a" gives "a".
    return path.substr(start, path.find('/', start) - start);
}

}  // namespace

namespace tarvo_storage_path {

std::string_view lastNameView(std::string_view path)
{
    const std::string_view p = trimmed(path);
    const size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string lastName(const std::string &path) { return std::string(lastNameView(path)); }

std::string parent(const std::string &path)
{
    const std::string_view p = trimmed(path);
    const size_t slash = p.rfind('/');
    if (slash == std::string_view::npos)
        return "";
    // A slash at position 0 means the name sits directly under the root, so "/a" gives "/". For
    // "/" itself, trimming leaves "/" with its slash at 0, so its parent is "/" as well.
    return slash == 0 ? "/" : std::string(p.substr(0, slash));
}

std::string child(const std::string &folder, const std::string &name)
{
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

std::string vaultName(const std::string &path) { return std::string(storagePathVaultView(path)); }

std::string_view pathInVault(std::string_view path)
{
    // For "/" the vault is empty and the view starts at offset 1, which makes it empty. For "a/b"
    // the start is 0, the vault is "a", and the rest is "/b".
    return path.substr(storagePathVaultStart(path) + storagePathVaultView(path).size());
}

}  // namespace tarvo_storage_path

namespace tarvo_text {

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        // The final piece runs to the end of the text: "a/" gives {"a", ""} and "" gives {""}. The
        // result therefore always has at least one piece.
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

std::string join(const std::vector<std::string> &parts, const std::string &separator)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace tarvo_text
