// What a run prints on the standard error stream, kept as it is passed on, so
// that a report written elsewhere (lumetrim's JSON document) can quote a
// failure's diagnostic exactly as it was printed, wherever it was printed.
//
// While a capture is on, `stderr` is a stream of the capture's own that hands
// every write straight on to the stream it stands for, unbuffered and byte for
// byte, and keeps a copy. The functions that print (FFmpeg's log included)
// need not know of it. The one stream is swapped because a diagnostic is
// printed where a failure is found, deep in the run: passing a stream down to
// every such place would change every signature for one reader.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct stderr_capture {
    FILE* original = nullptr;  // the stream every write goes on to; null while off
    FILE* tee = nullptr;       // `stderr` while on
    std::string text;          // everything written while on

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

// The whole lines written after the first `since` bytes of the text, as a
// terminal shows them: what follows the last carriage return of a line (a
// progress line redrawn and erased leaves nothing), without the newline;
// empty lines left out.
std::vector<std::string> stderr_capture_lines(const stderr_capture& c, size_t since);
