// The dhctl program against a real server (TCP and Unix socket): what it
// prints, on which stream, and its exit status.
#include "tests/dh_api_server/support/test_server.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace dh_test;

// dhctl as a child process with its output on pipes. The destructor kills
// it if it still runs.
class dhctl_process {
  public:
    explicit dhctl_process(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> argv_text{DHCTL_BINARY};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, DHCTL_BINARY, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    ~dhctl_process() {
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
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (static_cast<std::size_t>(std::count(out_text.begin(), out_text.end(), '\n')) <
               lines) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !pump(out_, out_text, static_cast<int>(left.count())))
                return false;
        }
        return true;
    }

    void signal(int sig) { ::kill(pid_, sig); }

    // Reads both streams to their end and waits for the exit status (-1 when
    // the deadline passes or the process died of a signal).
    int finish() {
        const auto end = std::chrono::steady_clock::now() + deadline;
        bool out_open = true, err_open = true;
        while (out_open || err_open) {
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) return -1;
            if (out_open && fds[0].revents != 0) out_open = read_some(out_, out_text);
            if (err_open && fds[1].revents != 0) err_open = read_some(err_, err_text);
        }
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string out_text;
    std::string err_text;

  private:
    static bool read_some(int fd, std::string& into) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    static bool pump(int fd, std::string& into, int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) > 0 && read_some(fd, into);
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
};

struct result {
    int status;
    std::string out;
    std::string err;
};

result dhctl(const std::vector<std::string>& args) {
    dhctl_process p(args);
    const int status = p.finish();
    return {status, p.out_text, p.err_text};
}

class Dhctl : public ::testing::TestWithParam<bool> {
  protected:
    // --socket PATH or --port N, per the parameter.
    std::vector<std::string> with(std::vector<std::string> args) {
        std::vector<std::string> all;
        if (GetParam()) {
            all = {"--socket", server.socket_path()};
        } else {
            all = {"--port", std::to_string(server.port())};
        }
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    test_server server;
};

TEST_P(Dhctl, PrintsValuesAndErrors) {
    server.tree().owner->release();
    struct dhctl_case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<dhctl_case> cases = {
        {{"get", "data/version"}, 0, "\"1.2.3\"\n", ""},
        {{"set", "config/level", "5"}, 0, "", ""},
        {{"get", "config/level"}, 0, "5.0\n", ""},
        {{"set", "command/reboot", "true"}, 0, "true\n", ""},
        {{"reset", "config/level"}, 0, "", ""},
        {{"get", "config/level"}, 0, "null\n", ""},
        {{"ls", "config"}, 0, "config/level null\n", ""},
        {{"ls", "command/"}, 0, "command/reboot\n", ""},
        {{"ls", "data/fail"},
         0,
         "data/fail/arg (error -22: Bad argument)\n"
         "data/fail/io (error -5: Module did not answer)\n"
         "data/fail/novalue (error -61: No value)\n"
         "data/fail/other (error -1: Other failure)\n"
         "data/fail/runtime (error -1: Runtime error (boom))\n",
         ""},
        {{"info", "data/version"},
         0,
         "{\n  \"type\": \"const value\",\n  \"valueType\": \"string\",\n  \"capabilities\": {\n"
         "    \"read\": true\n  }\n}\n",
         ""},
        {{"get", "data/nope"}, 1, "", "error -2: No such node: data/nope\n"},
        {{"get", "data/fail/io"}, 1, "", "error -5: Module did not answer\n"},
        {{"get", "command/reboot"}, 1, "", "error -95: Operation not supported\n"},
        {{"set", "config/level", "\"x\""},
         1,
         "",
         "error -22: Invalid value type: expected float, got string\n"},
        {{"set", "config/level", "x"},
         1,
         "",
         "error -22: Malformed JSON: Invalid value. at offset 0\n"},
        {{"get"}, 1, "", "error -22: Wrong number of arguments for get (dhctl --help for usage)\n"},
        {{"fly"}, 1, "", "error -22: Unknown command fly (dhctl --help for usage)\n"},
    };
    for (const auto& c : cases) {
        const auto r = dhctl(with(c.args));
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_P(Dhctl, HistoryPrintsOneEntryPerLine) {
    server.tree().status->set_value(1);
    server.tree().status->set_value(2);
    const auto all = dhctl(with({"history"}));
    ASSERT_EQ(all.status, 0) << all.err;
    ASSERT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 2);
    const auto first = parse_json(all.out.substr(0, all.out.find('\n')));
    EXPECT_EQ(first["value"].GetUint(), 1u);

    const auto since =
        dhctl(with({"history", "--since", std::to_string(first["seq"].GetUint64())}));
    ASSERT_EQ(since.status, 0);
    EXPECT_EQ(parse_json(since.out)["value"].GetUint(), 2u);
    EXPECT_EQ(dhctl(with({"history", "--since", "x"})).err,
              "error -22: Invalid sequence number: x (dhctl --help for usage)\n");
}

TEST_P(Dhctl, WatchPrintsEventsUntilInterrupted) {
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
    ASSERT_EQ(lines.size(), 3u);
    const auto change = parse_json(lines[2]);
    EXPECT_STREQ(change["event"].GetString(), "valueChanged");
    EXPECT_STREQ(change["path"].GetString(), "data/status");
    EXPECT_EQ(change["value"].GetUint(), 7u);
    EXPECT_TRUE(change.HasMember("seq"));
    EXPECT_TRUE(eventually([&] { return server.tree().status->subscriber_count() == 0; }));
}

TEST_P(Dhctl, WatchOfAnUnknownNodeFails) {
    const auto r = dhctl(with({"watch", "data/status", "data/nope"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error -2: No such node: data/nope\n");
}

INSTANTIATE_TEST_SUITE_P(Transports, Dhctl, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "UnixSocket" : "Tcp"; });

TEST(DhctlUsage, TransportAndOptionErrors) {
    temp_folder tmp;
    const std::string missing = tmp.path() + "/nothing";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--socket", missing, "get", "a"}, "error -2: No such file or directory\n"},
        {{"--port", "9500", "--socket", missing, "get", "a"},
         "error -22: Give either --port or --socket (dhctl --help for usage)\n"},
        {{"--port", "70000", "get", "a"},
         "error -22: Invalid port: 70000 (dhctl --help for usage)\n"},
        {{"--bogus", "1", "get", "a"},
         "error -22: Unknown option --bogus (dhctl --help for usage)\n"},
        {{}, "error -22: Missing command (dhctl --help for usage)\n"},
    };
    for (const auto& [args, err] : cases) {
        const auto r = dhctl(args);
        EXPECT_EQ(r.status, 1) << err;
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
    }
    const auto help = dhctl({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.substr(0, 6), "usage:");
}

}  // namespace
