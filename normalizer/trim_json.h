// lumetrim's JSON document (-j): one per run, on the standard output, telling
// what the text on the standard error stream tells, with every figure at full
// precision, and the exit status with the diagnostic of a failure.
#pragma once

#include <string>

#include "common/json_text.h"
#include "normalizer/inplace_norm.h"
#include "normalizer/trim_options.h"

// What a run did beyond its context, as the driver learns it.
struct trim_run {
    std::string refusal;      // the one-line diagnostic of a refused command line, target or group
    bool reported = false;    // the scan completed and the report was printed
    bool normalized = false;  // outcome holds what the normalisation decided
    normalize_outcome outcome;
    const measurement* checked = nullptr;  // what the check judged: the scan's, or the destination's
    json_value document;                   // built as the run goes
};

// The document's head: the command line as given, the source, the
// destination and what was asked of it.
json_value trim_json_head(const trim_options& o, int argc, char** argv);

// Adds what the context and the run know: every track and programme
// measured, the gains, the tracks left as they are and why, what the
// destination holds and the check. Before the meters are released.
void trim_json_add_run(json_value* doc, const trim_options& o, const inplace_norm_ctx& ctx, const trim_run& run);

// Closes the document with the exit status of the run's result and the
// diagnostic of a failure (null on success).
void trim_json_close(json_value* doc, int result, const std::string& error);
