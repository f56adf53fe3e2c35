// The per-user settings file: one "key=value" line per setting, keys in byte
// order, values holding a blank or a tab enclosed in double quotes.
#ifndef VXTOKEN_SRC_FILESTORAGE_H
#define VXTOKEN_SRC_FILESTORAGE_H

#include <map>
#include <mutex>
#include <string>

#include "UserConfig.h"

namespace vxtoken {

class FileStorage : public UserConfigStorage {
public:
    // The file in the home directory, located afresh at every access.
    FileStorage();
    explicit FileStorage(std::string path);
    ~FileStorage() override;

    // Reads the file again; a malloc'd copy of the value, NULL when absent.
    char *getVar(const char *name) override;
    // Reads the file, sets the value and replaces the file as a whole.
    // 0 when the file was replaced, -1 when it was left as it was.
    int setVar(const char *name, const char *value) override;

    // HOME + "/.vxtokenrc" ("/.vxtokenrc" without HOME).
    static std::string defaultPath();

private:
    std::string currentPath() const;
    // Fills values from the file; an unreadable file counts as empty and
    // gives false, a missing one true.
    bool readConfig(const std::string &path);
    int storeConfig(const std::string &path) const;

    const std::string path_;
    std::map<std::string, std::string> values_;
    std::mutex lock_;
};

}  // namespace vxtoken

#endif
