/*
 * Keeps bodies on disk, one file each, in a folder bounded in bytes. Open reads the folder into an
 * index: a map from file name to size, and a list of names in order of use. Put writes a file and
 * then enters it, Get checks a file against its key before handing out the body, and Drop and Trim
 * take files away. One mutex guards the index, while Get and Put read and write the files outside
 * it. Until Open succeeds, Get finds nothing and Put and Drop change nothing.
 */
#include "remote/tile_cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qview {

namespace {

namespace fs = std::filesystem;

constexpr char kMagic[4] = {'Q', 'T', 'C', '1'};
constexpr std::size_t kDigestBytes = 32;
// Each file starts with 4 bytes of magic, the 32-byte SHA-256 of the key and the body's length in
// 8 bytes, lowest first: 44 in all, so a body of 1000 bytes makes a file of 1044.
constexpr std::size_t kHeadBytes = sizeof kMagic + kDigestBytes + 8;
const char kSuffix[] = ".tile";

bool RawDigest(const std::string& text, std::uint8_t out[kDigestBytes])
{
    unsigned int n = 0;
    return EVP_Digest(text.data(), text.size(), out, &n, EVP_sha256(), nullptr) == 1 &&
           n == kDigestBytes;
}

bool ReadAll(int fd, std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t k = read(fd, p, n);
        if (k <= 0)
            return false;
        p += k;
        n -= std::size_t(k);
    }
    return true;
}

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t k = write(fd, p, n);
        if (k <= 0)
            return false;
        p += k;
        n -= std::size_t(k);
    }
    return true;
}

} // namespace

std::string Digest(const std::string& text)
{
    std::uint8_t d[kDigestBytes];
    if (!RawDigest(text, d))
        return {};
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : d) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

bool TileCache::Open(const std::string& dir, std::uint64_t maxBytes, std::string* error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string folder = dir + "/remote-tiles";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make '" + folder + "': " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // Ours only: a link put in its place is not followed.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "'" + folder + "' is not a folder";
        return false;
    }
    std::vector<std::pair<fs::file_time_type, std::pair<std::string, std::uint64_t>>> found;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only names of 64 characters and the suffix count, 69 in all, so a ".part" file left by
        // an interrupted Put is not entered.
        if (name.size() != 64 + sizeof kSuffix - 1 ||
            name.compare(64, std::string::npos, kSuffix) != 0 || !it->is_regular_file(ec))
            continue;
        found.push_back({it->last_write_time(ec), {name, it->file_size(ec)}});
    }
    if (ec) {
        *error = "cannot read '" + folder + "': " + ec.message();
        return false;
    }
    // Newest first, so that appending them below leaves the list in order of use; Get renews a
    // file's time for this.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    folder_ = folder;
    maxBytes_ = maxBytes;
    for (const auto& f : found) {
        uses_.push_back(f.second.first);
        entries_[f.second.first] = {f.second.second, std::prev(uses_.end())};
        bytes_ += f.second.second;
    }
    Trim();
    return true;
}

std::string TileCache::Path(const std::string& name) const
{
    return folder_ + "/" + name;
}

// Takes files from the old end of the list until the sum fits: with a bound of 100 and files of 60
// and 50, the older goes. bytes_ must stay the sum of the sizes in entries_, and each name in
// uses_ must have its entry, since the lookup here relies on it.
void TileCache::Trim()
{
    while (bytes_ > maxBytes_ && !uses_.empty()) {
        const std::string name = uses_.back();
        uses_.pop_back();
        auto it = entries_.find(name);
        bytes_ -= it->second.bytes;
        entries_.erase(it);
        unlink(Path(name).c_str());
    }
}

bool TileCache::Get(const std::string& key, std::vector<std::uint8_t>* body)
{
    if (!open())
        return false;
    std::uint8_t want[kDigestBytes];
    if (!RawDigest(key, want))
        return false;
    const std::string name = Digest(key) + kSuffix;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!entries_.count(name))
            return false;
    }
    const int fd = ::open(Path(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st;
    std::uint8_t head[kHeadBytes];
    // The order matters: the size is known to cover the head before the head is read, and before
    // kHeadBytes is subtracted from it below, where a shorter file would wrap round.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              std::uint64_t(st.st_size) >= kHeadBytes && ReadAll(fd, head, kHeadBytes) &&
              std::memcmp(head, kMagic, sizeof kMagic) == 0 &&
              std::memcmp(head + sizeof kMagic, want, kDigestBytes) == 0;
    std::uint64_t length = 0;
    if (ok) {
        for (int i = 0; i < 8; ++i)
            length |= std::uint64_t(head[sizeof kMagic + kDigestBytes + i]) << (8 * i);
        // The stored length must match the file's size exactly before the body is sized by it, so
        // a damaged length cannot ask for a huge buffer.
        ok = length == std::uint64_t(st.st_size) - kHeadBytes;
    }
    if (ok) {
        body->resize(std::size_t(length));
        ok = ReadAll(fd, body->data(), body->size());
    }
    if (ok)
        futimens(fd, nullptr); // its use outlives this session
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up again, as another thread may have trimmed or dropped the entry during the read.
    // The body is still good then, and only the reordering is left out.
    auto it = entries_.find(name);
    if (!ok) {
        body->clear();
        if (it != entries_.end()) {
            bytes_ -= it->second.bytes;
            uses_.erase(it->second.use);
            entries_.erase(it);
            unlink(Path(name).c_str());
        }
        return false;
    }
    if (it != entries_.end())
        uses_.splice(uses_.begin(), uses_, it->second.use);
    ++hits_;
    return true;
}

void TileCache::Put(const std::string& key, const std::vector<std::uint8_t>& body)
{
    if (!open())
        return;
    std::uint8_t head[kHeadBytes];
    std::memcpy(head, kMagic, sizeof kMagic);
    if (!RawDigest(key, head + sizeof kMagic))
        return;
    const std::uint64_t length = body.size();
    for (int i = 0; i < 8; ++i)
        head[sizeof kMagic + kDigestBytes + i] = std::uint8_t(length >> (8 * i));
    const std::uint64_t total = kHeadBytes + length;
    // A body that alone passes the bound would make Trim empty the whole cache, itself included.
    if (total > maxBytes_)
        return;
    const std::string name = Digest(key) + kSuffix;
    static std::atomic<unsigned> counter{0};
    // The process id and the counter keep writers of the same key, in this process or another, off
    // each other's file; the rename then puts the finished file in place in one step.
    const std::string temp =
        Path(name + ".part" + std::to_string(getpid()) + "." + std::to_string(counter++));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    const bool written = WriteAll(fd, head, kHeadBytes) && WriteAll(fd, body.data(), body.size());
    if (close(fd) != 0 || !written || rename(temp.c_str(), Path(name).c_str()) != 0) {
        unlink(temp.c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The rename has already replaced an older file of this name, so its size is taken off the sum
    // without an unlink, which would delete the new file.
    auto it = entries_.find(name);
    if (it != entries_.end()) {
        bytes_ -= it->second.bytes;
        uses_.erase(it->second.use);
        entries_.erase(it);
    }
    uses_.push_front(name);
    entries_[name] = {total, uses_.begin()};
    bytes_ += total;
    Trim();
}

void TileCache::Drop(const std::string& key)
{
    if (!open())
        return;
    const std::string name = Digest(key) + kSuffix;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end())
        return;
    bytes_ -= it->second.bytes;
    uses_.erase(it->second.use);
    entries_.erase(it);
    unlink(Path(name).c_str());
}

std::uint64_t TileCache::bytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

std::uint64_t TileCache::hits() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return hits_;
}

} // namespace qview
