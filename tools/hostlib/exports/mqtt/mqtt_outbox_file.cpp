/*
 * Turns queue events into checksummed records at the end of a locked file, and turns such a file
 * back into the messages still waiting. The constructor scans the records, drops the queued ones
 * whose sequence number is gone, and passes the rest to Rewrite, so a run starts with a compact
 * file. Afterwards Queued and Gone write through Append, while sizes_ and liveBytes_ track how
 * much of size_ still matters. A failed write sets failed_, which stops Append until Emptied or
 * Rewrite succeeds.
 */
#include "mqtt_outbox_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "setup_error.h"
#include "write_fully.h"

namespace hostlib {

namespace {

constexpr char kMagic[8] = {'D', 'D', 'S', 'M', 'Q', 'T', 'T', '1'};
constexpr char kQueued = 'Q';
constexpr char kGone = 'G';
constexpr std::size_t kHead = 8;               // body length, CRC-32 of the body
constexpr uint32_t kMaxBody = 64u << 20;       // no message is this large
constexpr uint64_t kSlack = 256u << 10;        // dead bytes tolerated beyond the live ones

// Little-endian whatever the host's byte order, the form Get reads back: Put(out, 258, 4) appends
// 02 01 00 00.
void Put(std::string& out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

uint64_t Get(const unsigned char* p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

std::string Record(const std::string& body)
{
    std::string out;
    Put(out, body.size(), 4);
    Put(out, crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())), 4);
    return out + body;
}

// The body is a kind byte, 8 bytes of seq, 1 of retain, 4 of topic length, then topic and payload;
// the payload runs to the body's end and needs no length. Topic "a/b" with payload "21.5" makes 14
// + 3 + 4 = 21 bytes, 29 with the head. The constructor reads these offsets, so both must change
// together.
std::string QueuedRecord(uint64_t seq, const MqttMessage& m)
{
    std::string body(1, kQueued);
    Put(body, seq, 8);
    body += static_cast<char>(m.retain ? 1 : 0);
    Put(body, m.topic.size(), 4);
    body += m.topic;
    body += m.payload;
    return Record(body);
}

std::string GoneRecord(uint64_t seq)
{
    std::string body(1, kGone);
    Put(body, seq, 8);
    return Record(body);
}

bool WriteAll(int fd, const std::string& data) { return tools::WriteFully(fd, data.data(), data.size()); }

// "/var/lib/x" gives "/var/lib", "/x" gives "/" and a bare "x" gives ".".
std::string Folder(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

// The destructor does not run when a constructor throws, so each failure after the open closes fd_
// itself.
MqttOutboxFile::MqttOutboxFile(std::string path) : path_(std::move(path))
{
    const std::string where = "mqtt: the outbox file " + path_;
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd_ < 0) {
        throw SetupError(where + " cannot be opened: " + std::strerror(errno));
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd_);
        throw SetupError(where + " is not a regular file");
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        close(fd_);
        throw SetupError(where + (e == EWOULDBLOCK ? std::string(" is in use by another process")
                                                   : " cannot be locked: " + std::string(std::strerror(e))));
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = pread(fd_, buf, sizeof buf, static_cast<off_t>(text.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int e = errno;
            close(fd_);
            throw SetupError(where + " cannot be read: " + std::strerror(e));
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (text.empty()) {
        return;
    }
    // Checked before the first write, so a file of another kind is refused with its content
    // intact.
    if (text.size() < sizeof kMagic || std::memcmp(text.data(), kMagic, sizeof kMagic) != 0) {
        close(fd_);
        throw SetupError(where + " is not an outbox file of this collector; move it away or name another one");
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t at = sizeof kMagic;
    std::vector<Kept> queued;
    std::unordered_map<uint64_t, bool> gone;
    // Each pass takes one whole record and moves `at` behind it. The first record that fails a
    // check ends the scan, and everything from there on counts as cut, since without a good length
    // the next boundary is unknown.
    while (text.size() - at >= kHead) {
        const uint64_t length = Get(p + at, 4);
        const uint64_t crc = Get(p + at + 4, 4);
        // Kind and seq make 9 bytes, the shortest body. The length is compared with the bytes left
        // before crc32 runs over it, so a damaged length cannot lead the read past the buffer.
        if (length < 9 || length > kMaxBody || length > text.size() - at - kHead ||
            crc32(0L, p + at + kHead, static_cast<uInt>(length)) != crc) {
            break;
        }
        const unsigned char* body = p + at + kHead;
        const uint64_t seq = Get(body + 1, 8);
        if (body[0] == kQueued && length >= 14) {
            const uint64_t topicLength = Get(body + 10, 4);
            if (topicLength > length - 14) {
                break;
            }
            Kept k{seq, {}};
            k.message.retain = body[9] != 0;
            k.message.topic.assign(reinterpret_cast<const char*>(body + 14), topicLength);
            k.message.payload.assign(reinterpret_cast<const char*>(body + 14 + topicLength),
                                     length - 14 - topicLength);
            queued.push_back(std::move(k));
        } else if (body[0] == kGone) {
            gone[seq] = true;
        } else {
            break;
        }
        at += kHead + length;
    }
    cutBytes_ = text.size() - at;
    // A second pass is needed because a gone record stands behind the queued one it cancels.
    for (auto& k : queued) {
        if (gone.count(k.seq) == 0) {
            loaded_.push_back(std::move(k));
        }
    }
    // Start from a file with the waiting messages alone.
    Rewrite(loaded_);
    if (failed_) {
        close(fd_);
        throw SetupError(where + ": " + error_);
    }
}

MqttOutboxFile::~MqttOutboxFile()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::vector<MqttOutboxFile::Kept> MqttOutboxFile::TakeLoaded() { return std::move(loaded_); }

std::string MqttOutboxFile::TakeError()
{
    std::string e;
    e.swap(error_);
    return e;
}

// The error number is passed in because calls made since the failure may have changed errno.
// Further failures keep the first text until failed_ is lifted.
void MqttOutboxFile::Fail(const std::string& what, int error)
{
    if (!failed_) {
        error_ = what + ": " + std::strerror(error);
    }
    failed_ = true;
}

void MqttOutboxFile::Append(const std::string& records)
{
    if (failed_) {
        return;
    }
    // An empty file has no magic yet, so the first append, also after each Emptied, writes it
    // together with the records.
    const std::string data = size_ == 0 ? std::string(kMagic, sizeof kMagic) + records : records;
    if (!WriteAll(fd_, data)) {
        const int e = errno;
        // Nothing half-written stays behind the last whole record.
        if (ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
            size_ = ~uint64_t{0}; // unknown: the next emptying truncates it to nothing
        }
        Fail("cannot be written", e);
        return;
    }
    size_ += data.size();
}

void MqttOutboxFile::Queued(uint64_t seq, const MqttMessage& message)
{
    const std::string record = QueuedRecord(seq, message);
    Append(record);
    sizes_[seq] = record.size();
    liveBytes_ += record.size();
}

void MqttOutboxFile::Gone(uint64_t seq)
{
    const auto it = sizes_.find(seq);
    if (it == sizes_.end()) {
        return;
    }
    liveBytes_ -= it->second;
    sizes_.erase(it);
    Append(GoneRecord(seq));
}

void MqttOutboxFile::Emptied()
{
    sizes_.clear();
    liveBytes_ = 0;
    if (size_ == 0) {
        failed_ = false;
        return;
    }
    if (ftruncate(fd_, 0) != 0) {
        Fail("cannot be emptied", errno);
        return;
    }
    size_ = 0;
    failed_ = false;
}

// With 100 KiB live the file may grow to 456 KiB before this turns true.
bool MqttOutboxFile::Bloated() const { return !failed_ && size_ > 2 * liveBytes_ + kSlack; }

void MqttOutboxFile::Rewrite(const std::vector<Kept>& waiting)
{
    sizes_.clear();
    liveBytes_ = 0;
    std::string data;
    for (const auto& k : waiting) {
        const std::string record = QueuedRecord(k.seq, k.message);
        sizes_[k.seq] = record.size();
        liveBytes_ += record.size();
        data += record;
    }
    if (data.empty()) {
        // A size other than 0 gets past the shortcut in Emptied, so the truncation really happens.
        size_ = 1; // whatever it held
        failed_ = false;
        Emptied();
        return;
    }
    data.insert(0, kMagic, sizeof kMagic);
    // A new file, complete on the disk before it takes the old one's name.
    const std::string fresh = path_ + ".new";
    // O_APPEND matters because this descriptor becomes fd_ and takes the later appends.
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) {
        Fail("cannot be rewritten (" + fresh + ")", errno);
        return;
    }
    // The order counts: the lock is held before the file gets the real name, and the data is
    // synced before the rename. A failure at any step leaves the old file and fd_ in use.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !WriteAll(fd, data) || fdatasync(fd) != 0 ||
        rename(fresh.c_str(), path_.c_str()) != 0) {
        const int e = errno;
        close(fd);
        unlink(fresh.c_str());
        Fail("cannot be rewritten", e);
        return;
    }
    // Syncing the folder makes the rename itself survive a power cut.
    const int dir = open(Folder(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    close(fd_);
    fd_ = fd;
    size_ = data.size();
    failed_ = false;
}

} // namespace hostlib
