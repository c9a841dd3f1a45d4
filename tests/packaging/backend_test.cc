// The CUPS backend as cupsd runs it: its own process, the device URI in DEVICE_URI or argv[0],
// the job from a file or standard input, and a real daemon on the simulator whose sink file
// must end up holding the job byte for byte.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "packaging/cups/backend.h"
#include "tests/client/fake_server.h"
#include "tests/support/daemon.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(gen());
    return s;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

struct scratch_dir {
    std::string path;
    scratch_dir() {
        char tmpl[] = "/tmp/tessal-backend-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~scratch_dir() { std::system(("rm -rf " + path).c_str()); }
};

struct outcome {
    int status = -1;  // exit status, or -1 when it had to be killed
    std::string out, err;
};

// Runs the backend as cupsd would: argv[0] and the environment chosen by the caller, the job on
// standard input unless a file argument is given. `on_started` runs once the process is going,
// with its pid and the write end of its standard input still open.
struct backend_run {
    std::vector<std::string> argv;
    std::string device_uri;  // DEVICE_URI; empty: not set at all
    std::string input;
    bool close_input = true;
    std::string stderr_wait;  // send SIGTERM once standard error shows this
    int term_delay_ms = 0;    // ... and this much later
};

outcome run_backend(const backend_run &r, const std::string &dir) {
    const std::string out_path = dir + "/backend.out", err_path = dir + "/backend.err";
    int in_pipe[2];
    if (pipe(in_pipe) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        close(in_pipe[0]);
        close(in_pipe[1]);
        dup2(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        std::vector<char *> args;
        for (const std::string &a : r.argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        std::string env_uri = "DEVICE_URI=" + r.device_uri;
        std::vector<char *> env{const_cast<char *>("PATH=/usr/bin:/bin")};
        if (!r.device_uri.empty())
            env.push_back(env_uri.data());
        env.push_back(nullptr);
        execve(TESSAL_BACKEND, args.data(), env.data());
        _exit(127);
    }
    close(in_pipe[0]);
    signal(SIGPIPE, SIG_IGN);
    size_t off = 0;
    while (off < r.input.size()) {
        const ssize_t w = write(in_pipe[1], r.input.data() + off, r.input.size() - off);
        if (w <= 0)
            break;
        off += size_t(w);
    }
    if (r.close_input)
        close(in_pipe[1]);
    outcome o;
    int st = 0;
    bool termed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
        if (!termed && !r.stderr_wait.empty() &&
            slurp(err_path).find(r.stderr_wait) != std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(r.term_delay_ms));
            kill(pid, SIGTERM);
            termed = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!r.close_input)
        close(in_pipe[1]);
    o.out = slurp(out_path);
    o.err = slurp(err_path);
    return o;
}

std::vector<std::string> job_args(const char *copies = "1") {
    return {"tessal", "42", "alice", "report", copies, "media=a4"};
}

// Discovery and argument handling need no daemon.
class BackendCli : public ::testing::Test {
protected:
    scratch_dir dir;
};

TEST_F(BackendCli, NoArgumentsReportsTheSchemeForDiscovery) {
    const outcome o = run_backend({{"tessal"}, "", "", true, ""}, dir.path);
    EXPECT_EQ(o.status, 0);
    const std::string scheme = "network tessal \"Unknown\" \"tessal MFP over TCP\"\n";
    ASSERT_EQ(o.out.substr(0, scheme.size()), scheme);
    // Then one line per daemon DNS-SD finds (none where no Avahi daemon runs, as in CI).
    for (size_t at = scheme.size(); at < o.out.size(); at = o.out.find('\n', at) + 1)
        EXPECT_EQ(o.out.compare(at, 17, "network tessal://"), 0) << o.out;
    EXPECT_EQ(o.err, "");
}

TEST_F(BackendCli, WrongArgumentCountsGiveTheUsageAndStatus1) {
    for (size_t n : {2u, 3u, 5u, 8u}) {
        std::vector<std::string> argv{"tessal", "42", "alice", "report", "1", "", "job", "extra"};
        argv.resize(n);
        const outcome o = run_backend({argv, "tessal://127.0.0.1:1", "", true, ""}, dir.path);
        EXPECT_EQ(o.status, 1) << n << " arguments";
        EXPECT_EQ(o.err.rfind("Usage: tessal job-id user title copies options [file]\n", 0), 0u)
            << o.err;
        EXPECT_EQ(o.out, "");
    }
}

TEST_F(BackendCli, MalformedDeviceUrisStopTheQueue) {
    for (const char *uri : {"socket://127.0.0.1:9100", "tessal://", "tessal://:8822",
                            "tessal://host:0", "tessal://host:65536", "tessal://host:12ab",
                            "tessal://host:", "tessal://[::1", "tessal://[::1]x",
                            "tessal://host/queue", "tessal://host?x=1", "tessal://10.1",
                            "tessal://300.1.1.1", "tessal://-host", "tessal://host_name",
                            "tessal://h%41st", "tessal://[fe80::1%eth0]", "tessal://[fe80::1%25]",
                            "tessal://[::g]"}) {
        const outcome o = run_backend({job_args(), uri, "x", true, ""}, dir.path);
        EXPECT_EQ(o.status, 4) << uri;  // CUPS_BACKEND_STOP
        EXPECT_NE(o.err.find(std::string("ERROR: bad device URI \"") + uri + "\""),
                  std::string::npos)
            << o.err;
    }
}

// What reaches cupsd never carries a password, and no byte of a URI can start a status line.
TEST_F(BackendCli, CredentialsAndControlBytesNeverReachCupsd) {
    const outcome creds =
        run_backend({job_args(), "tessal://alice:S3cret@printhost:8822", "x", true, ""}, dir.path);
    EXPECT_EQ(creds.status, 4);
    EXPECT_THAT(creds.err, Not(HasSubstr("S3cret")));
    EXPECT_THAT(creds.err, Not(HasSubstr("alice")));
    EXPECT_THAT(creds.err, HasSubstr("ERROR: bad device URI \"tessal://***@printhost:8822\": "
                                     "user information"));
    const outcome forged = run_backend(
        {job_args(), "tessal://[::1\nSTATE:+media-empty-error]:1", "x", true, ""}, dir.path);
    EXPECT_EQ(forged.status, 4);
    for (const std::string &l : lines(forged.err))
        EXPECT_EQ(l.rfind("STATE:", 0), std::string::npos) << l;
    EXPECT_THAT(forged.err, HasSubstr("tessal://[::1?STATE:+media-empty-error]:1"));
}

TEST_F(BackendCli, CopiesOutOfRangeFailTheJob) {
    for (const char *copies : {"0", "-1", "10000", "99999999999", "2x", ""}) {
        const outcome o = run_backend({job_args(copies), "tessal://127.0.0.1:1", "x", true, ""},
                                      dir.path);
        EXPECT_EQ(o.status, 1) << copies;
        EXPECT_THAT(o.err, HasSubstr("ERROR: bad copies count")) << copies;
    }
}

struct uri_row {
    const char *uri;
    const char *host;
    uint16_t port;
};

TEST(BackendUri, AcceptsNamesAddressesAndZones) {
    const uri_row rows[] = {
        {"tessal://printhost", "printhost", 8822},
        {"TESSAL://Print-Host.example.org.:9100/", "Print-Host.example.org.", 9100},
        {"tessal://192.168.1.5:1", "192.168.1.5", 1},
        {"tessal://[2001:db8::5]:8822", "2001:db8::5", 8822},
        {"tessal://[fe80::1%25eth0]", "fe80::1%eth0", 8822},
        {"tessal://[fe80::1%25%65th0]:7", "fe80::1%eth0", 7},
    };
    for (const uri_row &r : rows) {
        device_uri d;
        std::string why;
        EXPECT_TRUE(parse_uri(r.uri, d, why)) << r.uri << ": " << why;
        EXPECT_EQ(d.host, r.host) << r.uri;
        EXPECT_EQ(d.port, r.port) << r.uri;
    }
    EXPECT_EQ(uri_for_display("tessal://u:p@a@h:1/x\x7f"), "tessal://***@h:1/x?");
}

TEST_F(BackendCli, NoUriAnywhereFails) {
    const outcome o = run_backend({job_args(), "", "x", true, ""}, dir.path);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("ERROR: no device URI"), std::string::npos) << o.err;
}

TEST_F(BackendCli, UnreachableDaemonAsksForARetry) {
    const int port = testd::free_port();
    const outcome o =
        run_backend({job_args(), "tessal://127.0.0.1:" + std::to_string(port), "x", true, ""},
                    dir.path);
    EXPECT_EQ(o.status, 6);  // CUPS_BACKEND_RETRY
    const std::vector<std::string> l = lines(o.err);
    ASSERT_GE(l.size(), 4u) << o.err;
    EXPECT_EQ(l.end()[-4], "STATE: +connecting-to-device") << o.err;
    EXPECT_EQ(l.end()[-2], "STATE: -connecting-to-device");
    EXPECT_EQ(l.back().rfind("ERROR: cannot connect to 127.0.0.1:", 0), 0u) << l.back();
}

TEST_F(BackendCli, MissingPrintFileFails) {
    std::vector<std::string> argv = job_args();
    argv.push_back(dir.path + "/absent.prn");
    const outcome o = run_backend({argv, "tessal://127.0.0.1:1", "", true, ""}, dir.path);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("ERROR: cannot open the print file"), std::string::npos) << o.err;
}

// A daemon on the simulator whose printer files every byte it is sent.
class BackendPrint : public ::testing::Test {
protected:
    void start(const std::string &extra_sim = "", std::vector<std::string> extra_args = {}) {
        port = testd::free_port();
        sink = dir.path + "/sink.prn";
        std::vector<std::string> args{"-f", "-V", "5", "-p", std::to_string(port),
                                      "--sim=peer=sink,sink=" + sink +
                                          ",rate=0,clock=virtual" + extra_sim};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        d = std::make_unique<testd::daemon>(args, port);
    }
    std::string uri() const { return "tessal://127.0.0.1:" + std::to_string(port); }
    // The sizes of the WRITE requests the daemon received, in order.
    std::vector<long> write_sizes() const {
        std::vector<long> sizes;
        for (const std::string &l : lines(d->out()))
            if (l.rfind("dpa_write: ", 0) == 0)
                sizes.push_back(std::strtol(l.c_str() + 11, nullptr, 10));
        return sizes;
    }

    scratch_dir dir;
    int port = 0;
    std::string sink;
    std::unique_ptr<testd::daemon> d;
};

TEST_F(BackendPrint, JobFromStandardInputLandsWholeInBoundedWrites) {
    start();
    const std::string job = random_bytes(3 * TC_WRITE_CHUNK + 1000, 1);
    const outcome o = run_backend({job_args("3"), uri(), job, true, ""}, dir.path);
    ASSERT_EQ(o.status, 0) << o.err;
    // Standard input carries filtered data whose copies are already made: sent once.
    EXPECT_EQ(slurp(sink), job);
    for (long n : write_sizes())
        EXPECT_LE(n, long(TC_WRITE_CHUNK));
    const std::vector<std::string> l = lines(o.err);
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l.end()[-3], "INFO: Sent 769.0 KiB");
    EXPECT_EQ(l.end()[-2], "PAGE: 1 1");
    EXPECT_EQ(l.back(), "INFO: Print job sent, 787432 bytes");
}

// During each job the printer's make and model go on the status line and its Device ID into the
// queue's PPD (a quoted string: the single quotes are the option syntax cupsd reads, and a quote
// from the printer must not end it).
TEST_F(BackendPrint, JobTellsCupsThePrintersMakeModelAndDeviceId) {
    start(",id=MFG:Acme\";MDL:Acme LP-1\x01;CMD:PCL;");
    const outcome o = run_backend({job_args(), uri(), "x", true, ""}, dir.path);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("\nPPD: 1284DeviceID='\"MFG:Acme;MDL:Acme LP-1;CMD:PCL;\"'\n"
                                 "INFO: Sending the print job to Acme LP-1\n"));
    EXPECT_THAT(o.err, HasSubstr("DEBUG: printer Acme LP-1, Device ID MFG:Acme;MDL:Acme LP-1;CMD:PCL;\n"));
}

TEST_F(BackendPrint, JobFromAFileIsSentOncePerCopyWithProgress) {
    start();
    const std::string job = random_bytes(70000, 2);
    const std::string file = dir.path + "/job.prn";
    spit(file, job);
    std::vector<std::string> argv = job_args("2");
    argv.push_back(file);
    const outcome o = run_backend({argv, uri(), "", true, ""}, dir.path);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(slurp(sink), job + job);
    EXPECT_EQ(write_sizes(), (std::vector<long>{70000, 70000}));
    EXPECT_NE(o.err.find("ATTR: job-media-progress=50\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("ATTR: job-media-progress=100\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("PAGE: 1 2\n"), std::string::npos) << o.err;
}

TEST_F(BackendPrint, DeviceUriOutranksArgv0AndArgv0WorksAlone) {
    start();
    const std::string dead = "tessal://127.0.0.1:" + std::to_string(testd::free_port());
    std::vector<std::string> argv = job_args();
    argv[0] = dead;
    outcome o = run_backend({argv, uri(), "first", true, ""}, dir.path);
    EXPECT_EQ(o.status, 0) << o.err;
    argv[0] = uri();
    o = run_backend({argv, "", "second", true, ""}, dir.path);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(slurp(sink), "firstsecond");
}

// A printer that stops taking bytes is offline, not failed: the backend keeps trying until the
// job is cancelled, and then still gives the port back.
TEST_F(BackendPrint, PrinterThatStopsTakingBytesIsRetriedUntilCancelled) {
    start(",fault=stall:100");
    d->allow_host_errors();  // the cancelled job's bytes in the port are dropped (an error line, counted)
    const std::string job = random_bytes(5000, 3);
    backend_run r{job_args(), uri(), job, true, "INFO: printer not taking data, retrying"};
    const outcome o = run_backend(r, dir.path);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_THAT(o.err, HasSubstr("STATE: +offline-report\nINFO: printer not taking data, retrying\n"));
    // The daemon counts what went into the port's FIFO too, so the count may pass the 100.
    EXPECT_THAT(o.err, HasSubstr("INFO: Job cancelled after 1"));
    EXPECT_THAT(o.err, Not(HasSubstr("PAGE:")));
    EXPECT_EQ(slurp(sink), job.substr(0, 100));
    // The port was given back: the next job gets through INIT at once.
    const outcome again = run_backend({job_args(), uri(), "", true, ""}, dir.path);
    EXPECT_EQ(again.status, 0) << again.err;
}

// The job's last bytes never reached the printer (it stopped with them in the port): the RESET
// says how many were dropped, and the job fails instead of being marked completed.
TEST_F(BackendPrint, BytesTheDaemonDroppedFailTheJob) {
    start(",fault=stall:90");
    d->allow_host_errors();  // the dropped bytes are counted by the simulator, as meant
    const std::string job = random_bytes(100, 4);
    const outcome o = run_backend({job_args(), uri(), job, true, ""}, dir.path);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_THAT(o.err, HasSubstr("printed bytes were dropped: the printer did not take them\n"));
    EXPECT_THAT(o.err, Not(HasSubstr("PAGE:")));
    EXPECT_EQ(slurp(sink), job.substr(0, 90));
}

TEST_F(BackendPrint, InitRefusedByTheDaemonAsksForARetry) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only a daemon started as root gives up root at INIT";
    start("", {"--user", "no-such-user-tessal"});
    const outcome o = run_backend({job_args(), uri(), "data", true, ""}, dir.path);
    EXPECT_EQ(o.status, 6) << o.err;
    EXPECT_NE(o.err.find("ERROR: the printer port could not be opened: the daemon answered FAIL: "),
              std::string::npos)
        << o.err;
    EXPECT_EQ(slurp(sink), "");
}

TEST_F(BackendPrint, CancelledWhileWaitingForInputGivesThePortBack) {
    start();
    backend_run r{job_args(), uri(), "", false, "INFO: Sending the print job"};
    const auto t0 = std::chrono::steady_clock::now();
    const outcome o = run_backend(r, dir.path);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("INFO: Job cancelled after 0 bytes"), std::string::npos) << o.err;
    EXPECT_TRUE(write_sizes().empty());
    // The port is free again for the next job.
    const outcome next = run_backend({job_args(), uri(), "next", true, ""}, dir.path);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(slurp(sink), "next");
}

// The backend against a scripted daemon: what it does with each answer an INIT or a WRITE can
// get, and how fast a cancellation ends each wait.
struct script_case {
    const char *name;
    std::vector<fake_step> script;
    int connections;
    std::string cancel_at;          // SIGTERM once standard error shows this; "" for none
    int status;
    std::vector<std::string> says;  // in this order on standard error
    std::vector<int> codes;         // the requests the fake received
    int cancel_delay_ms = 0;        // the SIGTERM comes this much after cancel_at shows
};

void PrintTo(const script_case &k, std::ostream *os) { *os << k.name; }

class BackendScripted : public ::testing::TestWithParam<script_case> {
protected:
    scratch_dir dir;
};

TEST_P(BackendScripted, SaysWhatHappensAndEndsAtOnceWhenCancelled) {
    const script_case &k = GetParam();
    fake_server srv(k.script, k.connections);
    full_port full;  // for the connections that must wait in connect
    const std::string uri =
        "tessal://127.0.0.1:" + std::to_string(k.connections > 0 ? srv.port() : full.port());
    const auto t0 = std::chrono::steady_clock::now();
    const int delay = k.cancel_delay_ms;
    const outcome o = run_backend(
        {job_args(), uri, "hello", k.cancel_at.empty(), k.cancel_at, delay}, dir.path);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900 + delay));
    EXPECT_EQ(o.status, k.status) << o.err;
    size_t at = 0;
    for (const std::string &line : k.says) {
        const size_t found = o.err.find(line + "\n", at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << o.err;
        at = found == std::string::npos ? at : found;
    }
    std::vector<int> codes;
    for (const bytes &req : srv.finish())
        codes.push_back(req.size() >= 32 ? req[9] : -1);
    EXPECT_EQ(codes, k.codes);
}

fake_step quiet() {
    fake_step s;
    s.silent = true;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BackendScripted,
    ::testing::Values(
        // The DEVICE_ID after INIT gets an older daemon's empty OK: no ID, and the job goes on.
        script_case{"BusyIsRetried",
                    {{reply_msg(MSG_FAIL, MSG_FAIL_BUSY)}, {reply_msg(MSG_OK, 0)}, {reply_msg(MSG_OK, 0)},
                     {reply_msg(MSG_OK, 5)}, {reply_msg(MSG_OK, 0)}},
                    1, "", 0,
                    {"INFO: printer busy, retrying in 1 s",
                     "DEBUG: no Device ID: the daemon knows none, or is older than the request",
                     "INFO: Sending the print job", "PAGE: 1 1"},
                    {MSG_INIT, MSG_INIT, MSG_DEVICE_ID, MSG_WRITE, MSG_RESET}},
        script_case{"OtherFailAsksForARetryLater",
                    {{reply_msg(MSG_FAIL, MSG_FAIL_REFUSED)}}, 1, "", 6,
                    {"ERROR: the printer port could not be opened: the daemon answered FAIL: "
                     "the printer refused ECP mode"},
                    {MSG_INIT}},
        script_case{"PausedPrinterResumes",
                    {{reply_msg(MSG_OK, 0)}, {reply_msg(MSG_FAIL, MSG_FAIL_NO_ID)}, {reply_msg(MSG_OK, 2)},
                     {reply_msg(MSG_OK, 3)}, {reply_msg(MSG_OK, 0)}},
                    1, "", 0,
                    {"DEBUG: no Device ID: no Device ID from the printer", "STATE: +offline-report",
                     "INFO: printer not taking data, retrying", "STATE: -offline-report",
                     "INFO: Print job sent, 5 bytes"},
                    {MSG_INIT, MSG_DEVICE_ID, MSG_WRITE, MSG_WRITE, MSG_RESET}},
        script_case{"CancelDuringConnect", {}, 0, "STATE: +connecting-to-device", 1,
                    {"INFO: Job cancelled after 0 bytes"}, {}},
        script_case{"CancelWaitingForInit", {quiet()}, 1, "STATE: -connecting-to-device", 1,
                    {"INFO: Job cancelled after 0 bytes"}, {MSG_INIT}},
        script_case{"CancelWaitingForAWrite", {{reply_msg(MSG_OK, 0)}, {reply_msg(MSG_OK, 0)}, quiet()}, 1,
                    "INFO: Sending the print job", 1, {"INFO: Job cancelled after 0 bytes"},
                    {MSG_INIT, MSG_DEVICE_ID, MSG_WRITE},
                    // The WRITE goes out right after that line with nothing said: a moment later.
                    300},
        // Between requests the connection is sound, so the port goes back at once with RESET.
        script_case{"CancelInTheBackOffGivesThePortBack",
                    {{reply_msg(MSG_OK, 0)}, {reply_msg(MSG_OK, 0)}, {reply_msg(MSG_OK, 1)}, {reply_msg(MSG_OK, 0)}}, 1,
                    "INFO: printer not taking data, retrying", 1,
                    {"INFO: Job cancelled after 1 bytes"}, {MSG_INIT, MSG_DEVICE_ID, MSG_WRITE, MSG_RESET}},
        script_case{"CancelInTheBusyPauseGivesThePortBack",
                    {{reply_msg(MSG_FAIL, MSG_FAIL_BUSY)}, {reply_msg(MSG_OK, 0)}}, 1,
                    "INFO: printer busy, retrying", 1, {"INFO: Job cancelled after 0 bytes"},
                    {MSG_INIT, MSG_RESET}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
