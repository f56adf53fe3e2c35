#include "tarvod/storage.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tarvod {
namespace {

const char kMagic[] = "tarvod-file 1";

std::string toHex(const Bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t c : b) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::optional<Bytes> fromHex(const std::string &text)
{
    if (text.size() % 2)
        return std::nullopt;
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            return -1;
        };
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// A stored file: header and data.
struct StoredFile {
    std::int64_t created = 0;
    std::optional<std::int64_t> realsize;
    std::optional<Bytes> key;
    Bytes data;
};

bool load(const std::string &file, StoredFile &out)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    std::string header;
    if (!std::getline(in, header))
        return false;
    std::istringstream words(header);
    std::string magic1, magic2, created, realsize, key;
    words >> magic1 >> magic2 >> created >> realsize >> key;
    if (magic1 + " " + magic2 != kMagic)
        return false;
    try {
        out.created = std::stoll(created.substr(created.find('=') + 1));
        const std::string rs = realsize.substr(realsize.find('=') + 1);
        if (rs != "none")
            out.realsize = std::stoll(rs);
    } catch (...) {
        return false;
    }
    const std::string k = key.substr(key.find('=') + 1);
    if (k != "none") {
        out.key = fromHex(k);
        if (!out.key)
            return false;
    }
    out.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool save(const std::string &file, const StoredFile &f)
{
    const std::string temp = file + ".tarvod-tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << kMagic << " created=" << f.created
            << " realsize=" << (f.realsize ? std::to_string(*f.realsize) : std::string("none"))
            << " key=" << (f.key ? (f.key->empty() ? std::string("none") : toHex(*f.key)) : std::string("none"))
            << "\n";
        out.write(reinterpret_cast<const char *>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
        if (!out.flush())
            return false;
    }
    std::error_code ec;
    fs::rename(temp, file, ec);
    return !ec;
}

std::int64_t mtimeOf(const std::string &path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
}

Failure notFound() { return {Code::fileNotFound, "No such file or directory"}; }
Failure badPath() { return {Code::badParameters, "Invalid path"}; }
Failure ioFailure() { return {Code::unknownError, "Storage failure"}; }

}  // namespace

Storage::Storage(std::string root) : root_(std::move(root))
{
    std::error_code ec;
    fs::create_directories(root_, ec);
}

std::optional<std::string> Storage::resolve(std::string_view path) const
{
    std::string out = root_;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(pos, end - pos);
        if (!part.empty()) {
            if (part == "." || part == ".." || part.find('\0') != std::string_view::npos ||
                part.size() > 255 || part.ends_with(".tarvod-tmp"))
                return std::nullopt;
            out += "/";
            out += part;
        }
        pos = end + 1;
    }
    return out;
}

std::optional<Failure> Storage::list(std::string_view path, std::vector<Entry> &out) const
{
    out.clear();
    const auto dir = resolve(path);
    if (!dir)
        return badPath();
    std::error_code ec;
    if (!fs::exists(*dir, ec))
        return notFound();
    if (!fs::is_directory(*dir, ec))
        return Failure{Code::wrongFileType, "Not a directory"};
    for (const auto &item : fs::directory_iterator(*dir, ec)) {
        const std::string name = item.path().filename().string();
        if (name.ends_with(".tarvod-tmp"))
            continue;
        Entry e;
        e.name = name;
        const std::string child = std::string(path) + "/" + name;
        if (attributes(child, e.attributes))
            continue;
        out.push_back(std::move(e));
    }
    if (ec)
        return ioFailure();
    return std::nullopt;
}

std::optional<Failure> Storage::attributes(std::string_view path, Attributes &out) const
{
    out = Attributes{};
    const auto file = resolve(path);
    if (!file)
        return badPath();
    std::error_code ec;
    if (fs::is_directory(*file, ec)) {
        out.isDir = true;
        out.created = out.modified = mtimeOf(*file);
        return std::nullopt;
    }
    StoredFile f;
    if (!fs::is_regular_file(*file, ec) || !load(*file, f))
        return notFound();
    out.created = f.created;
    out.modified = mtimeOf(*file);
    out.size = static_cast<std::int64_t>(f.data.size());
    out.key = f.key;
    out.realsize = f.realsize;
    return std::nullopt;
}

std::optional<Failure> Storage::makeDir(std::string_view path)
{
    const auto dir = resolve(path);
    if (!dir || *dir == root_)
        return badPath();
    std::error_code ec;
    if (fs::exists(*dir, ec))
        return Failure{Code::fileExists, "File exists"};
    if (!fs::is_directory(fs::path(*dir).parent_path(), ec))
        return notFound();
    if (!fs::create_directory(*dir, ec))
        return ioFailure();
    return std::nullopt;
}

std::optional<Failure> Storage::create(std::string_view path, const Bytes &data, const Bytes &key, bool overwrite,
                                       std::optional<std::int64_t> realsize)
{
    const auto file = resolve(path);
    if (!file || *file == root_)
        return badPath();
    if (data.size() % kBlock)
        return Failure{Code::dataSizeError, "Data size is not a multiple of the block size"};
    std::error_code ec;
    if (fs::is_directory(*file, ec))
        return Failure{Code::wrongFileType, "Is a directory"};
    if (fs::exists(*file, ec) && !overwrite)
        return Failure{Code::fileExists, "File exists"};
    if (!fs::is_directory(fs::path(*file).parent_path(), ec))
        return notFound();
    StoredFile f;
    f.created = static_cast<std::int64_t>(std::time(nullptr));
    f.key = key;
    f.realsize = realsize;
    f.data = data;
    if (!save(*file, f))
        return ioFailure();
    return std::nullopt;
}

std::optional<Failure> Storage::read(std::string_view path, std::optional<std::int64_t> offset,
                                     std::optional<std::int64_t> size, Bytes &out) const
{
    out.clear();
    const auto file = resolve(path);
    if (!file)
        return badPath();
    std::error_code ec;
    if (fs::is_directory(*file, ec))
        return Failure{Code::wrongFileType, "Is a directory"};
    StoredFile f;
    if (!load(*file, f))
        return notFound();
    const auto total = static_cast<std::int64_t>(f.data.size());
    const std::int64_t from = offset.value_or(0);
    if (from < 0 || from > total)
        return Failure{Code::fileRangeError, "Offset outside the file"};
    std::int64_t count = size.value_or(total - from);
    if (count < 0)
        return Failure{Code::fileRangeError, "Negative size"};
    if (count > total - from)
        count = total - from;
    out.assign(f.data.begin() + from, f.data.begin() + from + count);
    return std::nullopt;
}

std::optional<Failure> Storage::write(std::string_view path, const Bytes &data, std::optional<std::int64_t> offset,
                                      std::optional<std::int64_t> realsize)
{
    const auto file = resolve(path);
    if (!file)
        return badPath();
    StoredFile f;
    std::error_code ec;
    if (fs::is_directory(*file, ec))
        return Failure{Code::wrongFileType, "Is a directory"};
    if (!load(*file, f))
        return notFound();
    const std::int64_t at = offset.value_or(0);
    if (data.size() % kBlock || at % kBlock)
        return Failure{Code::dataSizeError, "Data is not aligned to the block size"};
    if (at < 0 || at > static_cast<std::int64_t>(f.data.size()))
        return Failure{Code::fileRangeError, "Offset outside the file"};
    const size_t end = static_cast<size_t>(at) + data.size();
    if (end > f.data.size())
        f.data.resize(end);
    std::copy(data.begin(), data.end(), f.data.begin() + at);
    if (realsize)
        f.realsize = realsize;
    if (!save(*file, f))
        return ioFailure();
    return std::nullopt;
}

std::optional<Failure> Storage::append(std::string_view path, const Bytes &data, std::optional<std::int64_t> realsize)
{
    Attributes a;
    if (auto failure = attributes(path, a))
        return failure;
    if (a.isDir)
        return Failure{Code::wrongFileType, "Is a directory"};
    return write(path, data, a.size, realsize);
}

std::optional<Failure> Storage::remove(std::string_view path, bool recursive)
{
    const auto target = resolve(path);
    if (!target || *target == root_)
        return badPath();
    std::error_code ec;
    if (!fs::exists(*target, ec))
        return notFound();
    if (fs::is_directory(*target, ec) && !fs::is_empty(*target, ec) && !recursive)
        return Failure{Code::cannotRemoveDir, "Directory is not empty"};
    fs::remove_all(*target, ec);
    if (ec)
        return ioFailure();
    return std::nullopt;
}

std::optional<Failure> Storage::rename(std::string_view from, std::string_view to)
{
    const auto a = resolve(from);
    const auto b = resolve(to);
    if (!a || !b || *a == root_ || *b == root_)
        return badPath();
    std::error_code ec;
    if (!fs::exists(*a, ec))
        return notFound();
    if (fs::exists(*b, ec))
        return Failure{Code::fileExists, "File exists"};
    if (!fs::is_directory(fs::path(*b).parent_path(), ec))
        return notFound();
    if (b->starts_with(*a + "/"))
        return Failure{Code::badParameters, "Cannot move a directory into itself"};
    fs::rename(*a, *b, ec);
    if (ec)
        return ioFailure();
    return std::nullopt;
}

}  // namespace tarvod
