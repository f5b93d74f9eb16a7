// The lumetrim driver: command line, one normalisation, result as exit status.
#include "normalizer/lumetrim.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/command_line.h"
#include "common/stderr_capture.h"
#include "normalizer/inplace_norm.h"
#include "normalizer/trim_json.h"
#include "normalizer/trim_options.h"

namespace {

// Refuses what the command line asks, noting the diagnostic for the
// document. Returns 1.
int lumetrim_refuse(const std::string& why, const trim_options& o, trim_run* run)
{
    run->refusal = why;
    return command_line_refuse(why, trim_options_usage(o.program));
}

// The normalisation, once the source is measured: the gains checked
// against the loudness, the destination written, what it holds checked.
// Returns the run's result.
int lumetrim_normalize(const inplace_norm_ctx* ctx, const payload_index& index, const trim_options& o, trim_run* run)
{
    // Known only once the loudness is: refused like any target that is not
    // a number, before anything is written.
    if (!inplace_norm_target_reachable(ctx->measured, o.target))
        return lumetrim_refuse(std::string("Invalid target loudness: ") + o.target_text, o, run);
    if (!std::isnan(o.ceiling) && !inplace_norm_ceiling_audible(ctx->measured, o.target, o.ceiling))
        return lumetrim_refuse(std::string("Invalid true-peak ceiling: ") + o.ceiling_text, o, run);
    normalize_settings settings;
    settings.ceiling = o.ceiling;
    settings.limit = o.limit;
    // A Broadcast WAV file's loudness fields are set to what the destination
    // holds, which is measured for them.
    settings.meter_result = o.check || ctx->bext_loudness_at >= 0;
    settings.bext_loudness_at = ctx->bext_loudness_at;
    settings.write.progress = true;
    run->normalized = true;
    normalize_outcome* outcome = &run->outcome;
    const int r = strcasecmp(o.target_text, "auto") == 0 && !o.check
        ? inplace_norm_normalize_auto(ctx, index, o.dst, settings, outcome)
        : inplace_norm_normalize(ctx, index, o.dst, o.target, settings, outcome);
    if (r != 0 || !o.check)
        return r;
    run->checked = &outcome->result;
    return inplace_norm_check(outcome->result, o.spec) ? 0 : 3;
}

// Measures, and normalises where asked; checks the figures where asked.
// Returns the run's result.
int lumetrim_measure_and_normalize(inplace_norm_ctx* ctx, const trim_options& o, trim_run* run)
{
    fprintf(stderr, "Reading file\n");
    payload_index index;
    // Fingerprints serve what is read back: the destination, and programmes
    // whose tracks lie too far apart to be lined up as they are read.
    const bool fingerprints = o.dst || !ctx->measured.programmes.empty();
    if (const int r = inplace_norm_read(ctx, true, fingerprints, &index); r != 0)
        return r;
    // Which tracks carry encoded data is known once they have been read.
    if (const std::string why = measurement_data_in_programmes(ctx->measured); !why.empty())
        return lumetrim_refuse(why, o, run);
    const int r = inplace_norm_measure_print(ctx);
    measurement_print_non_finite(ctx->measured);
    run->reported = true;
    if (o.dst)
        return lumetrim_normalize(ctx, index, o, run);
    if (!o.check)
        return r;
    run->checked = &ctx->measured;
    return inplace_norm_check(ctx->measured, o.spec) ? r : 3;
}

// A source without a PCM track. A script that asked for a destination gets
// one: without a PCM track to rescale it is the source, copied as safely as
// any destination. Returns the run's result.
int lumetrim_copy_unchanged(const inplace_norm_ctx* ctx, const trim_options& o, trim_run* run)
{
    int r = 0;
    if (o.dst && (r = inplace_norm_write(ctx->source, {}, ctx->measured, {}, {}, o.dst, nullptr)) == 0)
        fprintf(stderr, "No PCM track: %s is an unchanged copy\n", o.dst);
    if (r != 0 || !o.check)
        return r;
    // Nothing measured passes no check.
    run->checked = &ctx->measured;
    return inplace_norm_check(ctx->measured, o.spec) ? 0 : 3;
}

// One run over the source. Returns its result.
int lumetrim_run(const trim_options& o, trim_run* run)
{
    inplace_norm_ctx* ctx = nullptr;
    int r = inplace_norm_create(&ctx, o.src, o.any_container);
    fprintf(stderr, "inplace_norm_create(%s)=%d\n", o.src, r);
    bool metered = false;
    // The groups can only be checked against the tracks the source holds.
    std::string why;
    if (r >= 0 && ctx && !o.groups.empty() && inplace_norm_set_programmes(ctx, o.groups, &why) != 0)
        r = lumetrim_refuse(why, o, run);
    else if (r > 0) {
        fprintf(stderr, "We have [%d] audio tracks\n", r);
        inplace_norm_meters_init(ctx);
        metered = true;
        r = lumetrim_measure_and_normalize(ctx, o, run);
    } else if (r == 0) {
        r = lumetrim_copy_unchanged(ctx, o, run);
    }
    // The figures are read from the meters.
    if (o.json && ctx)
        trim_json_add_run(&run->document, o, *ctx, *run);
    if (metered)
        inplace_norm_meters_free(ctx);
    if (ctx)
        inplace_norm_destroy(&ctx);
    return r;
}

// The one line that says why a run failed: a refusal's diagnostic, the first
// check that failed, or else the last line printed that is not FFmpeg's own
// log or a payload's bytes (those start with a bracket) nor the create line,
// which follows the diagnostic of a source that cannot be opened. Empty on
// success.
std::string lumetrim_diagnostic(int result, const trim_run& run, const stderr_capture& capture)
{
    if ((result & 0xff) == 0)
        return {};
    if (!run.refusal.empty())
        return run.refusal;
    const std::vector<std::string> lines = stderr_capture_lines(capture, 0);
    if (result == 3)
        for (const std::string& line : lines)
            if (line.starts_with("check ") && line.find(": fail") != std::string::npos)
                return line;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!it->starts_with("[") && !it->starts_with("inplace_norm_create("))
            return *it;
    return {};
}

// Writes the document as one line (indented on a terminal) and flushes it.
// Returns the run's result, or minus the errno of a write that failed, said.
int lumetrim_write_document(const json_value& doc, int result)
{
    const std::string text = json_write(doc, isatty(STDOUT_FILENO)) + "\n";
    errno = 0;
    if (fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0)
        return result;
    const int err = errno != 0 ? errno : EIO;
    fprintf(stderr, "Failed to write the JSON document: %s\n", strerror(err));
    return -err;
}

// Whether the destination is the standard output itself (/dev/stdout, or the
// file it is redirected to): the document and the file would mix there, or
// the document go to a file the destination replaces.
bool lumetrim_dst_is_stdout(const char* dst)
{
    struct stat d, out;
    return dst && stat(dst, &d) == 0 && fstat(STDOUT_FILENO, &out) == 0 && d.st_dev == out.st_dev &&
        d.st_ino == out.st_ino;
}

}  // namespace

int lumetrim_main(int argc, char** argv)
{
    trim_options o;
    std::string why;
    const int parsed = trim_options_parse(argc, argv, &o, &why);
    if (parsed == 0 && o.help) {
        fprintf(stderr, "%s", trim_options_help(o.program).c_str());
        return 1;
    }
    if (parsed == 0 && o.version)
        return command_line_version(stdout, "lumetrim");
    // A full file-size limit or a closed pipe must come back as a write error
    // (and a clean-up), not end the process half-way.
    if (parsed == 0 || o.json) {
        signal(SIGXFSZ, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
    }
    // With -j the text goes on as ever, and the document quotes its diagnostic.
    stderr_capture capture;
    trim_run run;
    if (o.json) {
        stderr_capture_start(&capture);
        run.document = trim_json_head(o, argc, argv);
    }
    int r = 1;
    switch (parsed) {
    case 0:
        r = o.json && lumetrim_dst_is_stdout(o.dst)
            ? lumetrim_refuse("Option -j needs the standard output for its document, not the destination", o, &run)
            : lumetrim_run(o, &run);
        break;
    case 1:
        fprintf(stderr, "%s", trim_options_usage(o.program).c_str());
        run.refusal = "Please specify arguments.";
        break;
    default: r = lumetrim_refuse(why, o, &run); break;
    }
    if (!o.json)
        return r;
    stderr_capture_stop(&capture);
    trim_json_close(&run.document, r, lumetrim_diagnostic(r, run, capture));
    return lumetrim_write_document(run.document, r);
}
