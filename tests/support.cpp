/*
 * Shared helpers for the tests: they run commands and the two programs with output captured to
 * files, build and cache media fixtures with ffmpeg or GStreamer, and measure results with ffmpeg,
 * ffprobe, strace and a python3 JSON Schema check. Every helper puts its files in one scratch
 * directory, which is made on first use and removed at exit. run and run_program pass the output
 * of any lumetrim or lumescope run that used -j to read_json, so every test's JSON is checked
 * against the schema in docs. Captured output goes to the same two files each time, so runs must
 * not overlap.
 */
#include "tests/support.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Reads a whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct scratch {
    std::string path;
    scratch()
    {
        // mkdtemp replaces the six X's in place, so the template must be a writable array.
        char templ[] = "/tmp/lumetools-test.XXXXXX";
        path = mkdtemp(templ);
    }
    ~scratch() { std::filesystem::remove_all(path); }
};

// Parses the number after the last occurrence of key, since ffmpeg's summary comes after its
// per-frame lines; a missing key gives NaN.
double field_after(const std::string& text, const std::string& key)
{
    const size_t at = text.rfind(key);
    if (at == std::string::npos)
        return 0.0 / 0.0;
    const std::string rest = text.substr(at + key.size());
    // Returns negative infinity when "-inf" is the first thing after the key, as for silence.
    if (rest.find("-inf") == rest.find_first_not_of(' '))
        return -1.0 / 0.0;
    return std::strtod(rest.c_str(), nullptr);
}

}  // namespace

const std::string& scratch_dir()
{
    // Made on the first call and removed, with everything inside it, when the program exits.
    static scratch dir;
    return dir.path;
}

// Single-quotes a word for the shell: each quote inside becomes '\'' so that it's turns into
// 'it'\''s'.
std::string sh(const std::string& word)
{
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

namespace {

// Validates a document with python3-jsonschema and prints its leaves.
constexpr const char* json_leaves_py = R"py(
import json, sys, jsonschema
def strict(token): raise ValueError("not JSON: " + token)
doc = json.loads(sys.stdin.read(), parse_constant=strict)
jsonschema.validate(doc, json.load(open(sys.argv[1])), cls=jsonschema.Draft202012Validator)
def walk(path, v):
    if isinstance(v, list): print(".".join(path + ["#"]) + "=" + str(len(v)))
    for k, x in v.items() if isinstance(v, dict) else enumerate(v) if isinstance(v, list) else []: walk(path + [str(k)], x)
    if not isinstance(v, (dict, list)):
        print(".".join(path) + "=" + (v if isinstance(v, str) else json.dumps(v) if v is None or isinstance(v, bool) else repr(v)))
walk([], doc)
)py";

// The documents of a run of either program with -j, checked.
void expect_documents_valid(const std::string& program, bool json, const std::string& out)
{
    // lumescope writes one document for the whole run, while lumetrim's output is split into one
    // document per line.
    if (json && !out.empty() && (program == lumetrim || program == lumescope))
        for (const std::string& doc : program == lumescope ? std::vector<std::string>{out} : split_lines(out))
            read_json(doc, program == lumescope ? "lumescope.schema.json" : "lumetrim.schema.json");
}

}  // namespace

json_fields read_json(const std::string& document, const std::string& schema)
{
    // The document reaches python through this file on stdin, so its size is not limited by the
    // command line.
    const std::string path = scratch_dir() + "/.document";
    std::ofstream(path, std::ios::binary) << document;
    // Debian's interpreter, which python3-jsonschema is installed for.
    const run_result r = run("/usr/bin/python3 -c " + sh(json_leaves_py) + " " +
                             sh(std::string(SOURCE_DIR) + "/docs/" + schema) + " <" + sh(path));
    std::remove(path.c_str());  // tests look for hidden files left behind
    EXPECT_EQ(r.status, 0) << "not valid against " << schema << ":\n" << document << "\n" << r.err;
    // Keys are dotted paths to each leaf, and arrays also give "path.#" set to their length:
    // {"a":[1,true]} yields a.#=2, a.0=1 and a.1=true. Strings come out unquoted, null and
    // booleans as JSON words, and numbers through repr. An invalid document yields no fields.
    json_fields fields;
    for (const std::string& line : split_lines(r.status == 0 ? r.out : ""))
        if (const size_t eq = line.find('='); eq != std::string::npos)
            fields[line.substr(0, eq)] = line.substr(eq + 1);
    return fields;
}

run_result run(const std::string& command)
{
    const std::string out = scratch_dir() + "/.stdout", err = scratch_dir() + "/.stderr";
    // Without a terminal on stdin, a command can never wait for input; the parentheses send the
    // output of a whole pipeline or list to the files.
    const int raw = std::system(("(" + command + ") >" + sh(out) + " 2>" + sh(err) + " </dev/null").c_str());
    run_result r;
    // A run ended by a signal gives -1.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    // Only a run whose command starts with the quoted program path is checked, and not when it
    // pipes its output elsewhere; -j is recognised only with spaces on both sides.
    for (const std::string& program : {lumetrim, lumescope})
        if (command.starts_with(sh(program) + " ") && command.find('|') == std::string::npos)
            expect_documents_valid(program, command.find(" -j ") != std::string::npos, r.out);
    return r;
}

// Runs argv directly, with no shell, killing it after the given number of seconds. argv[0] must be
// a path, as execv does not search PATH.
run_result run_program(const std::vector<std::string>& argv, int seconds)
{
    const std::string out = scratch_dir() + "/.stdout", err = scratch_dir() + "/.stderr";
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        execv(args[0], args.data());
        // 127 marks a program that could not be executed.
        _exit(127);
    }
    run_result r;
    int raw = 0;
    struct rusage usage {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Polls every 5 ms so the deadline can be enforced; wait4 also returns the child's resource
    // usage.
    while (wait4(pid, &raw, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            wait4(pid, &raw, 0, &usage);
            // -2 marks a run that timed out, and it is kept instead of the status from the killed
            // child.
            r.status = -2;
            break;
        }
        usleep(5000);
    }
    if (r.status != -2)
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // Peak resident memory of the child, in kibibytes on Linux.
    r.max_rss_kib = usage.ru_maxrss;
    r.out = slurp(out);
    r.err = slurp(err);
    // Here -j must be a separate argument.
    expect_documents_valid(argv[0], std::find(argv.begin(), argv.end(), "-j") != argv.end(), r.out);
    return r;
}

void make_media(const std::string& path, const std::string& args)
{
    // bitexact is an output option, so it comes just before the path, and it keeps the output the
    // same from one run to the next.
    const run_result r = run("ffmpeg -nostdin -v error -y " + args + " -fflags +bitexact " + sh(path));
    ASSERT_EQ(r.status, 0) << "ffmpeg " << args << "\n" << r.err;
}

// Totals the bytes that the program and its threads moved through read and write calls, as strace
// records them.
io_bytes count_io(const std::vector<std::string>& argv)
{
    const std::string log = scratch_dir() + "/.strace";
    std::string command = "strace -f -qq -e trace=read,pread64,readv,preadv,preadv2,write,pwrite64,writev,pwritev,"
                          "pwritev2 -o " +
        sh(log);
    for (const std::string& a : argv)
        command += " " + sh(a);
    const run_result r = run(command);
    io_bytes io;
    io.status = r.status;
    std::ifstream in(log);
    // A call's result ends its line: "= 4096", also on the "<... resumed>"
    // line of a call another thread interrupted.
    const std::regex call(R"re(^\d+ +(?:<\.\.\. )?(p?(?:read|write)v?(?:64|2)?)\b.*= (\d+)(?: .*)?$)re");
    std::string line;
    for (bool any = false; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, call))
            continue;
        any = true;
        // counted is false when strace logged no matching call.
        io.counted = any;
        const int64_t n = std::stoll(m[2]);
        const bool read = m[1].str().find("read") != std::string::npos;
        (read ? io.read : io.written) += n;
        // reads counts read calls, not bytes.
        io.reads += read;
    }
    // strace fails this way when tracing is not permitted, and then the totals mean nothing.
    if (r.err.find("PTRACE") != std::string::npos || r.err.find("ptrace") != std::string::npos)
        io.counted = false;
    return io;
}

void make_gst_mxf(const std::string& path, const std::string& sources)
{
    // The sources must end in "! mux." pads, since the command only names the muxer and its sink.
    const run_result r = run("gst-launch-1.0 -q mxfmux name=mux ! filesink location=" + sh(path) + " " + sources);
    ASSERT_EQ(r.status, 0) << "gst-launch-1.0 " << sources << "\n" << r.err;
}

namespace {

// The files made so far, by name.
std::map<std::string, std::string>& made_media()
{
    static std::map<std::string, std::string> made;
    return made;
}

// The file of that name, made by make(path) the first time it is asked for.
template <typename Make>
const std::string& cached(const std::string& name, Make make)
{
    // std::map keeps its elements in place, so the reference returned stays valid after later
    // insertions.
    if (auto it = made_media().find(name); it != made_media().end())
        return it->second;
    const std::string path = scratch_dir() + "/" + name;
    make(path);
    // The path is only recorded after make has run.
    return made_media()[name] = path;
}

}  // namespace

const std::string& cached_media(const std::string& name, const std::string& args)
{
    return cached(name, [&](const std::string& path) { make_media(path, args); });
}

const std::string& cached_gst_mxf(const std::string& name, const std::string& sources)
{
    return cached(name, [&](const std::string& path) { make_gst_mxf(path, sources); });
}

std::string test_video(const std::string& size)
{
    // Returns input options with a trailing space, ready to be followed by more options; the frame
    // rate is 25.
    return "-f lavfi -i testsrc=size=" + size + ":rate=25 ";
}

std::string test_tone(const std::string& expr, double seconds)
{
    // Quoted, as the expression may hold characters the shell would interpret; the sample rate is
    // 48 kHz.
    return "-f lavfi -i " + sh("aevalsrc=" + expr + ":s=48000:d=" + std::to_string(seconds)) + " ";
}

double report_figure(const std::string& text, const std::string& key, size_t from)
{
    // A from of npos, as returned by report_block when a heading is missing, passes the failure
    // through as NaN. Otherwise the number is read just after the first key found at or after
    // from.
    const size_t k = from == std::string::npos ? from : text.find(key, from);
    EXPECT_NE(k, std::string::npos) << key << "\n" << text;
    return k == std::string::npos ? NAN : std::strtod(text.c_str() + k + key.size(), nullptr);
}

size_t report_block(const std::string& text, const std::string& head)
{
    const size_t at = text.find(head);
    EXPECT_NE(at, std::string::npos) << head << "\n" << text;
    return at;
}

std::vector<uint8_t> read_file(const std::string& path)
{
    const std::string s = slurp(path);
    return {s.begin(), s.end()};
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

ffmpeg_loudness ffmpeg_measure(const std::string& path, int audio_stream, const std::string& filters)
{
    // filters is placed straight before ebur128 and so must end with a comma, or be empty. ebur128
    // prints its summary on stderr.
    const run_result r = run("ffmpeg -nostdin -nostats -i " + sh(path) + " -map 0:a:" + std::to_string(audio_stream) +
                             " -af " + filters + "ebur128=peak=true -f null -");
    EXPECT_EQ(r.status, 0) << r.err;
    // The summary closes the output: "I: ... LUFS", "LRA: ... LU", "Peak: ... dBFS".
    ffmpeg_loudness m;
    m.integrated = field_after(r.err, "I:");
    m.lra = field_after(r.err, "LRA:");
    m.true_peak = field_after(r.err, "Peak:");
    return m;
}

double soxr_peak(const std::string& path, int audio_stream)
{
    // In doubles, which do not clip at full scale, and with silence after the
    // end for the filter to ring out into.
    const run_result r = run("ffmpeg -nostdin -nostats -i " + sh(path) + " -map 0:a:" + std::to_string(audio_stream) +
                             " -af apad=pad_dur=0.1,aresample=768000:resampler=soxr:precision=28,"
                             "astats=measure_perchannel=0 -c:a pcm_f64le -f null -");
    EXPECT_EQ(r.status, 0) << r.err;
    return field_after(r.err, "Peak level dB:");
}

std::vector<packet_place> probe_packets(const std::string& path)
{
    const run_result r =
        run("ffprobe -v error -show_data_hash MD5 -show_entries packet=stream_index,pos,size,data_hash "
            "-of csv=p=0 " +
            sh(path));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<packet_place> places;
    for (const std::string& line : split_lines(r.out)) {
        packet_place p;
        char hash[128] = {};
        // The fields are scanned as stream, size, pos and hash, and lines that do not give all
        // four are skipped.
        if (std::sscanf(line.c_str(), "%d,%ld,%ld,%127s", &p.stream, &p.size, &p.pos, hash) == 4) {
            p.hash = hash;
            places.push_back(p);
        }
    }
    return places;
}

std::vector<int> audio_streams(const std::string& path)
{
    const run_result r = run("ffprobe -v error -select_streams a -show_entries stream=index -of csv=p=0 " + sh(path));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<int> streams;
    for (const std::string& line : split_lines(r.out))
        streams.push_back(std::stoi(line));
    return streams;
}

// Checks that dst differs from src only in the sample bytes of audio packets, or in the extra byte
// range also (first is the offset, second the length). It returns how many bytes changed, or 0
// when the sizes differ.
size_t expect_only_samples_changed(const std::string& src, const std::string& dst, const byte_range& also)
{
    const std::vector<uint8_t> a = read_file(src), b = read_file(dst);
    EXPECT_EQ(a.size(), b.size()) << dst;
    if (a.size() != b.size())
        return 0;
    const std::vector<packet_place> before = probe_packets(src), after = probe_packets(dst);
    EXPECT_EQ(before.size(), after.size()) << dst;
    // The packets must keep their streams, positions and sizes, so that a packet's bytes can be
    // compared in place.
    for (size_t k = 0; k < std::min(before.size(), after.size()); ++k)
        EXPECT_TRUE(before[k].stream == after[k].stream && before[k].pos == after[k].pos &&
                    before[k].size == after[k].size)
            << "packet " << k << ": stream " << before[k].stream << " at " << before[k].pos << " of " << before[k].size
            << " bytes became stream " << after[k].stream << " at " << after[k].pos << " of " << after[k].size;

    std::vector<bool> samples(a.size(), false);
    for (size_t i = also.first; i < also.first + also.second && i < a.size(); ++i)
        samples[i] = true;
    const std::vector<int> audio = audio_streams(src);
    // An MXF file starts with a KLV key; in any other container a packet's
    // position holds exactly its samples.
    const bool mxf = a.size() >= 4 && a[0] == 0x06 && a[1] == 0x0e && a[2] == 0x2b && a[3] == 0x34;
    for (const packet_place& p : before) {
        if (std::find(audio.begin(), audio.end(), p.stream) == audio.end())
            continue;
        if (!mxf) {
            std::fill_n(samples.begin() + p.pos, std::min<int64_t>(p.size, std::ssize(a) - p.pos), true);
            continue;
        }
        // A KLV key (16 bytes, a SMPTE label) and a BER length, then the value.
        const size_t at = static_cast<size_t>(p.pos);
        EXPECT_TRUE(at + 17 <= a.size() && a[at] == 0x06 && a[at + 1] == 0x0e && a[at + 2] == 0x2b && a[at + 3] == 0x34)
            << "audio packet at " << p.pos << " is not a KLV triplet";
        if (at + 17 > a.size())
            continue;
        // A short BER length is the single byte after the key, below 0x80. A long one is 0x80 plus
        // a count n followed by n big-endian bytes. For example, 0x83 0x00 0x10 0x00 gives 4096
        // bytes starting at at + 20.
        size_t value = at + 17;
        uint64_t length = a[at + 16];
        if (length & 0x80) {
            const size_t n = length & 0x7f;
            length = 0;
            for (size_t i = 0; i < n && at + 17 + i < a.size(); ++i)
                length = length << 8 | a[at + 17 + i];
            value += n;
        }
        // The file may end inside the value: the packet holds what is left.
        const bool cut_short =
            value + static_cast<size_t>(p.size) == a.size() && length > static_cast<uint64_t>(p.size);
        EXPECT_TRUE(length == static_cast<uint64_t>(p.size) || cut_short) << "audio packet at " << p.pos;
        for (size_t i = value; i < value + static_cast<size_t>(p.size) && i < a.size(); ++i)
            samples[i] = true;
    }
    size_t changed = 0, outside = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) {
            ++changed;
            // Only the first such byte is reported by position, so that a large change does not
            // flood the log; all of them are counted.
            if (!samples[i] && outside++ == 0)
                ADD_FAILURE() << "byte " << i << " outside the sample bytes changed in " << dst;
        }
    EXPECT_EQ(outside, 0u) << "bytes outside the sample bytes changed in " << dst;
    return changed;
}

// why holds the reason the image could not be mounted, and mounted is set only once every step has
// worked.
xfs_mount::xfs_mount()
{
    image = scratch_dir() + "/xfs.img";
    dir = scratch_dir() + "/xfs";
    std::filesystem::create_directory(dir);
    if (geteuid() != 0) {
        why = "mounting needs root";
        return;
    }
    // truncate makes a sparse 2 GiB file, so it takes little real space. The file system is made
    // with reflink enabled.
    const run_result mk = run("truncate -s 2G " + sh(image) + " && mkfs.xfs -q -m reflink=1 " + sh(image));
    if (mk.status != 0) {
        why = "mkfs.xfs failed: " + mk.err;
        return;
    }
    const run_result m = run("mount -o loop " + sh(image) + " " + sh(dir));
    if (m.status != 0) {
        why = "mount -o loop failed: " + m.err;
        return;
    }
    mounted = true;
}

xfs_mount::~xfs_mount()
{
    // The image is removed even when it was never mounted.
    if (mounted)
        run("umount " + sh(dir));
    std::filesystem::remove(image);
}

int64_t xfs_mount::free_bytes() const
{
    // sync makes the free space reflect writes that are still pending. The result is the space an
    // unprivileged user may take, or -1 when statvfs fails.
    sync();
    struct statvfs st;
    return statvfs(dir.c_str(), &st) == 0 ? static_cast<int64_t>(st.f_bavail) * st.f_frsize : -1;
}
