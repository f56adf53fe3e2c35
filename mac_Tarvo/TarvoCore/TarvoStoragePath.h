// Paths in the storage: "/" is the root and separates the names; a trailing
// "/" after a name does not count. Every part of the application that takes
// a storage path apart does it here, so all of them agree on the edge cases.
#ifndef TARVO_STORAGE_PATH_H
#define TARVO_STORAGE_PATH_H

#include <string>
#include <string_view>
#include <vector>

namespace tarvo_storage_path {

// The last name: "/a/b" -> "b", "/a/" -> "a", "a" -> "a"; "" for "/" and "".
std::string lastName(const std::string &path);
// The same as a view into `path`, for a caller that compares many names.
std::string_view lastNameView(std::string_view path);

// The folder holding the last name: "/a/b" -> "/a", "/a" -> "/", "/" -> "/";
// "" for a path without "/" ("a", "").
std::string parent(const std::string &path);

// `name` inside `folder`, with one "/" between them: ("/a", "b") -> "/a/b",
// ("/", "b") -> "/b", ("", "b") -> "/b".
std::string child(const std::string &folder, const std::string &name);

// The vault: the first name, "/a/b" -> "a", "/a/" -> "a", "a/b" -> "a";
// "" for "/" and "".
std::string vaultName(const std::string &path);
// What follows the vault's name, from the "/" after it: "/a/b" -> "/b",
// "/a/" -> "/", "/a" -> "". A view into `path`, so a caller can cut the
// vault out in place.
std::string_view pathInVault(std::string_view path);

}  // namespace tarvo_storage_path

namespace tarvo_text {

// Every piece between separators, empty ones included: "/a" -> {"", "a"}.
std::vector<std::string> split(const std::string &text, char separator);

// The pieces with `separator` between them; the inverse of `split`.
std::string join(const std::vector<std::string> &parts, const std::string &separator);

}  // namespace tarvo_text

#endif
