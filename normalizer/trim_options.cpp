#include "normalizer/trim_options.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/command_line.h"

namespace {

// The target in LUFS: "auto" in any case, or a whole finite decimal number.
// Anything else (a typo such as --23, a word, nan, a hexadecimal number) is
// refused rather than read as 0 LUFS.
bool trim_parse_target(const char* text, double* target)
{
    if (strcasecmp(text, "auto") == 0) {
        *target = -23.0;
        return true;
    }
    const char first = text[0];
    if (!(std::isdigit(static_cast<unsigned char>(first)) || first == '+' || first == '-' || first == '.'))
        return false;
    if (std::strpbrk(text, "xXpP") != nullptr)
        return false;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value))
        return false;
    *target = value;
    return true;
}

// A ceiling in dBTP: a whole finite decimal number like a target, at most 0
// (above full scale a ceiling could not keep samples from clipping).
bool trim_parse_ceiling(const char* text, double* ceiling)
{
    double value = 0;
    if (strcasecmp(text, "auto") == 0 || !trim_parse_target(text, &value) || value > 0)
        return false;
    *ceiling = value + 0.0;  // -0 is 0
    return true;
}

bool trim_is_option(const char* arg)
{
    return command_line_is_option(arg,
                                  {"-p", "-c", "-L", "--check", "-j", "--any-container", "-h", "--help", "--version"});
}

// The options before the files, each at most once, an option's value never
// another option. Stores where the files start in *first. Returns "" or why
// the command line is refused.
std::string trim_read_options(int argc, char** argv, trim_options* o, const char** groups, int* first)
{
    for (*first = 1; *first < argc; ++*first) {
        const std::string arg = argv[*first];
        const char** value = arg == "-p" ? groups
            : arg == "-c"                ? &o->ceiling_text
            : arg == "--check"           ? &o->check_text
                                         : nullptr;
        if (value && *first + 1 < argc && !trim_is_option(argv[*first + 1])) {
            if (*value)
                return "Option " + arg + " given twice";
            *value = argv[++*first];
        } else if (value) {
            return "Option " + arg + " needs a value";
        } else if (arg == "-L" || arg == "-j" || arg == "--any-container") {
            bool* flag = arg == "-L" ? &o->limit : arg == "-j" ? &o->json : &o->any_container;
            if (*flag)
                return "Option " + arg + " given twice";
            *flag = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // Before the source only options stand (a file named so is
            // reached as ./-x).
            return "Unknown option " + arg;
        } else {
            break;
        }
    }
    // A destination named like an option is reached as ./-L.
    for (int i = *first + 1; i < argc; ++i)
        if (trim_is_option(argv[i]))
            return std::string("Option ") + argv[i] + " after the files";
    return {};
}

// Checks the options' values (before the files are counted: "--check SRC"
// names the value it took for a check target). Returns "" or why not.
std::string trim_read_values(const char* groups, trim_options* o)
{
    if (std::string why; groups && !programme_groups_read(groups, &o->groups, &why))
        return why;
    if (o->ceiling_text && !trim_parse_ceiling(o->ceiling_text, &o->ceiling))
        return std::string("Invalid true-peak ceiling: ") + o->ceiling_text;
    if (o->check_text && !delivery_spec_parse(o->check_text, &o->spec))
        return std::string("Invalid check specification: ") + o->check_text;
    o->check = o->check_text != nullptr;
    return {};
}

}  // namespace

std::string trim_options_usage(const char* program)
{
    return std::string("Please specify arguments.\nUsage:\n\t") + program + " <src file> [<auto|<value>> <dst file>]\n";
}

std::string trim_options_help(const char* program)
{
    return std::string("Usage:\n\t") + program +
        " [OPTIONS] <src file> [<auto|<value>> <dst file>]\n"
        "Options:\n"
        "\t-p GROUPS     measure groups of tracks as programmes, by stream index (1-2,3-8)\n"
        "\t-c CEILING    keep each gained true peak at or below CEILING dBTP (at most 0)\n"
        "\t-L            with -c and a target: limit the peaks instead of lowering the gain\n"
        "\t--check SPEC  check against r128, a85 or I:TOL:TP (-16:1:-1); exit status 3 on failure\n"
        "\t-j            also print the run as one JSON document on the standard output\n"
        "\t--any-container  admit QuickTime, WAV (BWF, RF64), W64 and AIFF sources beside MXF\n"
        "\t-h, --help    show this text\n"
        "\t--version     show the program's name and version\n";
}

// The command line read as trim_options_parse says, but for -j on a refused
// one.
static int trim_options_read(int argc, char** argv, trim_options* o, std::string* why)
{
    o->program = argc > 0 ? argv[0] : "lumetrim";
    for (int i = 1; i < argc; ++i) {
        // A file named like these is still reached as ./-h.
        o->help = o->help || std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0;
        o->version = o->version || std::strcmp(argv[i], "--version") == 0;
        if (o->help || o->version)
            return 0;
    }
    const char* groups = nullptr;
    int first = 1;
    if ((*why = trim_read_options(argc, argv, o, &groups, &first)).empty())
        *why = trim_read_values(groups, o);
    if (!why->empty())
        return 2;
    const int files = argc - first;
    if (files != 1 && files != 3)
        return 1;
    o->src = argv[first];
    if (files == 3) {
        o->target_text = argv[first + 1];
        o->dst = argv[first + 2];
        // Above 0 LUFS every programme would clip throughout: a forgotten
        // minus sign (23 for -23) would raise it by some 46 dB.
        o->target_read = trim_parse_target(o->target_text, &o->target);
        if (!o->target_read || o->target > 0) {
            *why = std::string("Invalid target loudness: ") + o->target_text;
            return 2;
        }
    }
    if (o->limit && (!o->ceiling_text || !o->dst)) {
        *why = "Option -L needs a ceiling (-c CEILING), a target and a destination";
        return 2;
    }
    // auto with a check: the check target's own loudness, which must be a
    // target too (a check of 23:1:-1, the minus forgotten, would clip the
    // programme throughout).
    if (o->check && o->target_text && strcasecmp(o->target_text, "auto") == 0) {
        o->target = o->spec.loudness;
        if (o->target > 0) {
            *why = std::string("Invalid target loudness: auto (") + o->check_text + ")";
            return 2;
        }
    }
    return 0;
}

int trim_options_parse(int argc, char** argv, trim_options* o, std::string* why)
{
    const int status = trim_options_read(argc, argv, o, why);
    // A refusal is said in the document too wherever -j stands.
    if (status != 0)
        for (int i = 1; i < argc; ++i)
            o->json = o->json || std::strcmp(argv[i], "-j") == 0;
    return status;
}
