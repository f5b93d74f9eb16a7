#include "meter_tool/scope_options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "common/command_line.h"

std::string scope_options_usage()
{
    return "Usage:\n\tlumescope [-t|-j] <input file>\n\n";
}

namespace {

bool scope_options_is_option(const char* arg)
{
    return command_line_is_option(arg, {"-p", "--plot", "--series", "--check", "-t", "-j"});
}

// Why the option parsing stopped at argv[i], before the input: an option
// given twice, one without its value, one unknown, one after the input it
// came to; empty for anything else.
std::string scope_options_fault(const scope_options& opts, int argc, char** argv, int i, bool mode_given)
{
    const std::string a = argv[i];
    if ((a == "-t" || a == "-j") && mode_given)
        return "Options -t and -j are given together or twice";
    if ((a == "-p" && opts.groups_text) || (a == "--plot" && opts.plot_path) || (a == "--series" && opts.series) ||
        (a == "--check" && opts.check_text))
        return "Option " + a + " given twice";
    if (a == "-p" || a == "--plot" || a == "--check")
        return "Option " + a + " needs a value before the input";
    if (a.size() > 1 && a[0] == '-')
        return "Unknown option " + a;
    for (int j = i + 1; j < argc; ++j)
        if (scope_options_is_option(argv[j]))
            return std::string("Option ") + argv[j] + " after the input";
    return {};
}

// An option's value: the next argument, unless it is the input or an option.
bool scope_options_value_at(int argc, char** argv, int i)
{
    return i + 1 < argc - 1 && !scope_options_is_option(argv[i + 1]);
}

}  // namespace

namespace {

// Reads the options before the input (at most one of -t and -j, each other
// option at most once) and the input. Returns "" or why the command line is
// refused; no input and no reason: the usage alone.
std::string scope_read_options(int argc, char** argv, scope_options* opts)
{
    bool mode_given = false;
    int i = 1;
    for (; i < argc - 1; ++i) {
        const char* a = argv[i];
        if ((std::strcmp(a, "-t") == 0 || std::strcmp(a, "-j") == 0) && !mode_given) {
            opts->mode = a[1] == 'j' ? report_mode::json : report_mode::text;
            mode_given = true;
        } else if (std::strcmp(a, "-p") == 0 && !opts->groups_text && scope_options_value_at(argc, argv, i)) {
            opts->groups_text = argv[++i];
        } else if (std::strcmp(a, "--plot") == 0 && !opts->plot_path && scope_options_value_at(argc, argv, i)) {
            opts->plot_path = argv[++i];
        } else if (std::strcmp(a, "--series") == 0 && !opts->series) {
            opts->series = true;
        } else if (std::strcmp(a, "--check") == 0 && !opts->check_text && scope_options_value_at(argc, argv, i)) {
            opts->check_text = argv[++i];
        } else {
            break;
        }
    }
    // Without the later options only the one option the meter always took is
    // accepted.
    const bool later = opts->groups_text || opts->plot_path || opts->series || opts->check_text;
    if (i == argc - 1 && (later || argc == 3))
        opts->path = argv[argc - 1];
    else if (i < argc - 1 && std::strcmp(argv[i], "-h") != 0 && std::strcmp(argv[i], "--help") != 0)
        // A mistake is named before the usage: an unknown option, an option
        // after the input, one given twice or without its value.
        return scope_options_fault(*opts, argc, argv, i, mode_given);
    return {};
}

// What the options ask for, checked once the input is known. Returns "" or
// why not.
std::string scope_check_options(scope_options* opts)
{
    if (opts->series && opts->mode != report_mode::json)
        return "--series needs the JSON report (-j)";
    // A slip in a script's arguments must not turn the media into a picture.
    struct stat plot_st, input_st;
    if (opts->plot_path && stat(opts->plot_path, &plot_st) == 0 && stat(opts->path, &input_st) == 0 &&
        S_ISREG(plot_st.st_mode) && plot_st.st_dev == input_st.st_dev && plot_st.st_ino == input_st.st_ino)
        return std::string("The picture would replace the input: ") + opts->plot_path;
    if (opts->check_text && !delivery_spec_parse(opts->check_text, &opts->spec))
        return std::string("Invalid check specification: ") + opts->check_text;
    opts->check = opts->check_text != nullptr;
    if (std::string why; opts->groups_text && !programme_groups_read(opts->groups_text, &opts->groups, &why))
        return why;
    return {};
}

}  // namespace

int scope_options_parse(int argc, char** argv, scope_options* opts, std::string* why)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        opts->version = true;
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "-h") != 0 && std::strcmp(argv[1], "--help") != 0)
        opts->path = argv[1];
    else if (argc >= 3 && !(*why = scope_read_options(argc, argv, opts)).empty())
        return 2;
    if (!opts->path)
        return 1;
    *why = scope_check_options(opts);
    return why->empty() ? 0 : 2;
}

std::string scope_options_url(const scope_options& opts)
{
    // FFmpeg's own tools read "-" as the standard input; its file protocol
    // would look for a file of that name.
    return std::strcmp(opts.path, "-") == 0 ? "pipe:0" : opts.path;
}
