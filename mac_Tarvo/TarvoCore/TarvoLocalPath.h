// Paths on this computer, taken apart the way the system resolves them: a
// name without a folder is in the working folder ("."), and a trailing "/"
// after a name does not count. Used for what is shown and for the paths a
// transfer starts from; the files themselves are reached by descriptors
// (TarvoLocalFolder.h).
#ifndef TARVO_LOCAL_PATH_H
#define TARVO_LOCAL_PATH_H

#include <string>

namespace tarvo_local_path {

// The last name: "/a/b" -> "b", "/a/" -> "a", "a" -> "a"; "" for "/" and "".
std::string lastName(const std::string &path);

// The folder holding the last name: "/a/b" -> "/a", "/a" -> "/", "/" -> "/",
// "a" -> "." and "" -> ".".
std::string parent(const std::string &path);

// `name` inside `folder`, with one "/" between them.
std::string child(const std::string &folder, const std::string &name);

}  // namespace tarvo_local_path

#endif
