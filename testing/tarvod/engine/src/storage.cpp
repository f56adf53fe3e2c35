/*
 * Maps slash-separated storage paths onto files and folders under one root, and keeps each stored
 * file as one text header line followed by its raw data. Names that do not fit a folder entry, or
 * that begin with the escape character, are stored hex-encoded or under a digest, with a side file
 * holding the real name. Each Storage method resolves its path first, checks what stands there,
 * then works through std::filesystem or a FileHandle; a returned Failure means failure and nothing
 * means success. New files are written whole to a temporary and renamed into place; writes change
 * data in place and rewrite the header in place when it still fits.
 */
#include "tarvod/storage.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <platform/hex.h>

#include <algorithm>
#include <cstring>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tarvod {
namespace {

// The magic is two words: parseHeader reads it as two blank-separated words and compares them
// joined by one blank, so it must keep exactly this spacing.
const char kMagic[] = "tarvod-file 1";

std::string toHex(const Bytes &b) { return halvane::hex::encode(b.data(), b.size()); }

// Only lowercase hex digits are accepted, read in pairs; an odd length or any other character
// gives nothing, while an empty text gives empty bytes. For example "0aff" gives the bytes 0x0a
// and 0xff.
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
        // The first digit of a pair is the high nibble: "af" gives 10 << 4 | 15 = 175.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// A stored file: header and data.
struct StoredFile {
    // Seconds since the epoch, set from std::time when create makes the file.
    std::int64_t created = 0;
    // The plaintext size the client reports; when absent the header says "none".
    std::optional<std::int64_t> realsize;
    // An empty key is written as "none" just like an absent one, so after parsing it comes back
    // absent rather than empty.
    std::optional<Bytes> key;
    // Filled only when a whole file is built for save; a FileHandle reads data straight from disk
    // instead.
    Bytes data;
};

// The header line is padded with blanks to this width (newline included),
// so a changed plaintext size can be written in place.
constexpr size_t kHeaderWidth = 128;
// No sound header is longer.
constexpr size_t kMaxHeader = 1024;

// Builds "tarvod-file 1 created=N realsize=R key=K" and pads it with blanks so that, newline
// included, it is exactly width bytes. A longer text is not cut, so the result then exceeds width;
// rewriteHeader relies on that length mismatch. Example: a 70-byte text with width 128 gets 57
// blanks and the newline.
std::string headerLine(const StoredFile &f, size_t width)
{
    std::string line = std::string(kMagic) + " created=" + std::to_string(f.created) +
        " realsize=" + (f.realsize ? std::to_string(*f.realsize) : std::string("none")) +
        " key=" + (f.key && !f.key->empty() ? toHex(*f.key) : std::string("none"));
    // When the text plus its newline already reaches width, no blanks are added.
    if (line.size() + 1 < width)
        line.append(width - 1 - line.size(), ' ');
    line.push_back('\n');
    return line;
}

// Fields are taken by position from five blank-separated words, each value being the text after
// the first "="; a word without "=" is used whole, as npos + 1 wraps to 0. Padding blanks are
// skipped by the stream. A missing or non-numeric created or realsize makes std::stoll throw,
// which is caught and gives false. Fields parsed before a failure stay set in out.
bool parseHeader(const std::string &header, StoredFile &out)
{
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
        // A key that is not sound hex fails the whole header.
        out.key = fromHex(k);
        if (!out.key)
            return false;
    }
    return true;
}

// An open stored file: its header and where its data starts.
class FileHandle {
public:
    // Opens without following a symbolic link in the last component and accepts only a regular
    // file whose first kMaxHeader bytes hold a newline and a header parseHeader accepts. Any
    // failure leaves ok() false; an opened descriptor is still closed by the destructor. Only a
    // writable handle can use writeData, rewriteHeader and truncateData.
    FileHandle(const std::string &file, bool writable)
        : fd_(::open(file.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW))
    {
        if (fd_ < 0)
            return;
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
            return;
        char head[kMaxHeader];
        const ssize_t n = ::pread(fd_, head, sizeof head, 0);
        if (n <= 0)
            return;
        const void *nl = std::memchr(head, '\n', static_cast<size_t>(n));
        if (!nl)
            return;
        // The length includes the newline, so a newline at byte 127 gives 128, the width save pads
        // to.
        headerLength_ = static_cast<size_t>(static_cast<const char *>(nl) - head) + 1;
        if (!parseHeader(std::string(head, headerLength_ - 1), meta_))
            return;
        // Data is everything after the header: a 1152-byte file with a 128-byte header holds 1024
        // data bytes.
        dataSize_ = static_cast<std::int64_t>(st.st_size) - static_cast<std::int64_t>(headerLength_);
        mtime_ = static_cast<std::int64_t>(st.st_mtime);
        ok_ = true;
    }
    ~FileHandle()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;

    bool ok() const { return ok_; }
    StoredFile &meta() { return meta_; }
    std::int64_t dataSize() const { return dataSize_; }
    std::int64_t mtime() const { return mtime_; }

    // Reads count data bytes from data offset at into out, after front leading bytes that keep
    // whatever out held there. pread may return less than asked, so it loops; reaching the end of
    // the file early or an error gives false. Callers keep at and count within dataSize().
    bool readData(std::int64_t at, std::int64_t count, Bytes &out, size_t front = 0) const
    {
        out.resize(front + static_cast<size_t>(count));
        size_t done = 0;
        while (front + done < out.size()) {
            const ssize_t n = ::pread(fd_, out.data() + front + done, out.size() - front - done,
                                      static_cast<off_t>(headerLength_ + static_cast<size_t>(at) + done));
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Writes all of data at data offset at, looping over short pwrite results, and grows dataSize_
    // when the write reaches past the old end. A failed write returns false with dataSize_
    // unchanged, though part of the data may already be on disk.
    bool writeData(std::int64_t at, ByteView data)
    {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                                       static_cast<off_t>(headerLength_ + static_cast<size_t>(at) + done));
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        dataSize_ = std::max(dataSize_, at + static_cast<std::int64_t>(data.size()));
        return true;
    }
    // Writes the header again; false when it no longer fits its place.
    bool rewriteHeader()
    {
        // Padding to the old header length makes a fitting header exactly that long, so comparing
        // sizes tells fit from overflow before anything is written.
        const std::string line = headerLine(meta_, headerLength_);
        if (line.size() != headerLength_)
            return false;
        return ::pwrite(fd_, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
    }
    bool truncateData()
    {
        // Cuts the file back to its header bytes as they are; updating realsize in the header is
        // left to the caller.
        if (::ftruncate(fd_, static_cast<off_t>(headerLength_)) != 0)
            return false;
        dataSize_ = 0;
        return true;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    StoredFile meta_;
    // Header bytes including the newline; every data offset on disk is shifted by this.
    size_t headerLength_ = 0;
    std::int64_t dataSize_ = 0;
    // Modification time from fstat when the handle was opened.
    std::int64_t mtime_ = 0;
};

// --- Names on disk -----------------------------------------------------
// A storage name may hold any byte but "/" and NUL and be of any length; a
// folder entry on disk may not be longer than 255 bytes. Names are kept as
// they are where they fit and do not begin with the escape character; any
// other is kept in an escaped form, and the server's own entries (temporary
// files, the stored names of long entries) begin with it too, so no
// client's name can meet them.
constexpr char kEscape = '%';
// Names kept as they are, and names kept hex-encoded, up to these lengths.
constexpr size_t kPlainName = 200;
// The hex form doubles the length and adds two bytes, so 110 bytes become 222, within the 255-byte
// entry limit; the digest form and its name file are 66 bytes each.
constexpr size_t kHexName = 110;

std::string hexOf(std::string_view text) { return toHex(Bytes(text.begin(), text.end())); }

// The digest that stands for a long name on disk.
std::string digestOf(std::string_view name)
{
    // A SHA-256 digest is 32 bytes, giving 64 hex digits; if hashing fails the result is an empty
    // string.
    std::uint8_t digest[32];
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, name.data(), name.size(), digest) != 0)
        return {};
    return toHex(Bytes(digest, digest + sizeof digest));
}

// Expects a non-empty name, as resolve passes only non-empty parts. Up to 200 bytes not beginning
// with "%" stays as it is; otherwise up to 110 bytes is hex-encoded behind "%x", and anything
// longer becomes "%h" plus its digest. So a 150-byte name beginning with "%" goes to the digest
// form.
std::string diskName(std::string_view name)
{
    if (name.size() <= kPlainName && name.front() != kEscape)
        return std::string(name);
    if (name.size() <= kHexName)
        return std::string(1, kEscape) + "x" + hexOf(name);
    return std::string(1, kEscape) + "h" + digestOf(name);
}

// Beside an entry kept under a digest, a file holding the name itself.
std::string nameFileOf(const std::string &diskPath)
{
    const fs::path p(diskPath);
    const std::string leaf = p.filename().string();
    // Only a leaf beginning with "%h" has a name file: "%h" plus the digest maps to "%n" plus the
    // same digest in the same folder; every other path gives an empty string.
    if (leaf.size() < 2 || leaf[0] != kEscape || leaf[1] != 'h')
        return {};
    return (p.parent_path() / (std::string(1, kEscape) + "n" + leaf.substr(2))).string();
}

// The storage name of a folder entry; nothing for the server's own entries.
std::optional<std::string> storageName(const fs::path &entry)
{
    // Plain leaves are their own names; "%x" leaves are decoded and "%h" leaves read from their
    // name file. A bad encoding, a missing or empty name file, and any other escaped leaf, such as
    // a temporary "%t" or a name file "%n", give nothing, which hides them from listings.
    const std::string leaf = entry.filename().string();
    if (leaf.empty() || leaf[0] != kEscape)
        return leaf;
    if (leaf.size() < 2)
        return std::nullopt;
    if (leaf[1] == 'x') {
        const auto bytes = fromHex(leaf.substr(2));
        if (!bytes || bytes->empty())
            return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }
    if (leaf[1] == 'h') {
        std::ifstream in(nameFileOf(entry.string()), std::ios::binary);
        std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (name.empty())
            return std::nullopt;
        return name;
    }
    return std::nullopt;
}

// Records the name of a new entry kept under a digest.
bool keepName(const std::string &diskPath, std::string_view name)
{
    // Entries not kept under a digest have nothing to record, and this succeeds; a digest entry's
    // name file is replaced whole.
    const std::string file = nameFileOf(diskPath);
    if (file.empty())
        return true;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(name.data(), static_cast<std::streamsize>(name.size()));
    return static_cast<bool>(out.flush());
}

void forgetName(const std::string &diskPath)
{
    // A missing name file or a path not kept under a digest is passed over silently.
    const std::string file = nameFileOf(diskPath);
    std::error_code ec;
    if (!file.empty())
        fs::remove(file, ec);
}

std::string_view leafOf(std::string_view path)
{
    // Trailing slashes are dropped before the last part is taken: "/a/b/" gives "b", and a path
    // without a slash comes back as it is.
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool save(const std::string &file, const StoredFile &f)
{
    const fs::path target(file);
    // The temporary is "%t" plus the target's leaf in the same folder, so no client name can meet
    // it and the rename stays within one file system, replacing any existing target. The header is
    // padded to kHeaderWidth so later realsize changes can usually be written in place.
    const std::string temp =
        (target.parent_path() / (std::string(1, kEscape) + "t" + target.filename().string())).string();
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << headerLine(f, kHeaderWidth);
        out.write(reinterpret_cast<const char *>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
        if (!out.flush())
            return false;
    }
    std::error_code ec;
    fs::rename(temp, file, ec);
    return !ec;
}

// A header that outgrew its place: the file is written again whole.
bool saveWithHeader(const std::string &file, FileHandle &h)
{
    // meta() already carries the changed fields, so the saved copy has the new header and the full
    // data read through the still-open handle.
    StoredFile f = h.meta();
    if (!h.readData(0, h.dataSize(), f.data))
        return false;
    return save(file, f);
}

std::int64_t mtimeOf(const std::string &path)
{
    struct stat st {};
    // Zero when the path cannot be stat'ed.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
}

Failure notFound() { return {Code::fileNotFound, "No such file or directory"}; }
Failure badPath() { return {Code::badParameters, "Invalid path"}; }
Failure ioFailure() { return {Code::unknownError, "Storage failure"}; }

// Opens the stored file behind a resolved path for reading or changing its
// data: a folder is the wrong kind of object, a missing file is not found.
std::optional<Failure> openStored(const std::string &file, bool writable, std::optional<FileHandle> &h)
{
    std::error_code ec;
    if (fs::is_directory(file, ec))
        return Failure{Code::wrongFileType, "Is a directory"};
    // A file whose header cannot be read or parsed is also reported as not found; h is set even
    // then, so callers go by the returned failure.
    h.emplace(file, writable);
    if (!h->ok())
        return notFound();
    return std::nullopt;
}

}  // namespace

Storage::Storage(std::string root) : root_(std::move(root))
{
    std::error_code ec;
    // Creates the root and any missing parents; an error stays in ec and is not reported here.
    fs::create_directories(root_, ec);
}

// Splits on "/" and skips empty parts, so "//docs///a" and "/docs/a" resolve alike; ".", ".." and
// parts holding a NUL make the whole path invalid, which keeps every result under root_. Each part
// goes through diskName, so "/docs/a.txt" becomes root_ + "/docs/a.txt". An empty path or "/"
// resolves to root_ itself, which the changing methods refuse.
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
            if (part == "." || part == ".." || part.find('\0') != std::string_view::npos)
                return std::nullopt;
            out += "/";
            out += diskName(part);
        }
        // For the last part end is path.size(), so pos passes the size and the loop ends.
        pos = end + 1;
    }
    return out;
}

// Entries whose names cannot be read back, and entries whose attributes fail, such as files with a
// broken header, are left out without error.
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
        const auto name = storageName(item.path());
        if (!name)
            continue;
        Entry e;
        e.name = *name;
        // For path "/" the child is "//name", which resolve treats as "/name".
        const std::string child = std::string(path) + "/" + *name;
        if (attributes(child, e.attributes))
            continue;
        out.push_back(std::move(e));
    }
    if (ec)
        return ioFailure();
    return std::nullopt;
}

// Folders report their modification time as both created and modified. For files, created comes
// from the header, modified from the file's modification time, and size counts stored data bytes,
// not realsize. A symbolic link to a file passes is_regular_file but FileHandle will not follow
// it, so it is reported not found.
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
    if (!fs::is_regular_file(*file, ec))
        return notFound();
    FileHandle h(*file, false);
    if (!h.ok())
        return notFound();
    out.created = h.meta().created;
    out.modified = h.mtime();
    out.size = h.dataSize();
    out.key = h.meta().key;
    out.realsize = h.meta().realsize;
    return std::nullopt;
}

// Only the last folder is made, so the parent must already exist, and the root itself cannot be
// made; keepName records the leaf when it is kept under a digest.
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
    if (!fs::create_directory(*dir, ec) || !keepName(*dir, leafOf(path)))
        return ioFailure();
    return std::nullopt;
}

// data must be a whole number of kBlock bytes. An existing file is replaced only with overwrite
// set, a folder never, and the parent folder must exist. The file gets the current time as created
// and the key as given, an empty key ending up as "none" in the header.
std::optional<Failure> Storage::create(std::string_view path, ByteView data, ByteView key, bool overwrite,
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
    f.key = Bytes(key.begin(), key.end());
    f.realsize = realsize;
    f.data.assign(data.begin(), data.end());
    if (!save(*file, f) || !keepName(*file, leafOf(path)))
        return ioFailure();
    return std::nullopt;
}

// Offset defaults to 0 and size to the rest of the file; a size past the end is cut, so with 4096
// data bytes, offset 1024 and size 8192 read 3072 bytes. An offset equal to the size gives an
// empty result. The first front bytes of out are left for the caller.
std::optional<Failure> Storage::read(std::string_view path, std::optional<std::int64_t> offset,
                                     std::optional<std::int64_t> size, Bytes &out, size_t front) const
{
    const auto file = resolve(path);
    if (!file)
        return badPath();
    std::optional<FileHandle> h;
    if (auto failure = openStored(*file, false, h))
        return failure;
    const std::int64_t total = h->dataSize();
    const std::int64_t from = offset.value_or(0);
    if (from < 0 || from > total)
        return Failure{Code::fileRangeError, "Offset outside the file"};
    std::int64_t count = size.value_or(total - from);
    if (count < 0)
        return Failure{Code::fileRangeError, "Negative size"};
    if (count > total - from)
        count = total - from;
    if (!h->readData(from, count, out, front))
        return ioFailure();
    return std::nullopt;
}

// Data length and offset must both be block multiples, and the offset may not pass the current
// data size, so a write overwrites or extends but never leaves a gap; an offset equal to the size
// appends. All these checks come after the file is opened for writing.
std::optional<Failure> Storage::write(std::string_view path, ByteView data, std::optional<std::int64_t> offset,
                                      std::optional<std::int64_t> realsize)
{
    const auto file = resolve(path);
    if (!file)
        return badPath();
    std::optional<FileHandle> h;
    if (auto failure = openStored(*file, true, h))
        return failure;
    const std::int64_t at = offset.value_or(0);
    if (data.size() % kBlock || at % kBlock)
        return Failure{Code::dataSizeError, "Data is not aligned to the block size"};
    if (at < 0 || at > h->dataSize())
        return Failure{Code::fileRangeError, "Offset outside the file"};
    if (realsize && *realsize < 0)
        return Failure{Code::badParameters, "Negative size"};
    // The data is written before the header, so a failure to update realsize afterwards leaves the
    // new data in place.
    if (!h->writeData(at, data))
        return ioFailure();
    // Comparing the optionals skips the header when realsize is unchanged; an in-place rewrite is
    // tried first, and only a header that no longer fits makes the whole file be saved again.
    if (realsize && realsize != h->meta().realsize) {
        h->meta().realsize = realsize;
        if (!h->rewriteHeader() && !saveWithHeader(*file, *h))
            return ioFailure();
    }
    return std::nullopt;
}

// Drops all data but keeps the file, its created time and its key, and sets realsize to 0.
std::optional<Failure> Storage::clear(std::string_view path)
{
    const auto file = resolve(path);
    if (!file)
        return badPath();
    std::optional<FileHandle> h;
    if (auto failure = openStored(*file, true, h))
        return failure;
    if (!h->truncateData())
        return ioFailure();
    h->meta().realsize = 0;
    if (!h->rewriteHeader() && !saveWithHeader(*file, *h))
        return ioFailure();
    return std::nullopt;
}

// Appends at the current data size taken from the attributes, leaving alignment and range checks
// to write; a missing or broken file fails in attributes.
std::optional<Failure> Storage::append(std::string_view path, ByteView data, std::optional<std::int64_t> realsize)
{
    Attributes a;
    if (auto failure = attributes(path, a))
        return failure;
    if (a.isDir)
        return Failure{Code::wrongFileType, "Is a directory"};
    return write(path, data, a.size, realsize);
}

// The root cannot be removed and a non-empty folder needs recursive; the name file of a
// digest-kept entry is removed after the entry itself.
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
    forgetName(*target);
    return std::nullopt;
}

// Neither path may be the root; the target must not exist and its parent must be a folder.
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
    // Compares disk paths: moving "/a" to "/a/b" fails because the target starts with the source
    // plus "/".
    if (b->starts_with(*a + "/"))
        return Failure{Code::badParameters, "Cannot move a directory into itself"};
    fs::rename(*a, *b, ec);
    // Records the new name when the target is kept under a digest.
    if (ec || !keepName(*b, leafOf(to)))
        return ioFailure();
    // When neither name is kept under a digest both sides give an empty string and nothing is
    // removed; otherwise the old name file is dropped.
    if (nameFileOf(*a) != nameFileOf(*b))
        forgetName(*a);
    return std::nullopt;
}

}  // namespace tarvod
