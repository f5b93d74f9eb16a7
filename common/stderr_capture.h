// What a run prints on the standard error stream, kept as it is passed on, so
// that a report written elsewhere (lumetrim's JSON document) can quote a
// failure's diagnostic exactly as it was printed, wherever it was printed.
//
// While a capture is on, `stderr` is a stream of the capture's own that hands
// every write straight on to the stream it stands for, unbuffered and byte for
// byte, and keeps a copy. The functions that print need not know of it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct stderr_capture {
    FILE* original = nullptr;  // the stream every write goes on to; null while off
    FILE* tee = nullptr;       // `stderr` while on
    std::string text;          // everything written while on
    std::vector<size_t> writes;  // where each write began in text

    stderr_capture() = default;
    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;
    ~stderr_capture();
};

// Starts capturing what is written to `stderr`. Returns 0, or -12 (ENOMEM)
// with nothing captured.
int stderr_capture_start(stderr_capture* c);

// Puts the original stream back as `stderr`; the text stays. Also done by
// the destructor.
void stderr_capture_stop(stderr_capture* c);

// The last message written after `since` bytes of the text: the lines of the
// last write made since (one printf call, which may print several lines), from
// the start of the line it continues, without the final newline. Empty when
// nothing was written since.
std::string stderr_capture_last_message(const stderr_capture& c, size_t since);
