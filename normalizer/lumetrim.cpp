// The lumetrim driver: command line, one normalisation, result as exit status.
#include "normalizer/lumetrim.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <strings.h>

#include "common/command_line.h"
#include "normalizer/inplace_norm.h"
#include "normalizer/trim_options.h"

namespace {

// The normalisation, once the source is measured: the gains checked
// against the loudness, the destination written, what it holds checked.
// Returns the run's result.
int lumetrim_normalize(const inplace_norm_ctx* ctx, const payload_index& index, const trim_options& o)
{
    // Known only once the loudness is: refused like any target that is not
    // a number, before anything is written.
    if (!inplace_norm_target_reachable(ctx->measured, o.target))
        return command_line_refuse(std::string("Invalid target loudness: ") + o.target_text,
                                   trim_options_usage(o.program));
    if (!std::isnan(o.ceiling) && !inplace_norm_ceiling_audible(ctx->measured, o.target, o.ceiling))
        return command_line_refuse(std::string("Invalid true-peak ceiling: ") + o.ceiling_text,
                                   trim_options_usage(o.program));
    normalize_settings settings;
    settings.ceiling = o.ceiling;
    settings.limit = o.limit;
    settings.meter_result = o.check;
    settings.write.progress = true;
    measurement written;
    const int r = strcasecmp(o.target_text, "auto") == 0 && !o.check
        ? inplace_norm_normalize_auto(ctx, index, o.dst, settings, &written)
        : inplace_norm_normalize(ctx, index, o.dst, o.target, settings, &written);
    return r == 0 && o.check && !inplace_norm_check(written, o.spec) ? 3 : r;
}

// Measures, and normalises where asked; checks the figures where asked.
// Returns the run's result.
int lumetrim_measure_and_normalize(inplace_norm_ctx* ctx, const trim_options& o)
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
        return command_line_refuse(why, trim_options_usage(o.program));
    const int r = inplace_norm_measure_print(ctx);
    if (!o.dst)
        return o.check && !inplace_norm_check(ctx->measured, o.spec) ? 3 : r;
    return lumetrim_normalize(ctx, index, o);
}

// A source without a PCM track. A script that asked for a destination gets
// one: without a PCM track to rescale it is the source, copied as safely as
// any destination. Returns the run's result.
int lumetrim_copy_unchanged(const inplace_norm_ctx* ctx, const trim_options& o)
{
    int r = 0;
    if (o.dst && (r = inplace_norm_write(ctx->source, {}, ctx->measured, {}, {}, o.dst, nullptr)) == 0)
        fprintf(stderr, "No PCM track: %s is an unchanged copy\n", o.dst);
    // Nothing measured passes no check.
    return r == 0 && o.check && !inplace_norm_check(ctx->measured, o.spec) ? 3 : r;
}

// One run over the source. Returns its result.
int lumetrim_run(const trim_options& o)
{
    inplace_norm_ctx* ctx = nullptr;
    int r = inplace_norm_create(&ctx, o.src);
    fprintf(stderr, "inplace_norm_create(%s)=%d\n", o.src, r);
    // The groups can only be checked against the tracks the source holds.
    std::string why;
    if (r >= 0 && ctx && !o.groups.empty() && inplace_norm_set_programmes(ctx, o.groups, &why) != 0)
        r = command_line_refuse(why, trim_options_usage(o.program));
    else if (r > 0) {
        fprintf(stderr, "We have [%d] audio tracks\n", r);
        inplace_norm_meters_init(ctx);
        r = lumetrim_measure_and_normalize(ctx, o);
        inplace_norm_meters_free(ctx);
    } else if (r == 0) {
        r = lumetrim_copy_unchanged(ctx, o);
    }
    if (ctx)
        inplace_norm_destroy(&ctx);
    return r;
}

}  // namespace

int lumetrim_main(int argc, char** argv)
{
    trim_options o;
    std::string why;
    switch (trim_options_parse(argc, argv, &o, &why)) {
    case 0: break;
    case 1: fprintf(stderr, "%s", trim_options_usage(o.program).c_str()); return 1;
    default: return command_line_refuse(why, trim_options_usage(o.program));
    }
    if (o.help) {
        fprintf(stderr, "%s", trim_options_help(o.program).c_str());
        return 1;
    }
    if (o.version)
        return command_line_version(stdout, "lumetrim");
    // A full file-size limit or a closed pipe must come back as a write error
    // (and a clean-up), not end the process half-way.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    return lumetrim_run(o);
}
