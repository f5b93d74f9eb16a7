// The archive run of docs/archives.md, as written there: GNU parallel over a
// folder tree, one lumetrim -j a file, its job log, JSON lines and --resume.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

// The shell block of the page that holds `word`.
std::string documented_block(const std::string& word)
{
    const std::vector<uint8_t> bytes = read_file(std::string(SOURCE_DIR) + "/docs/archives.md");
    const std::string page(bytes.begin(), bytes.end());
    const std::regex block("```sh\n([^`]*)```");
    for (std::sregex_iterator it(page.begin(), page.end(), block), end; it != end; ++it)
        if ((*it)[1].str().find(word) != std::string::npos)
            return (*it)[1];
    ADD_FAILURE() << "docs/archives.md has no block with " << word;
    return "false";
}

}  // namespace

TEST(Archive, EveryFileHasItsJsonLineAndAResumedRunRedoesNothingThatFinished)
{
    const std::string root = scratch_dir(), archive = root + "/archive", job = root + "/run";
    const std::string env = "mkdir -p " + sh(archive) + "/sub/deeper " + sh(job) + " " + sh(root) +
        "/home/.parallel && touch " + sh(root) + "/home/.parallel/will-cite && export ARCHIVE=" + sh(archive) +
        " DELIVERY=" + sh(root + "/delivery") + " RUN=" + sh(job) + " HOME=" + sh(root + "/home") +
        " PATH=" + sh(std::filesystem::path(lumetrim).parent_path()) + ":$PATH; ";
    // Passes; fails its check (a click raised with its quiet tone); passes under a blank; is damaged.
    const std::map<std::string, std::string> files = {{"./tone.mxf", "0"},
                                                      {"./sub/click.mxf", "3"},
                                                      {"./sub/deeper/quiet tone.mxf", "0"},
                                                      {"./sub/damaged.mxf", "161"}};
    run(env);
    for (const auto& [file, tone] :
         std::map<std::string, std::string>{{"tone.mxf", "0.2*sin(2*PI*440*t)"},
                                            {"sub/click.mxf", "0.01*sin(2*PI*440*t)+0.9*lt(mod(t\\,1)\\,0.001)"},
                                            {"sub/deeper/quiet tone.mxf", "0.02*sin(2*PI*1000*t)"}})
        make_media(archive + "/" + file,
                   test_video() + test_tone(tone, 3) + "-map 0:v -map 1:a -t 3 " + test_video_codec +
                       "-c:a pcm_s24le -f mxf");
    run("{ head -c 256 /dev/zero; tail -c +257 " + sh(archive + "/tone.mxf") + "; } >" +
        sh(archive + "/sub/damaged.mxf"));

    EXPECT_EQ(run(env + documented_block("--joblog")).status, 2) << "the number of jobs that failed";
    // Every file has one valid line with its status; the job log has the same statuses.
    const std::vector<std::string> lines = split_lines(run("cat " + sh(job + "/results.jsonl")).out);
    std::map<std::string, std::string> statuses;
    for (const std::string& line : lines) {
        const json_fields doc = read_json(line, "lumetrim.schema.json");
        statuses[doc.at("source")] = doc.at("status");
        EXPECT_EQ(doc.at("error") == "null", doc.at("status") == "0") << line;
        if (doc.at("status") != "161")
            expect_only_samples_changed(archive + "/" + doc.at("source"), root + "/delivery/" + doc.at("source"));
    }
    EXPECT_EQ(statuses, files);
    const std::string summary = "exit status 0: 2 files\nexit status 3: 1 files\nexit status 161: 1 files\n";
    EXPECT_EQ(run(env + documented_block("awk")).out, summary);

    // Resumed, a run redoes only the job its log lacks (one that was running
    // when the run was interrupted), and then nothing.
    std::vector<std::string> log = split_lines(run("cat " + sh(job + "/jobs.log")).out);
    run("printf '%s\\n' " + sh(log[0]) + " " + sh(log[1]) + " " + sh(log[2]) + " " + sh(log[4]) + " >" +
        sh(job + "/jobs.log"));
    for (int again = 0; again < 2; ++again) {
        run(env + documented_block("--joblog"));
        const std::vector<std::string> resumed = split_lines(run("cat " + sh(job + "/results.jsonl")).out);
        ASSERT_EQ(resumed.size(), files.size() + 1);
        EXPECT_NE(std::find(lines.begin(), lines.end(), resumed.back()), lines.end()) << resumed.back();
        EXPECT_EQ(run(env + documented_block("awk")).out, summary);
    }
}
