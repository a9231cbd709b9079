// The dhctl program against a real server (TCP and Unix socket): what it
// prints, on which stream, and its exit status; watch and series on a server
// that samples its readings; watch across a server's stop and restart.
#include "dh_version.hh"
#include "tests/dh_api_server/support/test_server.hh"
#include "tests/support/child_process.hh"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Runs the dhctl binary as a child process against servers living in the test process, and
// compares its standard output, standard error and exit status. Commands that end on their own go
// through dhctl(), which starts the child, drains both pipes and reaps it. The watch tests keep a
// dhctl_process instead: they wait for a number of printed lines, change a node directly in the
// server's tree, then signal the child and call finish(). Tests of sampling share a gauge with the
// server and use its read count to know what has been recorded. The restart tests stop a server,
// then serve again on its socket and port.
extern char** environ;

namespace {

using namespace dh_test;

// dhctl as a child process with its output on pipes. The destructor kills
// it if it still runs.
class dhctl_process {
  public:
    // `stdout_file`: standard output goes to that file instead.
    explicit dhctl_process(const std::vector<std::string>& args,
                           const char* stdout_file = nullptr) {
        // Nothing is stored in the members until the end of the constructor, so a failure here
        // leaves pid_, out_ and err_ at -1. poll() ignores negative descriptors, so finish() on
        // such an object runs out its deadline and returns -1.
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        // The child carries these actions out in the order they are added, before it executes the
        // program.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The file is opened as descriptor 1 without being created, so it must exist. The output
        // pipe is then unused, and out_ reports end of file once the parent has closed its write
        // end, so finish() works the same way for both cases.
        if (stdout_file != nullptr)
            posix_spawn_file_actions_addopen(&actions, 1, stdout_file, O_WRONLY, 0);
        else
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Both copies have to be made before the closefrom action that follows, because that one
        // closes the pipe's own descriptors in the child. A copy made by dup2 does not carry the
        // close-on-exec flag, so 1 and 2 survive into dhctl.
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // Nothing else of the test process: the servers' sockets, which are
        // not closed on exec, would keep their ports and backlogs alive in
        // dhctl after the servers stopped.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        // A cross-built dhctl runs through the emulator the test runs under.
        // The tests never change that variable.
        std::vector<std::string> argv_text;
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        if (const char* emulator = std::getenv("DH_TEST_EMULATOR");
            emulator != nullptr && *emulator != '\0')
            argv_text.emplace_back(emulator);
        // With an emulator the vector becomes {emulator, dhctl, arguments...}, without one {dhctl,
        // arguments...}. Its first element is in both cases the program that is spawned.
        argv_text.emplace_back(DHCTL_BINARY);
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        argv.reserve(argv_text.size() + 1);
        // The pointers refer to the strings inside argv_text, which therefore must not grow or
        // change from here until the spawn. The closing null pointer marks the end of the list for
        // posix_spawn().
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Failure is returned as an error number, and the pid is then unspecified. Setting it back
        // to -1 makes the destructor skip the kill and the wait.
        if (::posix_spawn(&pid_, argv.front(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        // The parent's copies of the write ends have just been closed. Were they still open,
        // reading would not reach end of file when dhctl exits, and finish() would wait out its
        // whole deadline.
        out_ = out[0];
        err_ = err[0];
    }

    ~dhctl_process() {
        // Once finish() has reaped the child its pid may belong to another process, so exited_
        // keeps the signal away from it. The wait after SIGKILL leaves no zombie behind when a
        // test ends early on a failed assertion.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }

    dhctl_process(const dhctl_process&) = delete;
    dhctl_process& operator=(const dhctl_process&) = delete;

    // Reads stdout until it holds `lines` lines (or the deadline passes).
    bool read_lines(std::size_t lines) {
        // One end time for the whole call. Each pass polls just for what is left of it, so output
        // that trickles in cannot stretch the wait beyond the deadline.
        const auto end = std::chrono::steady_clock::now() + deadline;
        // The count covers everything printed since the start, not just what is new: a test that
        // has waited for 2 lines waits for the next one with read_lines(3). Standard error is not
        // read here. A single read may bring in more lines than were asked for, and these stay in
        // out_text.
        while (static_cast<std::size_t>(std::count(out_text.begin(), out_text.end(), '\n')) <
               lines) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // A false from pump() means a timeout, end of file or a read error. If dhctl exits
            // early the wait therefore fails at once rather than at the deadline. A remainder
            // below one millisecond is rounded down to 0 and counts as passed.
            if (left.count() <= 0 || !pump(out_, out_text, static_cast<int>(left.count())))
                return false;
        }
        return true;
    }

    // Reads stderr until it holds `text` (or the deadline passes).
    bool read_err_until(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        // The search starts from the beginning of err_text each time, so text found by an earlier
        // call is found again at once. To wait for a second message, ask for words that the first
        // one does not contain.
        while (err_text.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !pump(err_, err_text, static_cast<int>(left.count())))
                return false;
        }
        return true;
    }

    // Sends the signal without waiting for its effect. The exit status has to be collected with
    // finish() afterwards.
    void signal(int sig) { ::kill(pid_, sig); }

    // Reads both streams to their end and waits for the exit status (-1 when
    // the deadline passes or the process died of a signal).
    int finish() {
        const auto end = std::chrono::steady_clock::now() + deadline;
        // Both streams are drained together. If one were read to its end first, dhctl could block
        // on a full pipe of the other, and neither side would move on.
        bool out_open = true, err_open = true;
        while (out_open || err_open) {
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // A timeout and a failed poll both give -1 and leave exited_ false, so the destructor
            // kills the child that is still running.
            if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) return -1;
            // Tests for any event, not just POLLIN: when the writer has gone a pipe may report a
            // hang-up alone, and the read that follows is what returns 0 and marks the stream as
            // ended.
            if (out_open && fds[0].revents != 0) out_open = read_some(out_, out_text);
            if (err_open && fds[1].revents != 0) err_open = read_some(err_, err_text);
        }
        int status = 0;
        // By now both streams have ended, which for dhctl normally means that it has exited or is
        // about to. This wait has no time limit of its own.
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        exited_ = true;
        // The flag is set as soon as the child is reaped, also when it died of a signal. A signal
        // death is reported as -1, so an expected status of 0 after SIGINT or SIGTERM proves that
        // dhctl handled the signal and left by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Everything read so far, never cut back. After a successful finish() both texts are complete;
    // before that they hold just what the read functions have fetched from their own stream.
    std::string out_text;
    std::string err_text;

  private:
    static bool read_some(int fd, std::string& into) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // End of file (0) and a read error (-1) are treated alike: the stream is over.
        if (n <= 0) return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    static bool pump(int fd, std::string& into, int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        // At most one read of up to 4096 bytes per call. The callers loop and check after each
        // piece whether they have what they want.
        return ::poll(&p, 1, timeout_ms) > 0 && read_some(fd, into);
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
};

// What one finished run left behind. A status of -1 means that there was no normal exit before the
// deadline.
struct result {
    int status;
    std::string out;
    std::string err;
};

result dhctl(const std::vector<std::string>& args) {
    // For commands that end by themselves. One that keeps running comes back as -1 after the
    // deadline, and the destructor of p then kills it.
    dhctl_process p(args);
    const int status = p.finish();
    return {status, p.out_text, p.err_text};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    // Just lines that end in a newline are returned, so "a\nb\nc" gives {"a", "b"}. A line cut off
    // in the middle shows up as one too few in the tests' size checks.
    for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(text.substr(pos, nl - pos));
    return lines;
}

// A JSON value as dhctl prints it.
std::string dhctl_json(const rapidjson::Value& v) {
    // The compact writer keeps the difference between number types: a float of 7 becomes "7.0" and
    // an unsigned 7 becomes "7". Comparing the text therefore checks the type along with the
    // value.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    v.Accept(writer);
    return {buffer.GetString(), buffer.GetSize()};
}

// --socket PATH or --port N of `server`, then `args`.
std::vector<std::string> args_for(const test_server& server, bool unix_socket,
                                  std::vector<std::string> args) {
    // The connection options go in front of the command, as in {"--port", "N", "get",
    // "data/version"}. With empty args the result is the connection options alone, which
    // OptionsMayFollowTheCommand relies on.
    std::vector<std::string> all;
    if (unix_socket) {
        all = {"--socket", server.socket_path()};
    } else {
        all = {"--port", std::to_string(server.port())};
    }
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// The parameter chooses the transport: true is the Unix socket, false is TCP. The fixture is built
// anew for each test and transport, so values and history left by one test do not reach the next.
class Dhctl : public ::testing::TestWithParam<bool> {
  protected:
    // --socket PATH or --port N, per the parameter.
    std::vector<std::string> with(std::vector<std::string> args) {
        return args_for(server, GetParam(), std::move(args));
    }

    // Uses the default limits, under which the daemon takes no samples. DhctlSamples is the
    // counterpart with sampling on.
    test_server server;
};

TEST_P(Dhctl, PrintsValuesAndErrorsWithTheirExitStatus) {
    // Lets through reads that the tree's owner would otherwise hold up, before the first request
    // is sent.
    server.tree().owner->release();
    struct dhctl_case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // x is refused by dhctl itself, with status 2, because it is not JSON. The quoted form "\"x\""
    // is valid JSON, so it is sent and the daemon refuses its type with error -22 and status 1.
    // The table has both cases.
    const std::string not_json =
        "dhctl: The value x is not JSON. A value is a number (17.5), true or false, or a string "
        "in double quotes, which the shell needs quoted: dhctl set config/level '\"x\"'\n";
    // The cases run in this order against one server and build on each other: config/level is set
    // to 5 and read as 5.0, set to 20.2 and read back as the nearest float widened to a double,
    // then reset to null. The later listings of config expect that null, so a new case that sets
    // the node belongs before the reset or needs one of its own.
    const std::vector<dhctl_case> cases = {
        {{"get", "data/version"}, 0, "\"1.2.3\"\n", ""},
        // --raw: a string without its quotes, any other value as JSON.
        {{"get", "data/version", "--raw"}, 0, "1.2.3\n", ""},
        {{"-r", "ls", "data/version"}, 0, "data/version 1.2.3\n", ""},
        {{"get", "-r", "data/status"}, 0, "0\n", ""},
        {{"set", "config/level", "5"}, 0, "", ""},
        {{"get", "config/level"}, 0, "5.0\n", ""},
        // A float's every digit as the daemon wrote it.
        {{"set", "config/level", "20.2"}, 0, "", ""},
        {{"get", "config/level"}, 0, "20.200000762939454\n", ""},
        {{"set", "command/reboot", "true"}, 0, "true\n", ""},
        {{"reset", "config/level"}, 0, "", ""},
        {{"get", "config/level"}, 0, "null\n", ""},
        {{"ls", "config"}, 0, "config/level null\n", ""},
        {{"ls", "command/"}, 0, "command/reboot\n", ""},
        {{"ls", "--json", "config"}, 0, "{\"config/level\":{\"value\":null}}\n", ""},
        {{"ls", "--names", "data/fail"},
         0,
         "data/fail/arg\ndata/fail/io\ndata/fail/novalue\ndata/fail/other\ndata/fail/runtime\n",
         ""},
        {{"ls", "--names", "data/version"}, 0, "data/version\n", ""},
        {{"get", "config/"}, 0, "{\"values\":{\"config/level\":null},\"errors\":{}}\n", ""},
        {{"info", "data/version"},
         0,
         "{\n  \"type\": \"const value\",\n  \"valueType\": \"string\",\n  \"capabilities\": {\n"
         "    \"read\": true\n  }\n}\n",
         ""},
        // The daemon's errors: status 1.
        {{"get", "data/nope"}, 1, "", "error -2: No such node: data/nope\n"},
        {{"ls", "nope"}, 1, "", "error -2: No node under nope\n"},
        {{"get", "data/fail/io"}, 1, "", "error -5: Module did not answer\n"},
        // A listing in which a node failed: printed whole, status 1, nothing
        // more said (ls -l: DhctlList below; a command, which has no value,
        // is no failure: ls command/ above; --names reads no value).
        {{"ls", "data/fail"},
         1,
         "data/fail/arg (error -22: Bad argument)\n"
         "data/fail/io (error -5: Module did not answer)\n"
         "data/fail/novalue (error -61: No value)\n"
         "data/fail/other (error -1: Other failure)\n"
         "data/fail/runtime (error -1: Runtime error (boom))\n",
         ""},
        {{"ls", "data/fail/io", "--json"},
         1,
         "{\"data/fail/io\":{\"error\":{\"code\":-5,\"message\":\"Module did not answer\"}}}\n",
         ""},
        {{"get", "data/fail/"},
         1,
         "{\"values\":{},\"errors\":{\"data/fail/arg\":{\"code\":-22,\"message\":\"Bad "
         "argument\"},\"data/fail/io\":{\"code\":-5,\"message\":\"Module did not answer\"},"
         "\"data/fail/novalue\":{\"code\":-61,\"message\":\"No value\"},\"data/fail/other\":{"
         "\"code\":-1,\"message\":\"Other failure\"},\"data/fail/runtime\":{\"code\":-1,"
         "\"message\":\"Runtime error (boom)\"}}}\n",
         ""},
        {{"get", "command/reboot"},
         1,
         "",
         "error -95: Operation not supported\n"
         "hint: command/reboot is a command: run it with 'dhctl set command/reboot true'\n"},
        {{"set", "config/level", "\"x\""},
         1,
         "",
         "error -22: Invalid value type: expected float, got string\n"},
        // Usage errors: status 2, nothing sent.
        {{"set", "config/level", "x"}, 2, "", not_json},
        {{"get"},
         2,
         "",
         "dhctl: Wrong number of arguments for get (dhctl get PATH...) (dhctl --help for usage)\n"},
        {{"fly"}, 2, "", "dhctl: Unknown command fly (dhctl --help for usage)\n"},
        {{"set", "config/level", "1", "--json"},
         2,
         "",
         "dhctl: --json applies to ls, get and series only (dhctl --help for usage)\n"},
    };
    for (const auto& c : cases) {
        // Each case is a new process, so what carries over from one to the next is the daemon's
        // state alone.
        const auto r = dhctl(with(c.args));
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_P(Dhctl, GetOfSeveralNodesGoesOnPastTheOnesThatFail) {
    server.tree().owner->release();
    struct get_case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // Each failing path has its line on standard error, in the order asked. The text is the same
    // with --json: among several paths the failures stay out of the JSON object, unlike a get of a
    // folder, which has an "errors" member.
    const std::string failures =
        "data/fail/io: error -5: Module did not answer\n"
        "data/nope: error -2: No such node: data/nope\n";
    // With --json the answer is one object keyed by path, so data/version asked for twice appears
    // once. The mixed cases put the failing paths in the middle, which shows that data/status
    // after them is still read.
    const std::vector<get_case> cases = {
        {{"get", "data/version", "data/status"}, 0, "data/version \"1.2.3\"\ndata/status 0\n", ""},
        {{"get", "-r", "data/version", "data/status"},
         0,
         "data/version 1.2.3\ndata/status 0\n",
         ""},
        {{"get", "--json", "data/version", "data/status", "data/version"},
         0,
         "{\"data/version\":\"1.2.3\",\"data/status\":0}\n",
         ""},
        // One path: its value alone, or as the one member of the object.
        {{"get", "data/version", "--json"}, 0, "{\"data/version\":\"1.2.3\"}\n", ""},
        // A node that fails is told with its path; the others are printed,
        // in the order asked, and the status says something failed.
        {{"get", "data/version", "data/fail/io", "data/nope", "data/status"},
         1,
         "data/version \"1.2.3\"\ndata/status 0\n",
         failures},
        {{"get", "--json", "data/version", "data/fail/io", "data/nope", "data/status"},
         1,
         "{\"data/version\":\"1.2.3\",\"data/status\":0}\n",
         failures},
        {{"get", "command/reboot", "data/status"},
         1,
         "data/status 0\n",
         "command/reboot: error -95: Operation not supported\n"
         "hint: command/reboot is a command: run it with 'dhctl set command/reboot true'\n"},
        // A folder is listed alone; among several paths it is refused
        // before anything is read.
        {{"get", "data/version", "config/"},
         2,
         "",
         "dhctl: get of several paths takes nodes, not a folder like 'config/' (dhctl ls lists "
         "one) (dhctl --help for usage)\n"},
    };
    for (const auto& c : cases) {
        const auto r = dhctl(with(c.args));
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_P(Dhctl, OptionsMayFollowTheCommand) {
    // An empty command yields just the transport's options, which are then appended, giving for
    // example "get data/version --port N".
    auto args = with({});
    std::vector<std::string> after{"get", "data/version"};
    after.insert(after.end(), args.begin(), args.end());
    const auto r = dhctl(after);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\"1.2.3\"\n");
    // A negative value is no option.
    const auto negative = dhctl(with({"set", "config/level", "-2.5"}));
    EXPECT_EQ(negative.status, 0) << negative.err;
    // -2.5 has an exact float form, so it comes back with the same digits, unlike 20.2 above.
    EXPECT_EQ(dhctl(with({"get", "config/level"})).out, "-2.5\n");

    const auto health = dhctl(with({"health"}));
    EXPECT_EQ(health.status, 0) << health.err;
    const auto up = parse_json(health.out);
    EXPECT_STREQ(up["status"].GetString(), "up");
    EXPECT_STREQ(up["handler"].GetString(), "testd");
}

TEST_P(Dhctl, HistoryPrintsOneEntryPerLine) {
    // Set directly on the node, without a request. Each change makes one history entry, and the
    // fresh server has none before them, hence the two lines expected.
    server.tree().status->set_value(1);
    server.tree().status->set_value(2);
    const auto all = dhctl(with({"history"}));
    ASSERT_EQ(all.status, 0) << all.err;
    ASSERT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 2);
    const auto first = parse_json(all.out.substr(0, all.out.find('\n')));
    EXPECT_EQ(first["value"].GetUint(), 1u);

    // --since excludes the number it is given: with the sequence number of the change to 1, just
    // the change to 2 is left.
    const auto since =
        dhctl(with({"history", "--since", std::to_string(first["seq"].GetUint64())}));
    ASSERT_EQ(since.status, 0);
    EXPECT_EQ(parse_json(since.out)["value"].GetUint(), 2u);
    const auto bad = dhctl(with({"history", "--since", "x"}));
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "dhctl: Invalid sequence number: x (dhctl --help for usage)\n");

    // The history now holds two entries of data/status and this one. The prefix has to leave out
    // the first two.
    server.tree().level->set("config/level", parse_json("3"));
    const auto under = dhctl(with({"history", "--prefix", "config"}));
    ASSERT_EQ(under.status, 0) << under.err;
    ASSERT_EQ(std::count(under.out.begin(), under.out.end(), '\n'), 1) << under.out;
    EXPECT_STREQ(parse_json(under.out)["path"].GetString(), "config/level");
}

TEST_P(Dhctl, WatchPrintsEventsUntilInterrupted) {
    // The snapshots must be read before the value is changed. They show that both subscriptions
    // are in place; a change made earlier could be part of the snapshot, and the third line would
    // not come.
    dhctl_process watch(with({"watch", "data/status", "config/level"}));
    ASSERT_TRUE(watch.read_lines(2)) << watch.err_text;  // the two snapshots
    server.tree().status->set_value(7);
    ASSERT_TRUE(watch.read_lines(3)) << watch.err_text;
    watch.signal(SIGINT);
    EXPECT_EQ(watch.finish(), 0) << watch.err_text;

    std::vector<std::string> lines;
    for (std::size_t pos = 0, nl; (nl = watch.out_text.find('\n', pos)) != std::string::npos;
         pos = nl + 1)
        lines.push_back(watch.out_text.substr(pos, nl - pos));
    // Nothing may follow the change: a repeated snapshot or a second event would make a fourth
    // line.
    ASSERT_EQ(lines.size(), 3u);
    const auto change = parse_json(lines[2]);
    EXPECT_STREQ(change["event"].GetString(), "valueChanged");
    EXPECT_STREQ(change["path"].GetString(), "data/status");
    EXPECT_EQ(change["value"].GetUint(), 7u);
    // The sequence number marks an entry of the history, that is a change. The reconnect tests
    // below use its absence to recognise current values.
    EXPECT_TRUE(change.HasMember("seq"));
    // The server learns of the closed connection in its own time after dhctl has exited, so the
    // subscriber count is polled rather than checked once.
    EXPECT_TRUE(eventually([&] { return server.tree().status->subscriber_count() == 0; }));
}

TEST_P(Dhctl, WatchOfAnUnknownNodeFails) {
    // data/status alone could be watched, but one unknown path ends the whole command. Had it gone
    // on with the other node, finish() would have returned -1 at the deadline.
    const auto r = dhctl(with({"watch", "data/status", "data/nope"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error -2: No such node: data/nope\n");
}

TEST_P(Dhctl, WatchTimestampsPutTheTimeOfReceiptFirst) {
    dhctl_process watch(with({"watch", "--timestamps", "data/status"}));
    ASSERT_TRUE(watch.read_lines(1)) << watch.err_text;
    watch.signal(SIGINT);
    EXPECT_EQ(watch.finish(), 0) << watch.err_text;
    const std::string& line = watch.out_text;
    // 2026-12-16T13:56:27.123Z {"event":...}
    ASSERT_GT(line.size(), 25u);
    // The stamp is 24 characters long: the date takes 0 to 9, T is at 10, the milliseconds are at
    // 20 to 22 and Z is at 23. A space follows at 24, and the JSON starts at 25.
    EXPECT_EQ(line[10], 'T');
    EXPECT_EQ(line.substr(23, 2), "Z ");
    EXPECT_STREQ(parse_json(line.substr(25))["event"].GetString(), "valueChanged");
}

TEST_P(Dhctl, WatchOfAReadingNeedsTheDaemonToSample) {
    // This server samples nothing: a reading, which has no change events,
    // cannot be followed.
    const auto watch = dhctl(with({"watch", "data/status", "data/other"}));
    EXPECT_EQ(watch.status, 1);
    // The known, subscribable data/status does not save the command: a path that cannot be
    // followed fails the whole watch.
    EXPECT_EQ(watch.err,
              "error -95: data/other cannot be subscribed to, and the daemon samples no readings "
              "(sampling is off)\n");
    // series still lists the changes of the nodes that publish them, and
    // says why the readings have none.
    const auto series = dhctl(with({"series", "data/"}));
    // Leaving out the readings is no failure of series. The explanation goes to standard error, so
    // a script reading standard output sees nothing but entries.
    EXPECT_EQ(series.status, 0);
    EXPECT_NE(series.out.find(" data/status 0\n"), std::string::npos) << series.out;
    EXPECT_EQ(series.out.find("data/other"), std::string::npos) << series.out;
    EXPECT_EQ(series.err,
              "dhctl: the daemon samples no readings (sampling is off): only nodes with change "
              "events have entries\n");
}

TEST_P(Dhctl, BashCompletionOffersCommandsAndTheDaemonsPaths) {
    // The paths come from the descriptions: the owner's node that blocks
    // a read (data/slow, not released) does not hold the completion up.
    const auto complete = [&](const std::vector<std::string>& words) {
        // Plays the part of bash: the words typed so far go into COMP_WORDS, and COMP_CWORD is the
        // index of the last one, which is being completed. For {dhctl, "he"} the index is 1. Each
        // word is put in single quotes, so it must not contain one itself.
        std::string script = "source " DHCTL_COMPLETION "; COMP_WORDS=(";
        for (const auto& w : words) script += "'" + w + "' ";
        script += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                  "; _dhctl; printf '%s\\n' \"${COMPREPLY[@]}\"";
        // The script prints each entry of COMPREPLY on its own line, and the checks below compare
        // that output whole. They therefore fix the order of the offers as well as their number.
        const auto done = test_support::run_program({"/bin/bash", "-c", script});
        EXPECT_EQ(done.status, 0) << done.err;
        return done.out;
    };
    auto words = with({"get", "data/fail/a"});
    // Bash counts the program's name as word 0, and with() does not supply it.
    words.insert(words.begin(), DHCTL_BINARY);
    EXPECT_EQ(complete(words), "data/fail/arg\n");
    EXPECT_EQ(complete({DHCTL_BINARY, "he"}), "health\nhelp\n");
    EXPECT_EQ(complete({DHCTL_BINARY, "ls", "--j"}), "--json\n");
    EXPECT_EQ(complete({DHCTL_BINARY, "se"}), "set\nseries\n");
    EXPECT_EQ(complete({DHCTL_BINARY, "series", "--s"}), "--socket\n--since\n");
    EXPECT_EQ(complete({DHCTL_BINARY, "get", "--r"}), "--raw\n");
    EXPECT_EQ(complete({DHCTL_BINARY, "ls", "--l"}), "--long\n");
    EXPECT_EQ(complete({DHCTL_BINARY, "watch", "--o"}), "--once\n");
    EXPECT_EQ(complete({DHCTL_BINARY, "--v"}), "--version\n");
    // The daemon named by -p, as a word of its own or joined.
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(complete({DHCTL_BINARY, "-p", port, "get", "data/fail/a"}), "data/fail/arg\n");
    EXPECT_EQ(complete({DHCTL_BINARY, "get", "-p" + port, "data/fail/n"}), "data/fail/novalue\n");
    words = with({"series", "data/fail/i"});
    words.insert(words.begin(), DHCTL_BINARY);
    EXPECT_EQ(complete(words), "data/fail/io\n");
}

INSTANTIATE_TEST_SUITE_P(Transports, Dhctl, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "UnixSocket" : "Tcp"; });

// A reading the test sets, read from the "device" on every get; counts the
// reads (the sampler's).
class gauge {
  public:
    // Runs on the server's side while the test changes the value from its own thread. The read is
    // counted and announced before the possible throw, so wait_reads() works for a failing gauge
    // too.
    float read() {
        std::lock_guard lock(mutex_);
        ++reads_;
        changed_.notify_all();
        if (failing_) throw dh::api::dh_error(-5, "Module did not answer");
        return value_;
    }
    // Also ends a failure set by fail(), so the next read returns v.
    void set(float v) {
        std::lock_guard lock(mutex_);
        value_ = v;
        failing_ = false;
    }
    void fail() {
        std::lock_guard lock(mutex_);
        failing_ = true;
    }
    // Waits for `n` reads more than have begun so far. A read begins only
    // once the one before it has been recorded as a sample.
    bool wait_reads(unsigned int n) {
        std::unique_lock lock(mutex_);
        // The target is relative to the moment of the call. After set(), wait_reads(2) is what
        // guarantees one recorded sample of the new value: with 5 reads so far the target is 7,
        // read 6 returns the new value, and the start of read 7 shows that 6 has been recorded.
        // Waiting for 1 would only show that the read had begun.
        const unsigned int target = reads_ + n;
        return changed_.wait_for(lock, deadline, [&] { return reads_ >= target; });
    }

  private:
    // Guards the value, the failure flag and the count.
    std::mutex mutex_;
    std::condition_variable changed_;
    // 17.5, like the 18.0 the tests set, has an exact binary form, so it can be compared for
    // equality after its way through JSON.
    float value_ = 17.5f;
    bool failing_ = false;
    unsigned int reads_ = 0;
};

dh_api_limits sampling() {
    dh_api_limits limits;
    // Short enough for the tests to wait for several samples in well under a second. The daemon
    // reports it in the answer to series as 0.1 seconds.
    limits.sample_interval = std::chrono::milliseconds(100);
    return limits;
}

// Milliseconds since 1970 as dhctl prints them.
std::string iso_ms(std::int64_t unix_ms) {
    // Whole seconds go through gmtime_r() and the remainder is added as three digits:
    // 1700000000123 gives 2023-11-14T22:13:20.123Z. Meant for times from 1970 on, as the remainder
    // of a negative number would be negative.
    const auto t = static_cast<std::time_t>(unix_ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    static_cast<void>(
        std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(unix_ms % 1000)));
    return buf;
}

std::string run_of(const test_server& server) {
    // Asks the daemon over its Unix socket whatever transport the test uses, and without dhctl, so
    // that the expected run does not come from the program under test.
    client<net::local::stream_protocol> c(unix_endpoint(server.socket_path()));
    return parse_json(c.get("/v1/health").body())["run"].GetString();
}

// A server that samples every 100 ms (its ring holds 19 s), with the reading data/gain.
class DhctlSamples : public ::testing::TestWithParam<bool> {
  protected:
    // The members are built before this body runs, so both the server and the gauge exist when the
    // node is added.
    DhctlSamples() {
        server.tree().owner->release();
        dh::api::volatile_value<&gauge::read>::create(server.api().get_db(), "data/gain", gain);
    }

    std::vector<std::string> with(std::vector<std::string> args) {
        return args_for(server, GetParam(), std::move(args));
    }

    test_server server{sampling()};
    std::shared_ptr<gauge> gain = std::make_shared<gauge>();
};

TEST_P(DhctlSamples, WatchFollowsAReadingBesideSubscribedNodes) {
    // The two paths are followed in different ways: data/status by its change events, data/gain by
    // its samples.
    dhctl_process watch(with({"watch", "data/status", "data/gain"}));
    // The snapshot of data/status and the latest sample of data/gain, in
    // either order.
    ASSERT_TRUE(watch.read_lines(2)) << watch.err_text;
    // Were unchanged samples printed, the next line read would be another 17.5 and the check for
    // 18.0 at index 2 would fail.
    ASSERT_TRUE(gain->wait_reads(3));  // samples of an unchanged value: no line
    gain->set(18.0f);
    ASSERT_TRUE(watch.read_lines(3)) << watch.err_text;
    // Changed only after the line for 18.0 has been read. Events and samples reach dhctl
    // separately, so two changes made together could be printed in either order.
    server.tree().status->set_value(7);
    ASSERT_TRUE(watch.read_lines(4)) << watch.err_text;
    watch.signal(SIGINT);
    EXPECT_EQ(watch.finish(), 0);
    EXPECT_EQ(watch.err_text, "");

    const auto lines = lines_of(watch.out_text);
    ASSERT_EQ(lines.size(), 4u) << watch.out_text;
    const auto first = parse_json(lines[0]);
    // Sorts out which of the first two lines is which; from index 2 on the order is fixed by the
    // waits above.
    const bool status_first = std::string(first["path"].GetString()) == "data/status";
    const auto snapshot = parse_json(lines[status_first ? 0 : 1]);
    const auto at_start = parse_json(lines[status_first ? 1 : 0]);
    const auto changed = parse_json(lines[2]);
    const auto event = parse_json(lines[3]);
    EXPECT_STREQ(snapshot["path"].GetString(), "data/status");
    for (const auto* sample : {&at_start, &changed}) {
        EXPECT_STREQ((*sample)["event"].GetString(), "valueChanged");
        EXPECT_STREQ((*sample)["path"].GetString(), "data/gain");
        // The full form with milliseconds and Z has 24 characters.
        EXPECT_EQ(std::string((*sample)["time"].GetString()).size(), 24u);
        EXPECT_FALSE(sample->HasMember("seq"));  // samples are not in the history
    }
    EXPECT_EQ(at_start["value"].GetDouble(), 17.5);
    EXPECT_EQ(changed["value"].GetDouble(), 18.0);
    EXPECT_STREQ(event["path"].GetString(), "data/status");
    EXPECT_EQ(event["value"].GetUint(), 7u);
    EXPECT_TRUE(event.HasMember("seq"));
}

TEST_P(DhctlSamples, WatchPrintsAFailedSampleOnceAtItsTime) {
    // Failing has to be the latest recorded state before the watch starts. Otherwise its first
    // line could be a good sample of 17.5 taken earlier.
    gain->fail();
    ASSERT_TRUE(gain->wait_reads(2));  // a failed sample is recorded
    dhctl_process watch(with({"watch", "--timestamps", "data/gain"}));
    ASSERT_TRUE(watch.read_lines(1)) << watch.err_text;
    ASSERT_TRUE(gain->wait_reads(3));  // the same failure again: no line
    // This is the value the gauge had before it failed. It is printed all the same, because the
    // sample before it was an error.
    gain->set(17.5f);
    ASSERT_TRUE(watch.read_lines(2)) << watch.err_text;
    // Only samples are followed: the wait between polls ends on SIGTERM too.
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.finish(), 0);
    EXPECT_EQ(watch.err_text, "");

    const auto lines = lines_of(watch.out_text);
    ASSERT_EQ(lines.size(), 2u) << watch.out_text;
    for (const auto& line : lines) {
        // The sample's time first, as the line's "time".
        ASSERT_GT(line.size(), 25u);
        EXPECT_EQ(parse_json(line.substr(25))["time"].GetString(), line.substr(0, 24));
    }
    const auto failed = parse_json(lines[0].substr(25));
    // A failed sample has an event name of its own and an "error" member in place of "value".
    EXPECT_STREQ(failed["event"].GetString(), "error");
    EXPECT_STREQ(failed["path"].GetString(), "data/gain");
    EXPECT_EQ(failed["error"]["code"].GetInt(), -5);
    EXPECT_TRUE(failed["error"]["message"].IsString());
    EXPECT_EQ(parse_json(lines[1].substr(25))["value"].GetDouble(), 17.5);
}

TEST_P(DhctlSamples, WatchOfWhatIsNeitherSubscribedNorSampledFails) {
    // A command has no events and no samples.
    const auto r = dhctl(with({"watch", "data/gain", "command/reboot"}));
    // data/gain alone could be followed here. The command node fails the whole watch, and as
    // sampling is on, the message differs from the one about sampling being off.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error -95: Subscription not supported: command/reboot\n");
}

TEST_P(DhctlSamples, SeriesPrintsTheSamplesAsLinesOrAsTheDaemonsAnswer) {
    // Together with the next two lines this gives at least four samples. With no earlier reads,
    // reads 1 to 3 return 17.5, read 4 returns 18.0, and the start of read 5 shows that the fourth
    // has been recorded.
    ASSERT_TRUE(gain->wait_reads(3));
    gain->set(18.0f);
    ASSERT_TRUE(gain->wait_reads(2));

    const auto json = dhctl(with({"series", "data/gain", "--json"}));
    ASSERT_EQ(json.status, 0) << json.err;
    const auto answer = parse_json(json.out);
    EXPECT_EQ(answer["run"].GetString(), run_of(server));
    EXPECT_DOUBLE_EQ(answer["interval"].GetDouble(), 0.1);
    // Each entry is a pair: the time in milliseconds, then the value.
    const auto& samples = answer["series"]["data/gain"];
    ASSERT_GE(samples.Size(), 4u);
    EXPECT_EQ(samples[samples.Size() - 1][1].GetDouble(), 18.0);

    // After the second sample: the same entries, as lines, from the third on.
    const std::int64_t since = samples[1][0].GetInt64();
    const auto text = dhctl(with({"series", "data/gain", "--since", std::to_string(since)}));
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    const auto lines = lines_of(text.out);
    // Sampling goes on between the two dhctl runs, so the text may hold more entries than the JSON
    // did. Those the two have in common are compared: the first two are cut off by --since, so
    // samples[2] belongs to lines[0].
    ASSERT_GE(lines.size(), samples.Size() - 2);
    for (rapidjson::SizeType i = 2; i < samples.Size(); ++i) {
        // The text form writes a whole number without a fraction, so 18.0 appears as 18.
        const auto value = samples[i][1].GetDouble() == 18.0 ? "18" : "17.5";
        EXPECT_EQ(lines[i - 2], iso_ms(samples[i][0].GetInt64()) + " data/gain " + value);
    }
    const auto after = parse_json(
        dhctl(with({"series", "data/gain", "--since", std::to_string(since), "--json"})).out);
    // --since excludes its own time in the JSON form too: given the time of samples[1], the answer
    // starts with samples[2].
    EXPECT_EQ(after["series"]["data/gain"][0][0].GetInt64(), samples[2][0].GetInt64());

    // A folder: every node under it, failed samples with their codes.
    const auto folder = dhctl(with({"series", "data/fail"}));
    // Failed samples are entries like others and leave the status at 0, whereas ls and get of the
    // same folder end with 1.
    ASSERT_EQ(folder.status, 0) << folder.err;
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z data/fail/\w+ error -\d+)");
    // This loop would also pass on empty output; the two searches after it make sure that there
    // are entries.
    for (const auto& l : lines_of(folder.out)) EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_NE(folder.out.find(" data/fail/io error -5\n"), std::string::npos);
    EXPECT_NE(folder.out.find(" data/fail/arg error -22\n"), std::string::npos);

    const auto none = dhctl(with({"series", "data/nope"}));
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "error -2: No such node: data/nope\n");
}

INSTANTIATE_TEST_SUITE_P(Transports, DhctlSamples, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "UnixSocket" : "Tcp"; });

// A daemon restarted under the same socket: watch says so and starts over,
// printing the new run's latest sample even though its value is the same.
TEST(DhctlRun, WatchStartsOverWhenTheRunChanges) {
    // Both servers run throughout, each with its own run and its own gauge at the same 17.5. Equal
    // values make the new run the sole reason to print the sample again.
    test_server before(sampling());
    test_server after(sampling());
    auto gain_before = std::make_shared<gauge>();
    auto gain_after = std::make_shared<gauge>();
    dh::api::volatile_value<&gauge::read>::create(before.api().get_db(), "data/gain", gain_before);
    dh::api::volatile_value<&gauge::read>::create(after.api().get_db(), "data/gain", gain_after);
    // The second server needs a recorded sample before the switch, so that the watch finds a
    // latest one there.
    ASSERT_TRUE(gain_after->wait_reads(2));
    // dhctl reaches the daemon through a link that is turned to the other
    // daemon at once: no request finds nobody there.
    temp_folder tmp;
    const std::string link = tmp.path() + "/daemon";
    ASSERT_EQ(::symlink(before.socket_path().c_str(), link.c_str()), 0);

    dhctl_process watch({"--socket", link, "watch", "data/gain"});
    ASSERT_TRUE(watch.read_lines(1)) << watch.err_text;
    const std::string turned = tmp.path() + "/turned";
    // symlink() does not replace an existing name, so the new link is made under another one and
    // moved over the old. rename() does that in one step.
    ASSERT_EQ(::symlink(after.socket_path().c_str(), turned.c_str()), 0);
    ASSERT_EQ(::rename(turned.c_str(), link.c_str()), 0);
    // One line from the first run, then the newRun event and the new run's sample.
    ASSERT_TRUE(watch.read_lines(3)) << watch.err_text;
    watch.signal(SIGINT);
    EXPECT_EQ(watch.finish(), 0);

    const auto lines = lines_of(watch.out_text);
    ASSERT_EQ(lines.size(), 3u) << watch.out_text;
    EXPECT_EQ(parse_json(lines[0])["value"].GetDouble(), 17.5);
    EXPECT_EQ(lines[1], R"({"event":"newRun","run":")" + run_of(after) + R"("})");
    EXPECT_EQ(parse_json(lines[2])["value"].GetDouble(), 17.5);
}

TEST(DhctlUsage, ShortOptionsStandAloneOrJoined) {
    test_server server;
    const std::string port = std::to_string(server.port());
    // In -rp the r takes no value and the p takes the next word, while in -pN the number is joined
    // to the letter. The last two cases go together: the second reads the -4 that the first has
    // set.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-p", port, "get", "data/version"}, "\"1.2.3\"\n"},
        {{"get", "data/version", "-p" + port, "-r"}, "1.2.3\n"},
        {{"-rp", port, "get", "data/version"}, "1.2.3\n"},
        // A negative number stays a value.
        {{"-p", port, "set", "config/level", "-4"}, ""},
        {{"-p", port, "get", "config/level"}, "-4.0\n"},
    };
    for (const auto& [args, out] : cases) {
        const auto r = dhctl(args);
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, out);
    }
}

// A reading whose description names its unit.
class gauge_with_unit : public dh::api::volatile_value<&gauge::read> {
  public:
    using volatile_value::get_info;
    using volatile_value::volatile_value;
    dh_json_value get_info(dh_json_allocator& alloc) override {
        // The description stays that of the base class, with a unit added. ls -l shows it as a
        // fifth column, which lines for nodes without a unit do not have.
        dh_json_value info = volatile_value::get_info(alloc);
        info.AddMember("unit", "dB", alloc);
        return info;
    }
};

// The cells of an `ls -l` line: columns are two or more spaces apart.
std::vector<std::string> cells_of(const std::string& line) {
    std::vector<std::string> cells;
    std::size_t pos = 0;
    while (pos < line.size()) {
        // Two spaces separate cells while a single one belongs to the text, so "data/status  0
        // unsigned int  r--s" gives four cells with "unsigned int" whole.
        const auto gap = line.find("  ", pos);
        cells.push_back(line.substr(pos, gap - pos));
        if (gap == std::string::npos) break;
        // A gap can be wider than two spaces because the columns are padded; the next cell starts
        // after all of them.
        pos = line.find_first_not_of(' ', gap);
    }
    return cells;
}

TEST(DhctlList, LongListingShowsValueTypeAccessAndUnitInColumns) {
    test_server server;
    server.tree().owner->release();
    const auto gain = std::make_shared<gauge>();
    dh::api::detail::create_node<gauge_with_unit>(server.api().get_db(), "data/gain", gain);
    const auto r = dhctl({"--socket", server.socket_path(), "ls", "-l"});
    // The nodes under data/fail/ fail: listed all the same, and status 1.
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    std::map<std::string, std::vector<std::string>> rows;
    // Collects the column at which the fourth cell starts in each line. The cell is searched for
    // together with the two spaces before it, and 2 is added to step over them. One distinct value
    // at the end means that all lines are aligned.
    std::set<std::size_t> access_columns;
    for (const auto& line : lines) {
        EXPECT_NE(line.back(), ' ') << line;
        const auto cells = cells_of(line);
        // Path, value, type and access are always there; the unit is optional. Without this check
        // cells[3] could be read past the end.
        ASSERT_GE(cells.size(), 4u) << line;
        rows[cells[0]] = cells;
        // Aligned: every line's ACCESS starts at the same column.
        access_columns.insert(line.find("  " + cells[3]) + 2);
    }
    EXPECT_EQ(access_columns.size(), 1u) << r.out;
    // A selection of the rows, one or more per kind of node. The access column has four fixed
    // places with a dash for what a node does not offer. A command has no value and shows a dash
    // there, and a failed read shows its error in the value's place.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"config/level", {"config/level", "1.0", "float", "rw-s"}},
        {"data/status", {"data/status", "0", "unsigned int", "r--s"}},
        {"data/version", {"data/version", "\"1.2.3\"", "string", "r---"}},
        {"command/reboot", {"command/reboot", "-", "bool", "--x-"}},
        {"data/fail/io", {"data/fail/io", "(error -5: Module did not answer)", "float", "r---"}},
        {"data/gain", {"data/gain", "17.5", "float", "r---", "dB"}},
    };
    // A path missing from the output yields an empty row here, so it is reported as a mismatch
    // with the whole listing.
    for (const auto& [path, cells] : expected) EXPECT_EQ(rows[path], cells) << r.out;

    // One node, a string without its quotes.
    const auto one = dhctl({"--socket", server.socket_path(), "ls", "-lr", "data/version"});
    EXPECT_EQ(one.out, "data/version  1.2.3  string  r---\n");
}

// The API object of a stopped test_server serving again: the same nodes,
// history and run, on the same socket and port, until destroyed.
class serving_again {
  public:
    explicit serving_again(test_server& server) : api_(server.api()) {
        // start() serves until stop() is called, so it needs a thread of its own. The constructor
        // does not wait until the server is reachable; the test sees that by the lines the watch
        // prints.
        thread_ = std::thread([this] {
            // An exception leaving the thread's function would end the whole test program. Caught
            // here, it becomes a failure of the current test.
            try {
                api_.start();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "start() failed: " << e.what();
            }
        });
    }
    ~serving_again() {
        // stop() has to come first, as it is what makes start() return and the join possible.
        api_.stop();
        thread_.join();
    }
    serving_again(const serving_again&) = delete;
    serving_again& operator=(const serving_again&) = delete;

  private:
    // Refers to the API object of the test_server, so that server must outlive this one. In the
    // test it is declared earlier in the same scope and thus destroyed later.
    device_handler_api& api_;
    std::thread thread_;
};

// Another daemon on the socket and port of a stopped test_server: a new run
// with the test tree.
class next_run {
  public:
    next_run(const test_server& stopped, const dh_api_limits& limits) {
        // Puts the new daemon in the stopped server's folder, and it takes that server's port
        // below, so dhctl finds it under the address it already has. The earlier server must have
        // stopped by then.
        set_handlers_dir(stopped.folder());
        api_ = std::make_unique<device_handler_api>("/tmp/device_handlers/testd", stopped.port(),
                                                    false, limits);
        tree_ = std::make_unique<test_tree>(api_->get_db());
    }
    ~next_run() {
        // Releases the owner before stopping, so that no read still blocked there holds up the end
        // of the daemon.
        tree_->owner->release();
        api_->stop();
        // The thread exists only if the test called start(); an assertion may have ended the test
        // before that.
        if (thread_.joinable()) thread_.join();
    }
    next_run(const next_run&) = delete;
    next_run& operator=(const next_run&) = delete;

    // Serves, once the test has added its nodes.
    void start() {
        thread_ = std::thread([this] {
            try {
                api_->start();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "start() failed: " << e.what();
            }
        });
        // Returns to the test once the daemon serves. Nodes are added before this, so that a
        // client which reconnects at once finds them.
        EXPECT_TRUE(api_->wait_until_serving());
    }

    dh_db& db() { return api_->get_db(); }
    test_tree& tree() { return *tree_; }

  private:
    // The tree is built on this object's database. Being declared after it, the tree is destroyed
    // first.
    std::unique_ptr<device_handler_api> api_;
    std::unique_ptr<test_tree> tree_;
    std::thread thread_;
};

// watch when the daemon goes away: over TCP and over the Unix socket.
class DhctlReconnect : public ::testing::TestWithParam<bool> {};

TEST_P(DhctlReconnect, WatchFollowsTheNewRunOfADaemonStartedAnew) {
    // A node with events and a sampled reading: both are followed across
    // the restart, and the new run is told once.
    test_server server(sampling());
    server.tree().owner->release();
    const auto gain = std::make_shared<gauge>();
    dh::api::volatile_value<&gauge::read>::create(server.api().get_db(), "data/gain", gain);
    // Both runs share one gauge that stays at 17.5, so the reading is the same after the restart
    // and must still be printed again.
    dhctl_process watch(args_for(server, GetParam(), {"watch", "data/status", "data/gain"}));
    ASSERT_TRUE(watch.read_lines(2)) << watch.err_text;
    server.stop();
    // The new daemon is started only once dhctl has noticed the loss, so the test does go through
    // a reconnection.
    ASSERT_TRUE(watch.read_err_until("; reconnecting\n")) << watch.err_text;

    next_run after(server, sampling());
    dh::api::volatile_value<&gauge::read>::create(after.db(), "data/gain", gain);
    after.start();
    // Two current values from the first run, the newRun event, and two current values from the
    // second.
    ASSERT_TRUE(watch.read_lines(5)) << watch.out_text << watch.err_text;
    // By now the watch has printed the new run's values, so this is a change and gets a sequence
    // number, which the two values before it lack.
    after.tree().status->set_value(4);
    ASSERT_TRUE(watch.read_lines(6)) << watch.out_text << watch.err_text;
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.finish(), 0);

    const auto lines = lines_of(watch.out_text);
    ASSERT_EQ(lines.size(), 6u) << watch.out_text;
    EXPECT_EQ(lines[2], R"({"event":"newRun","run":")" + after.db().run_id() + R"("})");
    // The new run's current values, in either order.
    std::set<std::string> again;
    for (const std::size_t i : {3u, 4u}) {
        const auto event = parse_json(lines[i]);
        EXPECT_STREQ(event["event"].GetString(), "valueChanged") << lines[i];
        EXPECT_FALSE(event.HasMember("seq")) << lines[i];
        again.insert(event["path"].GetString());
    }
    EXPECT_EQ(again, (std::set<std::string>{"data/status", "data/gain"}));
    const auto change = parse_json(lines[5]);
    EXPECT_STREQ(change["path"].GetString(), "data/status");
    EXPECT_EQ(change["value"].GetUint(), 4u);
    EXPECT_TRUE(change.HasMember("seq"));
    EXPECT_NE(watch.err_text.find("dhctl: Reconnected to the daemon at "), std::string::npos)
        << watch.err_text;
}

TEST_P(DhctlReconnect, WatchResumesWithinARunWithoutMissingAChange) {
    // Whether the stream had delivered a change before the daemon went away
    // (it resumes after that one) or only the current values (it resumes
    // after the newest change before it subscribed).
    for (const bool change_seen : {true, false}) {
        SCOPED_TRACE(change_seen ? "after a change" : "after the current values");
        // Each pass has a server of its own, so sequence numbers and values start afresh.
        test_server server;
        auto& tree = server.tree();
        tree.owner->release();
        tree.status->set_value(1);  // before the watch: never printed as a change
        dhctl_process watch(args_for(server, GetParam(), {"watch", "data/status", "config/level"}));
        // The number of lines so far, on which the later counts build: 2 when just the current
        // values were seen, 3 when a change was seen as well.
        std::size_t printed = 2;  // the current values
        ASSERT_TRUE(watch.read_lines(printed)) << watch.err_text;
        if (change_seen) {
            tree.status->set_value(2);
            ASSERT_TRUE(watch.read_lines(++printed)) << watch.err_text;
        }
        // Ends the serving but leaves the tree usable. The changes made below are recorded in the
        // history, from which the watch later catches up.
        server.stop();
        ASSERT_TRUE(watch.read_err_until("; reconnecting\n")) << watch.err_text;
        // Changes while nobody serves.
        tree.status->set_value(3);
        tree.level->set("config/level", parse_json("7"));
        tree.status->set_value(4);
        serving_again again(server);
        // The three changes made while nobody served: 3, 7.0 and 4. If a change was seen before,
        // that makes 6 lines in all.
        ASSERT_TRUE(watch.read_lines(printed + 3)) << watch.out_text << watch.err_text;
        tree.status->set_value(5);
        ASSERT_TRUE(watch.read_lines(printed + 4)) << watch.out_text << watch.err_text;
        watch.signal(SIGINT);
        EXPECT_EQ(watch.finish(), 0);

        const auto lines = lines_of(watch.out_text);
        ASSERT_EQ(lines.size(), printed + 4) << watch.out_text;
        // In the order the changes were made, across both nodes. Each intermediate value counts:
        // data/status must show 3 and then 4, not just the last one.
        const std::vector<std::pair<std::string, std::string>> missed = {{"data/status", "3"},
                                                                         {"config/level", "7.0"},
                                                                         {"data/status", "4"},
                                                                         {"data/status", "5"}};
        std::uint64_t seq = 0;
        for (std::size_t i = 0; i < missed.size(); ++i) {
            const auto event = parse_json(lines[printed + i]);
            SCOPED_TRACE(lines[printed + i]);
            EXPECT_STREQ(event["path"].GetString(), missed[i].first.c_str());
            EXPECT_EQ(dhctl_json(event["value"]), missed[i].second);
            ASSERT_TRUE(event.HasMember("seq"));  // a change, not a snapshot
            // Strictly rising numbers rule out an entry printed twice as well as one out of order.
            EXPECT_GT(event["seq"].GetUint64(), seq);
            seq = event["seq"].GetUint64();
        }
        // It is the same API object and therefore the same run, so no new one may be announced.
        EXPECT_EQ(watch.out_text.find("newRun"), std::string::npos);
    }
}

TEST_P(DhctlReconnect, AWatchOnceEndsWhenTheDaemonGoesAwayAnyOtherWaitsUntilInterrupted) {
    for (const bool once : {true, false}) {
        SCOPED_TRACE(once ? "--once" : "waiting");
        test_server server;
        std::vector<std::string> args = {"watch", "data/status"};
        if (once) args.emplace_back("--once");
        dhctl_process watch(args_for(server, GetParam(), args));
        ASSERT_TRUE(watch.read_lines(1)) << watch.err_text;
        server.stop();
        // The part both messages share: --once ends the line here, a waiting watch adds that it is
        // reconnecting. The daemon is named by its socket path or by address and port.
        const std::string lost =
            "dhctl: The daemon at " +
            (GetParam() ? server.socket_path() : "127.0.0.1:" + std::to_string(server.port())) +
            " closed the event stream";
        if (once) {
            // No signal is sent in this case; dhctl ends by itself, with the status it also uses
            // for a daemon it cannot reach.
            EXPECT_EQ(watch.finish(), 3);
            EXPECT_EQ(watch.err_text, lost + "\n");
        } else {
            ASSERT_TRUE(watch.read_err_until("\n")) << watch.err_text;
            EXPECT_EQ(watch.err_text, lost + "; reconnecting\n");
            // Waiting for the daemon, it ends on a signal, at once.
            watch.signal(SIGTERM);
            EXPECT_EQ(watch.finish(), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, DhctlReconnect, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "UnixSocket" : "Tcp"; });

TEST(DhctlUsage, UnreachableDaemonsAreNamedAndExitWith3) {
    temp_folder tmp;
    const std::string missing = tmp.path() + "/nothing";
    // A port nobody listens on, and one whose listener never answers.
    const unsigned int closed_port = test_support::free_port();
    // The socket listens but nothing ever accepts. The kernel completes connections on its own up
    // to the backlog, so dhctl connects, sends its request and gets no answer, which makes its
    // timeout expire.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    // The port was left at 0 for the system to choose; this call tells which one it took.
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string silent_port = std::to_string(ntohs(addr.sin_port));

    // A socket path longer than the system's addresses take.
    const std::string too_long = tmp.path() + "/" + std::string(200, 'x');

    // A Unix socket path has to fit a fixed array of about a hundred bytes, which the 200
    // characters exceed. The watch case shows that a failed first connection ends the command;
    // waiting for the daemon is for a watch that had been connected.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--socket", missing, "get", "a"},
         "dhctl: Cannot reach the daemon at " + missing + ": No such file or directory\n"},
        {{"--socket", too_long, "get", "a"},
         "dhctl: Cannot reach the daemon at " + too_long + ": File name too long\n"},
        {{"--socket", too_long, "watch", "a"},
         "dhctl: Cannot reach the daemon at " + too_long + ": File name too long\n"},
        {{"get", "a", "--port", std::to_string(closed_port)},
         "dhctl: Cannot reach the daemon at 127.0.0.1:" + std::to_string(closed_port) +
             ": Connection refused\n"},
        {{"--timeout", "0.3", "--port", silent_port, "health"},
         "dhctl: The daemon at 127.0.0.1:" + silent_port + " did not answer within 0.3 s\n"},
    };
    for (const auto& [args, err] : cases) {
        const auto r = dhctl(args);
        EXPECT_EQ(r.status, 3) << err;
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
    }
    ::close(silent);
}

TEST(DhctlUsage, UsageAndOptionErrors) {
    // No server is started in this test. Status 2 rather than 3 shows that the arguments are
    // refused before dhctl tries to connect. For joined letters such as -rx, the message names
    // just the one that is unknown.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--port", "9500", "--socket", "/x", "get", "a"},
         "dhctl: Give either --port or --socket (dhctl --help for usage)\n"},
        {{"--port", "70000", "get", "a"}, "dhctl: Invalid port: 70000 (dhctl --help for usage)\n"},
        {{"get", "a", "--timeout", "0"},
         "dhctl: Invalid timeout: 0 (seconds, more than 0, at most 86400) (dhctl --help for "
         "usage)\n"},
        {{"--bogus", "1", "get", "a"}, "dhctl: Unknown option --bogus (dhctl --help for usage)\n"},
        {{"--port"}, "dhctl: Missing value for --port (dhctl --help for usage)\n"},
        {{"--port", "9500"}, "dhctl: Missing command (dhctl --help for usage)\n"},
        {{"series"},
         "dhctl: Wrong number of arguments for series (dhctl series PATH [--since MS] [--json]) "
         "(dhctl --help for usage)\n"},
        {{"series", ""}, "dhctl: series needs a node or folder path (dhctl --help for usage)\n"},
        {{"series", "data/gain", "--since", "-1"},
         "dhctl: Invalid time (milliseconds since 1970): -1 (dhctl --help for usage)\n"},
        {{"get", "data/gain", "--since", "1"},
         "dhctl: --since applies to history and series only (dhctl --help for usage)\n"},
        {{"get", "a", "-p"}, "dhctl: Missing value for -p (dhctl --help for usage)\n"},
        {{"-x", "get", "a"}, "dhctl: Unknown option -x (dhctl --help for usage)\n"},
        {{"-rx", "get", "a"}, "dhctl: Unknown option -x (dhctl --help for usage)\n"},
        {{"get", "a", "-l"}, "dhctl: -l applies to ls only (dhctl --help for usage)\n"},
        {{"ls", "-l", "--json"},
         "dhctl: -l and --json do not go together (dhctl --help for usage)\n"},
        {{"get", "a", "--json", "-r"},
         "dhctl: --raw and --json do not go together (dhctl --help for usage)\n"},
        {{"set", "a", "1", "--raw"},
         "dhctl: --raw applies to ls and get only (dhctl --help for usage)\n"},
        {{"get", "a", "--once"}, "dhctl: --once applies to watch only (dhctl --help for usage)\n"},
    };
    for (const auto& [args, err] : cases) {
        const auto r = dhctl(args);
        EXPECT_EQ(r.status, 2) << err;
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
    }
    // Asked for: the usage on standard output, status 0, wherever it is asked.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"--help"}, {"help"}, {"get", "--help"}}) {
        const auto help = dhctl(args);
        EXPECT_EQ(help.status, 0) << args.front();
        // Just the start and one line of the exit codes are compared, so the rest of the help can
        // change without touching this test.
        EXPECT_EQ(help.out.substr(0, 6), "usage:");
        EXPECT_NE(help.out.find("3  the daemon could not be reached"), std::string::npos);
        EXPECT_EQ(help.err, "");
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"get", "a", "--version"}}) {
        // In the second case --version wins over a complete get command, and no daemon is asked.
        const auto version = dhctl(args);
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, std::string("dhctl ") + dh_version + "\n");
        EXPECT_EQ(version.err, "");
    }
    // Not asked for: on standard error, status 2.
    const auto bare = dhctl({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    // The same usage text as for --help, but on standard error, so that a script calling dhctl
    // without a command gets nothing on standard output.
    EXPECT_EQ(bare.err.substr(0, 6), "usage:");
}

// Output that cannot be written (a full disk) fails with status 1: a script
// must not take a cut-off answer for the whole.
TEST_P(Dhctl, OutputThatCannotBeWrittenFails) {
    server.tree().owner->release();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, with({"get", "data/version"}),
          with({"ls", "data/"}), with({"watch", "config/level"})}) {
        // Writing to /dev/full fails as on a full disk. The helper dhctl() always uses a pipe, so
        // the process is created directly here. The watch must end by itself as well once its
        // first line cannot be written.
        dhctl_process p(args, "/dev/full");
        EXPECT_EQ(p.finish(), 1) << args.back();
        EXPECT_EQ(p.err_text, "dhctl: Failed to write the output\n") << args.back();
    }
}

}  // namespace
