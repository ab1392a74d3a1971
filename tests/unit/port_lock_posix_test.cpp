// The port is one process's while it is open, for every user, and free
// again after the close: a second opener (another process, as root or as an
// unprivileged user) gets -1, and after tvk_close anyone opens it. The other
// process is tests/probes/port_open_probe, run on a pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/port_fixture.h"
#include "tests/support/pty_posix.h"
#include "tests/support/line_access.h"

namespace tvk {
namespace {

// The other process runs as this one's user (root where the tests run as
// root, which exclusive mode alone does not keep out) or as nobody.
enum class who { same_user, nobody };
const char *name(who w) { return w == who::same_user ? "same_user" : "nobody"; }

// The probe running as `w`; its standard input is kept open until finish().
class probe {
public:
    probe(who w, const std::string &program, const std::string &device, int opens, bool hold) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            const std::string n = std::to_string(opens);
            std::vector<const char *> argv;
            if (w == who::nobody)
                argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
            argv.insert(argv.end(), {program.c_str(), device.c_str(), n.c_str()});
            if (hold) argv.push_back("hold");
            argv.push_back(nullptr);
            execvp(argv[0], const_cast<char *const *>(argv.data()));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~probe() { finish(); }

    // The next line it prints ("" if it ends or says nothing for 5 s).
    std::string line() {
        std::string s;
        char c;
        for (;;) {
            struct pollfd p {from_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0 || read(from_, &c, 1) != 1 || c == '\n') return s;
            s += c;
        }
    }
    // Lets a holding probe close the port and waits for its exit code.
    int finish() {
        if (pid_ <= 0) return -1;
        if (to_ >= 0) close(to_);
        to_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        if (from_ >= 0) close(from_);
        from_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

class port_lock : public ::testing::TestWithParam<who> {
protected:
    void SetUp() override {
        if (GetParam() == who::nobody && geteuid() != 0)
            GTEST_SKIP() << "running as another user needs root (setpriv)";
        test::reset_port_and_control();
        port_use_backend(dl(), nullptr);
        master = test::open_pty_master(slave);
        ASSERT_GE(master, 0);
        // Any user may open the device; only the lock may keep one out.
        ASSERT_EQ(chmod(slave.c_str(), 0666), 0);
        ASSERT_EQ(tvk_setportdev(0, slave.c_str()), 0);
        // The probe where an unprivileged user can run it.
        char templ[] = "/tmp/tvk-lock-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        program = dir + "/port_open_probe";
        std::filesystem::copy_file(TVK_PORT_OPEN_PROBE, program);
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    }
    void TearDown() override {
        if (dl().port.record.is_open) tvk_close();
        if (master >= 0) close(master);
        tvk_setportdev(0, "/dev/ttyS0");
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    int32_t open_here() {
        tvk_comprm s = test::default_settings();
        return tvk_open(0, &s);
    }

    int master = -1;
    std::string slave, dir, program;
};

TEST_P(port_lock, ASecondOpenerIsRefusedWhileThePortIsOpen) {
    ASSERT_EQ(open_here(), 0);
    probe other(GetParam(), program, slave, 1, false);
    EXPECT_EQ(other.line(), "-1") << name(GetParam()) << " opened a port that is in use";
    EXPECT_EQ(other.finish(), 0);
}

TEST_P(port_lock, AfterTheCloseAnyProcessOpensItAgainAndAgain) {
    ASSERT_EQ(open_here(), 0);
    ASSERT_EQ(tvk_close(), 0);
    probe other(GetParam(), program, slave, 2, false);
    EXPECT_EQ(other.line(), "0 0") << "the close must leave the device free for " << name(GetParam());
    EXPECT_EQ(other.finish(), 0);
    EXPECT_EQ(open_here(), 0) << "and free for this process after the other closed it";
}

TEST_P(port_lock, AProcessHoldingThePortShutsOutThisOne) {
    probe holder(GetParam(), program, slave, 1, true);
    ASSERT_EQ(holder.line(), "0");
    ASSERT_EQ(holder.line(), "held");
    EXPECT_EQ(open_here(), -1) << "opened a port that " << name(GetParam()) << " holds";
    EXPECT_EQ(holder.finish(), 0);
    EXPECT_EQ(open_here(), 0) << "free once the holder closed it";
}

INSTANTIATE_TEST_SUITE_P(users, port_lock, ::testing::Values(who::same_user, who::nobody),
                         [](const auto &info) { return std::string(name(info.param)); });

}  // namespace
}  // namespace tvk
