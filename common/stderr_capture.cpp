#include "common/stderr_capture.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace {

ssize_t capture_write(void* cookie, const char* data, size_t size)
{
    auto* c = static_cast<stderr_capture*>(cookie);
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

std::vector<std::string> stderr_capture_lines(const stderr_capture& c, size_t since)
{
    std::vector<std::string> lines;
    std::string_view rest = std::string_view(c.text).substr(std::min(since, c.text.size()));
    for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
        std::string_view line = rest.substr(0, end);
        if (const size_t cr = line.rfind('\r'); cr != std::string_view::npos)
            line.remove_prefix(cr + 1);
        // The erasure that follows a carriage return ends nothing visible.
        if (line.starts_with("\033[K"))
            line.remove_prefix(3);
        if (!line.empty())
            lines.emplace_back(line);
    }
    return lines;
}
