#include "normalizer/source_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/uio.h>

#include "common/file_io.h"

namespace {

// The demuxer's buffer: a KLV key and its length, with a few bytes of what
// follows. Each element it steps over (a fill item, a video element) costs a
// read of this size; a payload is read straight into its packet.
constexpr int buffer_bytes = 32;
// How many bytes of its small reads are kept.
constexpr size_t seen_bytes = 4096;
// Read with a payload, in the same call, and kept for the reads that follow:
// the fill item after a sound element (FFmpeg pads elements to 512 bytes) and
// the next element's key and length. The demuxer's next small reads are then
// served without a call of their own, and of a video element that follows,
// only these few bytes are read.
constexpr int64_t ahead_bytes = 512 + 64;
// The most read ahead of a run of small reads.
constexpr int64_t run_ahead_max = 65536;

// Reads len bytes at pos into buf and, in the same call, up to `more` bytes
// after them into io->ahead. Returns the bytes read into buf or -errno.
int64_t read_with_ahead(source_io* io, uint8_t* buf, int64_t len, int64_t pos, int64_t more)
{
    io->ahead.resize(static_cast<size_t>(more));
    iovec parts[2] = {{buf, static_cast<size_t>(len)}, {io->ahead.data(), static_cast<size_t>(more)}};
    ssize_t r;
    do
        r = preadv(io->fd, parts, more > 0 ? 2 : 1, pos);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        io->ahead.clear();
        return -errno;
    }
    if (r < len) {
        // Cut short (a signal, or a file that shrank): the rest as any read.
        io->ahead.clear();
        const int64_t rest = file_read_at(io->fd, buf + r, len - r, pos + r);
        return rest < 0 ? rest : r + rest;
    }
    io->ahead.resize(static_cast<size_t>(r - len));
    io->ahead_start = pos + len;
    return len;
}

// FFmpeg's read function for the I/O context: the next `size` bytes.
int source_io_read(void* opaque, uint8_t* buf, int size)
{
    auto* io = static_cast<source_io*>(opaque);
    if (io->pos >= io->size)
        return AVERROR_EOF;
    const int64_t want = std::min<int64_t>(size, io->size - io->pos);
    int64_t got;
    if (io->pos >= io->ahead_start && io->pos + want <= io->ahead_start + static_cast<int64_t>(io->ahead.size())) {
        std::memcpy(buf, io->ahead.data() + (io->pos - io->ahead_start), static_cast<size_t>(want));
        got = want;
    } else if (size > buffer_bytes) {
        got = read_with_ahead(io, buf, want, io->pos, std::min(ahead_bytes, io->size - io->pos - want));
    } else if (io->pos == io->last_end && io->run >= 2) {
        // Small reads one after the other (the header's metadata, an index
        // table, read a few bytes at a time): read ahead more and more.
        const int64_t more = std::min<int64_t>(run_ahead_max, int64_t{1024} << std::min(io->run, 6));
        got = read_with_ahead(io, buf, want, io->pos, std::min(more, io->size - io->pos - want));
    } else {
        got = file_read_at(io->fd, buf, want, io->pos);
    }
    if (size > buffer_bytes) {
        io->read_into = buf;
        io->read_pos = io->pos;
        io->read_len = std::max<int64_t>(got, 0);
    }
    io->run = io->pos == io->last_end && size <= buffer_bytes ? io->run + 1 : 0;
    io->last_end = io->pos + std::max<int64_t>(got, 0);
    if (got < 0)
        return static_cast<int>(got);  // -errno is FFmpeg's AVERROR(errno)
    if (got == 0)
        return AVERROR_EOF;
    if (size <= buffer_bytes) {
        if (io->pos != io->seen_start + static_cast<int64_t>(io->seen.size())) {
            io->seen.clear();
            io->seen_start = io->pos;
        }
        io->seen.insert(io->seen.end(), buf, buf + got);
        if (io->seen.size() > seen_bytes) {
            const size_t drop = io->seen.size() - seen_bytes;
            io->seen.erase(io->seen.begin(), io->seen.begin() + static_cast<ptrdiff_t>(drop));
            io->seen_start += static_cast<int64_t>(drop);
        }
    }
    io->pos += got;
    return static_cast<int>(got);
}

// FFmpeg's seek function: a position, or the file's size.
int64_t source_io_seek(void* opaque, int64_t offset, int whence)
{
    auto* io = static_cast<source_io*>(opaque);
    int64_t pos;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return io->size;
    case SEEK_SET: pos = offset; break;
    case SEEK_CUR: pos = io->pos + offset; break;
    case SEEK_END: pos = io->size + offset; break;
    default: return AVERROR(EINVAL);
    }
    if (pos < 0)
        return AVERROR(EINVAL);
    io->pos = pos;
    return pos;
}

}  // namespace

void source_io_closer::operator()(source_io* io) const
{
    if (io->avio) {
        av_freep(&io->avio->buffer);
        avio_context_free(&io->avio);
    }
    delete io;
}

source_io_ptr source_io_open(int fd, int64_t size)
{
    source_io_ptr io(new source_io);
    io->fd = fd;
    io->size = size;
    auto* buffer = static_cast<uint8_t*>(av_malloc(buffer_bytes));
    if (!buffer)
        return nullptr;
    io->avio = avio_alloc_context(buffer, buffer_bytes, 0, io.get(), source_io_read, nullptr, source_io_seek);
    if (!io->avio) {
        av_free(buffer);
        return nullptr;
    }
    return io;
}

int64_t source_io_seen(const source_io& io, int64_t pos, int64_t len, uint8_t* out)
{
    for (const auto& [bytes, start] : {std::pair{&io.seen, io.seen_start}, std::pair{&io.ahead, io.ahead_start}}) {
        const int64_t end = start + static_cast<int64_t>(bytes->size());
        if (pos < start || pos >= end)
            continue;
        const int64_t n = std::min(len, end - pos);
        std::memcpy(out, bytes->data() + (pos - start), static_cast<size_t>(n));
        return n;
    }
    return 0;
}

bool source_io_delivered(const source_io& io, const uint8_t* data, int64_t pos, int64_t size)
{
    // Compared as numbers: the memory read into may have been freed since.
    const auto end_in_memory = reinterpret_cast<uintptr_t>(io.read_into) + static_cast<uintptr_t>(io.read_len);
    if (!io.read_into || io.read_len <= 0 || io.read_pos + io.read_len != pos + size ||
        end_in_memory != reinterpret_cast<uintptr_t>(data) + static_cast<uintptr_t>(size))
        return false;
    const int64_t head = io.read_pos - pos;
    if (head < 0 || head > buffer_bytes)
        return false;
    uint8_t before[buffer_bytes];
    return source_io_seen(io, pos, head, before) == head && std::memcmp(before, data, static_cast<size_t>(head)) == 0;
}
