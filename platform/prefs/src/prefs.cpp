/*
 * Stores typed preferences per domain in a line-based text file. A Domain holds values_, the file
 * as last read plus local edits, and pending_, the edits not yet written; set and remove update
 * both. synchronize locks the file and reads it again, applies pending_ over it, writes the result
 * to a temporary file that is synced and renamed into place, and then adopts the merged map, so
 * keys another process wrote meanwhile survive. The lenient readers go through object(), which
 * prefers stored values to registered defaults.
 */
#include "platform/prefs.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/hex.h"

namespace halvane::prefs {
namespace {

constexpr const char *kSuffix = ".conf";

// Owns one descriptor and closes it on destruction or reset; release hands it out without closing
// it, as lockCurrent does on success.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Besides the header's rules, NUL and other control bytes are refused, so the name always yields
// one plain file directly in the folder.
bool usableName(std::string_view name)
{
    if (name.empty() || name.front() == '.')
        return false;
    for (char c : name) {
        if (c == '/' || c == '\0' || static_cast<unsigned char>(c) < 0x20)
            return false;
    }
    return true;
}

// Backslash, line end, carriage return and tab get letter escapes and other control bytes get \x
// with a hex pair, so one entry always stays on one line; '=' and '#' are escaped in keys only, so
// the key a=b is written a\=b.
void escapeInto(std::string &out, std::string_view text, bool isKey)
{
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '=':
        case '#':
            // A key must not end early or read as a comment line.
            if (isKey)
                out += '\\';
            out += c;
            break;
        default:
            if (u < 0x20 || u == 0x7f) {
                out += "\\x";
                halvane::hex::appendByte(out, u);
            } else {
                out += c;
            }
        }
    }
}

// Reads escaped text from `in` up to `stop` (an unescaped character) or the
// end. Returns the position behind what was read, or npos on a bad escape.
size_t unescape(std::string_view in, size_t pos, char stop, std::string &out)
{
    // For a\=b=s:x with stop '=', the escaped '=' is copied into the key and the function returns
    // 4, the index of the plain '='.
    while (pos < in.size()) {
        const char c = in[pos];
        if (c == stop)
            return pos;
        if (c != '\\') {
            out += c;
            ++pos;
            continue;
        }
        if (pos + 1 >= in.size())
            return std::string_view::npos;
        const char e = in[pos + 1];
        pos += 2;
        switch (e) {
        case '\\':
            out += '\\';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '=':
            out += '=';
            break;
        case '#':
            out += '#';
            break;
        case 'x': {
            if (pos + 2 > in.size())
                return std::string_view::npos;
            unsigned char byte = 0;
            if (!halvane::hex::decodePair(in[pos], in[pos + 1], byte))
                return std::string_view::npos;
            out += static_cast<char>(byte);
            pos += 2;
            break;
        }
        default:
            // Any other escape letter rejects the whole entry rather than keeping the character.
            return std::string_view::npos;
        }
    }
    return pos;
}

std::optional<std::pair<std::string, Value>> parseLine(std::string_view line)
{
    // Accepts files with CRLF line ends.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.empty() || line.front() == '#')
        return std::nullopt;
    std::string key;
    size_t pos = unescape(line, 0, '=', key);
    // pos at the end means the line had no plain '='; an empty key, as in =s:x, is refused too.
    if (pos == std::string_view::npos || pos >= line.size() || key.empty())
        return std::nullopt;
    std::string_view rest = line.substr(pos + 1);
    if (rest.size() < 2 || rest[1] != ':')
        return std::nullopt;
    const char type = rest[0];
    std::string_view body = rest.substr(2);
    switch (type) {
    case 's': {
        std::string value;
        // The body never holds a line end because parse split on them, so only a bad escape makes
        // this fall short.
        if (unescape(body, 0, '\n', value) != body.size())
            return std::nullopt;
        return std::make_pair(std::move(key), Value(std::move(value)));
    }
    // Accepts true and false as well as the 1 and 0 that serialize writes.
    case 'b':
        if (body == "1" || body == "true")
            return std::make_pair(std::move(key), Value(true));
        if (body == "0" || body == "false")
            return std::make_pair(std::move(key), Value(false));
        return std::nullopt;
    case 'i': {
        long long v = 0;
        // from_chars accepts no leading blank or '+', and a number outside long long fails with
        // result_out_of_range, so such lines are skipped.
        const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
        if (ec != std::errc() || end != body.data() + body.size() || body.empty())
            return std::nullopt;
        return std::make_pair(std::move(key), Value(v));
    }
    default:
        return std::nullopt;
    }
}

bool readAll(int fd, std::string &out)
{
    out.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A short write is continued from where it stopped.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Creates the folder and any missing parents, new ones private to the user.
bool makeFolders(const std::string &dir)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const size_t slash = dir.find_last_of('/');
    // The slash > 0 test keeps a path like /x from recursing into an empty path.
    if (slash != std::string::npos && slash > 0 && !makeFolders(dir.substr(0, slash)))
        return false;
    // EEXIST covers a folder another process created after the stat.
    return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Opens and locks the domain file for an exclusive update. A writer that
// renamed a new file over the one we locked leaves us holding a stale inode,
// so the lock is taken again on the current file in that case.
int lockCurrent(const std::string &path)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        // O_CREAT lets the first writer lock a file that does not exist yet; it starts empty.
        Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (fd.get() < 0)
            return -1;
        int rc;
        do {
            rc = ::flock(fd.get(), LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0)
            return -1;
        struct stat held, current;
        if (::fstat(fd.get(), &held) != 0)
            return -1;
        // If another writer's rename replaced the file while we waited, the inodes differ, fd is
        // closed at the end of this pass and the next pass locks the new file; after 100
        // replacements it gives up.
        if (::stat(path.c_str(), &current) == 0 && held.st_dev == current.st_dev && held.st_ino == current.st_ino)
            return fd.release();
    }
    return -1;
}

}  // namespace

std::string serialize(const std::map<std::string, Value, std::less<>> &values)
{
    // The map is ordered, so keys are written in ascending order; key a=b with text x, a line end,
    // y is written as the line a\=b=s:x\ny, with a backslash and an n in the middle.
    std::string out = "# preferences; one key=type:value per line\n";
    for (const auto &[key, value] : values) {
        escapeInto(out, key, true);
        out += '=';
        if (const auto *s = std::get_if<std::string>(&value)) {
            out += "s:";
            escapeInto(out, *s, false);
        } else if (const auto *b = std::get_if<bool>(&value)) {
            out += *b ? "b:1" : "b:0";
        } else {
            out += "i:";
            out += std::to_string(std::get<long long>(value));
        }
        out += '\n';
    }
    return out;
}

std::map<std::string, Value, std::less<>> parse(std::string_view text)
{
    std::map<std::string, Value, std::less<>> values;
    while (!text.empty()) {
        // A last line without a line end is still read; when a key appears twice, the later line
        // wins.
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (auto entry = parseLine(line))
            values[std::move(entry->first)] = std::move(entry->second);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return values;
}

std::string Domain::directory()
{
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, and so is a relative HOME.
    if (xdg && xdg[0] == '/')
        return xdg;
    const char *home = std::getenv("HOME");
    std::string base;
    if (home && home[0] == '/') {
        base = home;
    } else {
        struct passwd pw, *found = nullptr;
        char buf[4096];
        // If the password entry does not fit this buffer, getpwuid_r fails and no folder is
        // returned.
        if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
            found->pw_dir[0] == '/')
            base = found->pw_dir;
    }
    if (base.empty())
        return {};
    return base + "/.config";
}

Domain::Domain(std::string_view name) : name_(name)
{
    if (!usableName(name))
        return;
    const std::string dir = directory();
    if (dir.empty())
        return;
    // A folder /h/.config and the name app give /h/.config/app.conf.
    path_ = dir + "/" + name_ + kSuffix;
    valid_ = true;
    reload();
}

void Domain::reload()
{
    pending_.clear();
    values_.clear();
    if (!valid_)
        return;
    // A missing or unreadable file leaves values_ empty and reports no error.
    Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (fd.get() >= 0 && readAll(fd.get(), text))
        values_ = parse(text);
}

std::optional<std::string> Domain::getString(std::string_view key) const
{
    // The typed getters look only at stored values, never at registered defaults.
    const auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    if (const auto *s = std::get_if<std::string>(&it->second))
        return *s;
    return std::nullopt;
}

std::optional<bool> Domain::getBool(std::string_view key) const
{
    const auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    if (const auto *b = std::get_if<bool>(&it->second))
        return *b;
    if (const auto *i = std::get_if<long long>(&it->second))
        return *i != 0;
    return std::nullopt;
}

std::optional<long long> Domain::getInt(std::string_view key) const
{
    const auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    if (const auto *i = std::get_if<long long>(&it->second))
        return *i;
    if (const auto *b = std::get_if<bool>(&it->second))
        return *b ? 1 : 0;
    return std::nullopt;
}

bool Domain::contains(std::string_view key) const { return values_.find(key) != values_.end(); }

void Domain::set(std::string_view key, Value value)
{
    // values_ takes the value as well, so reads see it before synchronize; a later set of the same
    // key replaces the pending change.
    values_[std::string(key)] = value;
    pending_[std::string(key)] = std::move(value);
}

void Domain::setString(std::string_view key, std::string_view value) { set(key, Value(std::string(value))); }

void Domain::setBool(std::string_view key, bool value) { set(key, Value(value)); }

void Domain::setInt(std::string_view key, long long value) { set(key, Value(value)); }

void Domain::remove(std::string_view key)
{
    if (auto it = values_.find(key); it != values_.end())
        values_.erase(it);
    // The removal is recorded even when the key is absent here, so synchronize also removes a
    // value another process stored under it.
    pending_[std::string(key)] = std::nullopt;
}

bool Domain::synchronize()
{
    if (!valid_)
        return false;
    // path_ always holds a slash because the constructor joins the folder and the name with one.
    const size_t slash = path_.find_last_of('/');
    const std::string dir = path_.substr(0, slash);
    if (!makeFolders(dir))
        return false;

    // locked stays open until return, so the lock covers the read, the merge and the rename;
    // writers waiting on the old inode then find it replaced and lock the new file.
    Fd locked(lockCurrent(path_));
    if (locked.get() < 0)
        return false;
    std::string text;
    // The file is read again as it stands under the lock rather than relying on values_.
    if (::lseek(locked.get(), 0, SEEK_SET) != 0 || !readAll(locked.get(), text))
        return false;
    auto merged = parse(text);
    // Pending edits override the file, keys only the file has are kept, and removing a key the
    // file lacks does nothing.
    for (const auto &[key, change] : pending_) {
        if (change)
            merged[key] = *change;
        else if (auto it = merged.find(key); it != merged.end())
            merged.erase(it);
    }

    // The temporary file sits in the same folder, so the rename stays within one file system and
    // replaces the file in one step.
    std::string temp = path_ + ".XXXXXX";
    Fd out(::mkstemp(temp.data()));
    if (out.get() < 0)
        return false;
    const std::string data = serialize(merged);
    bool ok = ::fchmod(out.get(), 0600) == 0 && writeAll(out.get(), data) && ::fsync(out.get()) == 0;
    out.reset();
    if (ok)
        ok = ::rename(temp.c_str(), path_.c_str()) == 0;
    // On any failure the temporary file is removed and pending_ is kept, so a later synchronize
    // can try again.
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself is durable only once the folder is synced.
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0)
        ::fsync(dirFd.get());

    // values_ now also holds what other processes had stored.
    values_ = std::move(merged);
    pending_.clear();
    return true;
}

namespace {

long long leadingInteger(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    bool negative = false;
    // A lone sign with no digits gives 0, and +7 gives 7.
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int d = text[i] - '0';
        // Saturates instead of overflowing.
        if (v > (std::numeric_limits<long long>::max() - d) / 10)
            return negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
        // For twenty nines the check trips at the twentieth digit and the maximum is returned, or
        // the minimum when a '-' came first.
        v = v * 10 + d;
    }
    return negative ? -v : v;
}

}  // namespace

long long integerValue(const Value &value)
{
    if (const auto *i = std::get_if<long long>(&value))
        return *i;
    if (const auto *b = std::get_if<bool>(&value))
        return *b ? 1 : 0;
    return leadingInteger(std::get<std::string>(value));
}

bool booleanValue(const Value &value)
{
    if (const auto *b = std::get_if<bool>(&value))
        return *b;
    if (const auto *i = std::get_if<long long>(&value))
        return *i != 0;
    const std::string &text = std::get<std::string>(value);
    size_t i = text.find_first_not_of(" \t\r\n");
    // Empty or blank text is false.
    if (i == std::string::npos)
        return false;
    const char c = text[i];
    if (c == 'Y' || c == 'y' || c == 'T' || c == 't')
        return true;
    // no gives 0 and so false, " 2" is true and -0 is false.
    return leadingInteger(text) != 0;
}

std::string stringValue(const Value &value)
{
    if (const auto *s = std::get_if<std::string>(&value))
        return *s;
    if (const auto *b = std::get_if<bool>(&value))
        return *b ? "1" : "0";
    return std::to_string(std::get<long long>(value));
}

void Domain::registerDefaults(const Values &defaults)
{
    // A later registration replaces an earlier default key by key; defaults never enter pending_.
    for (const auto &[key, value] : defaults)
        defaults_[key] = value;
}

std::optional<Value> Domain::object(std::string_view key) const
{
    if (const auto it = values_.find(key); it != values_.end())
        return it->second;
    if (const auto it = defaults_.find(key); it != defaults_.end())
        return it->second;
    return std::nullopt;
}

long long Domain::integer(std::string_view key) const
{
    const auto v = object(key);
    return v ? integerValue(*v) : 0;
}

bool Domain::boolean(std::string_view key) const
{
    const auto v = object(key);
    return v ? booleanValue(*v) : false;
}

std::optional<std::string> Domain::string(std::string_view key) const
{
    const auto v = object(key);
    if (!v)
        return std::nullopt;
    return stringValue(*v);
}

Domain::Values Domain::dictionaryRepresentation() const
{
    // Stored values are copied over the defaults, so a stored key wins.
    Values all = defaults_;
    for (const auto &[key, value] : values_)
        all[key] = value;
    return all;
}

void Domain::setValues(const Values &values)
{
    // Each value goes through set, so every one becomes pending.
    for (const auto &[key, value] : values)
        set(key, value);
}

}  // namespace halvane::prefs
