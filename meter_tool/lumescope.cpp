#include "meter_tool/lumescope.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/dst_file.h"
#include "common/file_io.h"
#include "meter_tool/scope_bursts.h"
#include "meter_tool/scope_decode.h"
#include "meter_tool/scope_options.h"
#include "meter_tool/scope_report.h"
#include "metering/measurement.h"

namespace {

// Writes the picture whole through a temporary file, or not at all. Returns 0
// or -errno.
int lumescope_write_file(const char* path, const std::string& text)
{
    dst_file dst;
    if (const int err = dst_open(path, true, &dst); err != 0)
        return err;
    if (const int err = file_write_all(dst.fd, reinterpret_cast<const uint8_t*>(text.data()), text.size()); err != 0) {
        dst_discard(&dst);
        return err;
    }
    return dst_commit(&dst);
}

// Meters the programmes whose tracks lie too far apart in the input to be
// lined up in one pass. Returns false with the diagnostic printed when the
// input cannot be opened again.
bool lumescope_read_back(const scope_input& in, measurement* m)
{
    for (size_t p = 0; p < m->programmes.size(); ++p)
        if (m->programmes[p].read_back && !scope_input_read_back(in, m, p)) {
            fprintf(stderr, "Failed to read %s again for programme %s\n", in.path, m->programmes[p].name.c_str());
            return false;
        }
    return true;
}

// Opens the input and meters its tracks, and the programmes asked for.
// Returns 0 with the measurement complete, or the exit status of a failure,
// said.
int lumescope_measure(const scope_options& opts, const lumescope_settings& settings, scope_input* in, measurement* m)
{
    if (scope_input_open(in, opts.path, scope_options_url(opts)) != 0)
        return 1;
    measurement_init(m, in->input->nb_streams);
    m->threads = settings.threads;
    m->programme_queue_bytes = settings.programme_queue_bytes;
    scope_input_select(in, m);
    if (m->tracks.empty()) {
        fprintf(stderr, "No audiotracks found\n");
        return 1;
    }
    if (std::string why; measurement_set_programmes(m, opts.groups, "audio", &why) != 0)
        return command_line_refuse(why, scope_options_usage());
    // Readings every 100 ms cost 12 bytes each per track and programme: kept
    // only when they are shown.
    if (opts.series || opts.plot_path)
        measurement_keep_series(m);
    if (scope_input_decode(in, m) != 0)
        return 1;
    // Which tracks carry encoded data is known once they have been read.
    measurement_note_bursts(m);
    if (const std::string why = measurement_data_in_programmes(*m); !why.empty())
        return command_line_refuse(why, scope_options_usage());
    if (!lumescope_read_back(*in, m))
        return 1;
    measurement_finish(m);
    scope_decode_bursts(*in, m);
    if (measurement_units(*m).empty()) {
        fprintf(stderr, "No audiotracks found\n");
        return 1;
    }
    return 0;
}

// Writes the report, and the picture where asked. Returns the exit status.
int lumescope_report(const scope_options& opts, const measurement& m, FILE* out)
{
    measurement_print_non_finite(m);
    const delivery_spec* check = opts.check ? &opts.spec : nullptr;
    if (const int err = scope_write_report(out, opts.path, m, opts.mode, opts.series, check); err != 0) {
        fprintf(stderr, "Failed to write the report: %s\n", strerror(err));
        return 1;
    }
    if (opts.plot_path) {
        if (const int err = lumescope_write_file(opts.plot_path, scope_plot(opts.path, m)); err != 0) {
            fprintf(stderr, "Failed to write %s: %s\n", opts.plot_path, strerror(-err));
            return 1;
        }
    }
    if (!check)
        return 0;
    // The report is complete either way; a failed check tells in the status.
    for (const unit_verdict& v : delivery_check_units(*check, m))
        if (!v.reasons.empty())
            return 3;
    return 0;
}

}  // namespace

int lumescope_main(int argc, char** argv, FILE* out, const lumescope_settings& settings)
{
    scope_options opts;
    std::string why;
    switch (scope_options_parse(argc, argv, &opts, &why)) {
    case 0: break;
    case 1: fprintf(stderr, "%s", scope_options_usage().c_str()); return 1;
    default: return command_line_refuse(why, scope_options_usage());
    }
    if (opts.version)
        return command_line_version(out, "lumescope");
    avformat_network_init();
    scope_input in;
    measurement m;
    if (const int status = lumescope_measure(opts, settings, &in, &m); status != 0)
        return status;
    return lumescope_report(opts, m, out);
}
