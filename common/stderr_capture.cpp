#include "common/stderr_capture.h"

#include <cerrno>
#include <string_view>

namespace {

ssize_t capture_write(void* cookie, const char* data, size_t size)
{
    auto* c = static_cast<stderr_capture*>(cookie);
    c->writes.push_back(c->text.size());
    c->text.append(data, size);
    // Passed on whatever becomes of it, as the stream it stands for would
    // have been written: nobody checks the standard error stream.
    fwrite(data, 1, size, c->original);
    return static_cast<ssize_t>(size);
}

}  // namespace

stderr_capture::~stderr_capture()
{
    stderr_capture_stop(this);
}

int stderr_capture_start(stderr_capture* c)
{
    cookie_io_functions_t io{};
    io.write = capture_write;
    FILE* tee = fopencookie(c, "w", io);
    if (!tee)
        return -ENOMEM;
    // Unbuffered like the standard error stream, so that every write reaches
    // it at once and in order with anything written to its descriptor.
    setvbuf(tee, nullptr, _IONBF, 0);
    fflush(stderr);
    c->original = stderr;
    c->tee = tee;
    stderr = tee;
    return 0;
}

void stderr_capture_stop(stderr_capture* c)
{
    if (!c->tee)
        return;
    stderr = c->original;
    fclose(c->tee);
    c->tee = nullptr;
    c->original = nullptr;
}

namespace {

// The end of write w in the text.
size_t capture_write_end(const stderr_capture& c, size_t w)
{
    return w + 1 < c.writes.size() ? c.writes[w + 1] : c.text.size();
}

}  // namespace

std::string stderr_capture_last_message(const stderr_capture& c, size_t since)
{
    // The last write that ends a line: a progress line, which ends none and
    // is erased, is no message.
    size_t last = c.writes.size();
    while (last > 0 && c.writes[last - 1] >= since) {
        const size_t end = capture_write_end(c, last - 1);
        if (end > c.writes[last - 1] && c.text[end - 1] == '\n')
            break;
        --last;
    }
    if (last == 0 || c.writes[last - 1] < since)
        return {};
    // A line may be written in pieces (FFmpeg writes its prefix apart): the
    // message starts with the first piece of its line. A progress line is
    // none of them: it starts with a carriage return.
    size_t first = last - 1;
    while (first > 0 && c.writes[first - 1] >= since) {
        const std::string_view piece(c.text.data() + c.writes[first - 1],
                                     capture_write_end(c, first - 1) - c.writes[first - 1]);
        if (piece.empty() || piece.back() == '\n' || piece.find('\r') != std::string_view::npos)
            break;
        --first;
    }
    const size_t begin = c.writes[first], end = capture_write_end(c, last - 1) - 1;
    return c.text.substr(begin, end - begin);
}
