// The archive run of docs/archives.md, as written there: GNU parallel over a
// folder tree, one lumetrim -j a file, its job log, JSON lines and --resume.
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

std::string text_of(const std::string& path)
{
    const std::vector<uint8_t> bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

// The shell block of the page that holds `word`.
std::string documented_block(const std::string& word)
{
    const std::string page = text_of(std::string(SOURCE_DIR) + "/docs/archives.md");
    const std::regex block("```sh\n([^`]*)```");
    for (std::sregex_iterator it(page.begin(), page.end(), block), end; it != end; ++it)
        if ((*it)[1].str().find(word) != std::string::npos)
            return (*it)[1];
    ADD_FAILURE() << "docs/archives.md has no block with " << word;
    return "false";
}

// Exit status by file, from the job log (Exitval, then the command).
std::map<std::string, std::string> job_statuses(const std::string& log)
{
    std::map<std::string, std::string> statuses;
    for (const std::string& line : split_lines(text_of(log))) {
        std::smatch m;
        if (std::regex_match(
                line, m,
                std::regex(R"(\d+\t[^\t]*\t[^\t]*\t[^\t]*\t\d+\t\d+\t(-?\d+)\t\d+\t.* r128 '?(.+?\.mxf)'? auto .*)")))
            statuses[m[2]] = m[1];
    }
    return statuses;
}

}  // namespace

TEST(Archive, EveryFileHasItsJsonLineAndAResumedRunRedoesNothingThatFinished)
{
    const std::string root = scratch_dir(), archive = root + "/archive", delivery = root + "/delivery",
                      job = root + "/run";
    std::filesystem::create_directories(archive + "/sub/deeper");
    std::filesystem::create_directories(root + "/home/.parallel");
    std::filesystem::create_directories(job);
    std::ofstream(root + "/home/.parallel/will-cite");
    const auto mxf = [](const std::string& path, const std::string& tone) {
        make_media(path,
                   test_video() + test_tone(tone, 3) + "-map 0:v -map 1:a -t 3 " + test_video_codec +
                       "-c:a pcm_s24le -f mxf");
    };
    // Passes, fails its check (a click 20 dB above the tone it is raised with),
    // passes in a folder and under a name with a blank, and is damaged.
    const std::map<std::string, std::string> files = {{"./tone.mxf", "0"},
                                                      {"./sub/click.mxf", "3"},
                                                      {"./sub/deeper/quiet tone.mxf", "0"},
                                                      {"./sub/damaged.mxf", "161"}};
    mxf(archive + "/tone.mxf", "0.2*sin(2*PI*440*t)");
    mxf(archive + "/sub/click.mxf", "0.01*sin(2*PI*440*t)+0.9*lt(mod(t\\,1)\\,0.001)");
    mxf(archive + "/sub/deeper/quiet tone.mxf", "0.02*sin(2*PI*1000*t)");
    std::vector<uint8_t> bytes = read_file(archive + "/tone.mxf");
    std::fill(bytes.begin(), bytes.begin() + 256, 0);
    std::ofstream(archive + "/sub/damaged.mxf", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::ssize(bytes));

    const std::string env = "export ARCHIVE=" + sh(archive) + " DELIVERY=" + sh(delivery) + " RUN=" + sh(job) +
        " HOME=" + sh(root + "/home") + " PATH=" + sh(std::filesystem::path(lumetrim).parent_path()) + ":$PATH; ";
    const run_result first = run(env + documented_block("--joblog"));
    EXPECT_EQ(first.status, 2) << "one job a failure: " << first.err;
    // Every file has one line, valid, with its status, which the job log has too.
    const std::vector<std::string> lines = split_lines(text_of(job + "/results.jsonl"));
    ASSERT_EQ(lines.size(), files.size());
    std::map<std::string, std::string> statuses;
    for (const std::string& line : lines) {
        const json_fields doc = read_json(line, "lumetrim.schema.json");
        statuses[doc.at("source")] = doc.at("status");
        EXPECT_EQ(doc.at("error") == "null", doc.at("status") == "0") << line;
    }
    EXPECT_EQ(statuses, files);
    EXPECT_EQ(job_statuses(job + "/jobs.log"), files);
    for (const auto& [file, status] : files)
        if (status != "161")
            expect_only_samples_changed(archive + "/" + file, delivery + "/" + file);
    const run_result summary = run(env + documented_block("awk"));
    EXPECT_EQ(summary.out, "exit status 0: 2 files\nexit status 3: 1 files\nexit status 161: 1 files\n");

    // Resumed, a run redoes only the job its log lacks (as if it had been running when interrupted).
    std::vector<std::string> log = split_lines(text_of(job + "/jobs.log"));
    std::ofstream(job + "/jobs.log") << log[0] + "\n" + log[1] + "\n" + log[2] + "\n" + log[4] + "\n";
    run(env + documented_block("--joblog"));
    const std::vector<std::string> resumed = split_lines(text_of(job + "/results.jsonl"));
    ASSERT_EQ(resumed.size(), files.size() + 1);
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), resumed.back()) != lines.end()) << resumed.back();
    EXPECT_EQ(job_statuses(job + "/jobs.log"), files);
    run(env + documented_block("--joblog"));
    EXPECT_EQ(split_lines(text_of(job + "/results.jsonl")), resumed);
    EXPECT_EQ(split_lines(text_of(job + "/jobs.log")).size(), files.size() + 1);
}
