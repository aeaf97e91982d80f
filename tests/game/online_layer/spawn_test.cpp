// The detached process start and the two relaunches, against a recorder that stands in for
// the program (copied into a directory of its own, so the log lands there).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "online_layer.h"
#include "online_layer/launch.h"
#include "online_layer/layer_state.h"

namespace {

using namespace qel::online;
namespace fs = std::filesystem;

// What the recorder wrote, sorted by the first word of each line. A started program has at least
// its own path as an argument, so empty args means that no record came.
struct Record {
    std::vector<std::string> args, env, fds;
    std::string cwd;
    bool session_leader = false;
    // The comparison is at the start of the entry, so the caller passes the "=" as well:
    // "QEL_RECORD=" matches that variable with whatever value, but not one whose name is merely
    // longer.
    bool has_env(const std::string& prefix) const {
        for (const std::string& e : env)
            if (e.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

class OnlineSpawn : public testing::Test {
protected:
    // The program is a copy in "game", while the record lies one level up, so a log beside the
    // program and the record don't mix. QEL_RECORD is set in the test's own environment and
    // reaches the recorder by inheritance through spawn_game().
    void SetUp() override {
        directory_ = fs::temp_directory_path() / ("qel-spawn-" + std::to_string(getpid()));
        fs::remove_all(directory_);
        fs::create_directories(directory_ / "game");
        exe_ = (directory_ / "game" / "qel").string();
        fs::copy_file(QEL_SPAWN_RECORDER, exe_);
        record_ = (directory_ / "record.txt").string();
        setenv("QEL_RECORD", record_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QEL_RECORD");
        fs::remove_all(directory_);
    }

    // The recorder's record, waiting for it up to the time; empty arguments when none came.
    Record wait_record(int timeout_ms = 5000) {
        Record r;
        // Looks every 10 ms, at most 500 times for the default 5000. The recorder renames its
        // finished file into place, so a record that exists is complete and needs no further wait.
        for (int waited = 0; !fs::exists(record_) && waited < timeout_ms; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line)) {
            // Splits at the first space, so later ones stay in the value: "arg a b" gives the kind
            // "arg" and the rest "a b".
            const std::string kind = line.substr(0, line.find(' ')), rest = line.substr(line.find(' ') + 1);
            if (kind == "arg") r.args.push_back(rest);
            if (kind == "env") r.env.push_back(rest);
            if (kind == "fd") r.fds.push_back(rest);
            if (kind == "cwd") r.cwd = rest;
            if (kind == "session_leader") r.session_leader = rest == "1";
        }
        // Removed so that a second wait in the same test can't take this record for a new one.
        // When none came, the removal does nothing.
        fs::remove(record_);
        return r;
    }

    // Runs `body` in a child process (it may end the process) with its outputs closed when
    // asked; the child's exit code.
    template <typename Body>
    int in_child(bool close_outputs, Body body) {
        // The fork keeps closed descriptors, changed variables and global state out of the test
        // process, and lets the body end its process. _exit() leaves out the exit handlers and
        // stream buffers that the child copied from the test runner.
        const pid_t pid = fork();
        if (pid == 0) {
            // With 1 and 2 closed, the next descriptors opened would take these numbers, since the
            // system gives out the lowest free one.
            if (close_outputs) {
                close(1);
                close(2);
            }
            body();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal gives -1, which no exit code equals.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string log_text() {
        std::ifstream in(directory_ / "game" / "online.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path directory_;
    std::string exe_, record_;
};

TEST_F(OnlineSpawn, StartsDetachedInItsDirectoryWithOnlyTheStandardStreams) {
    const int stray = open("/dev/null", O_RDONLY);  // inheritable: must not reach the child
    ASSERT_GE(stray, 3);
    // An old value is set first, so that its absence in the record proves a removal. In the list
    // passed to spawn_game(), true as the third field takes the variable out, and false sets it to
    // the given value.
    setenv("VANTLE_NETPLAY_SCRIPT", "/old/script", 1);
    ASSERT_TRUE(spawn_game({exe_, "a \"b\" c", "--x"},
                           {{"VANTLE_NETPLAY_OPENING", "/p/o", false}, {"VANTLE_NETPLAY_SCRIPT", "", true}}, true));
    const Record r = wait_record();
    close(stray);
    unsetenv("VANTLE_NETPLAY_SCRIPT");
    EXPECT_EQ(r.args, (std::vector<std::string>{exe_, "a \"b\" c", "--x"}));
    EXPECT_EQ(fs::path(r.cwd), fs::path(exe_).parent_path());
    EXPECT_TRUE(r.session_leader);
    // The recorder leaves out the two descriptors it opened itself, so a leaked `stray` would show
    // up here as a fourth entry.
    EXPECT_EQ(r.fds, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_TRUE(r.has_env("VANTLE_NETPLAY_OPENING=/p/o"));
    EXPECT_FALSE(r.has_env("VANTLE_NETPLAY_SCRIPT="));
    EXPECT_TRUE(r.has_env("QEL_RECORD=")) << "the rest of the environment is inherited";
    EXPECT_FALSE(fs::exists(directory_ / "game" / "online.log")) << "outputs open: no log";
    // A program that can't be started is reported to the caller as false, although the start is
    // detached.
    EXPECT_FALSE(spawn_game({(directory_ / "missing").string()}, {}, true));
}

TEST_F(OnlineSpawn, LogIsFreshForAMatchAndAppendedOnReturnOnlyWithOutputsClosed) {
    // The old line shows which way the log is opened: the first start, with true, must drop it,
    // and the second, with false, must keep what the first one wrote.
    std::ofstream(directory_ / "game" / "online.log") << "old\n";
    EXPECT_EQ(in_child(true, [&] { spawn_game({exe_}, {}, true); }), 0);
    wait_record();
    // The recorder writes both lines before it renames the record, so they precede the end of
    // wait_record(); the pause adds some margin.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log_text(), "recorder stdout\nrecorder stderr\n");
    EXPECT_EQ(in_child(true, [&] { spawn_game({exe_}, {}, false); }), 0);
    wait_record();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log_text(), "recorder stdout\nrecorder stderr\nrecorder stdout\nrecorder stderr\n");
}

// A program started with its outputs closed: /dev/null holds the numbers, a socket opened later
// does not take them, and the relaunch still writes to online.log.
TEST_F(OnlineSpawn, ClosedOutputsAreHeldAndTheRelaunchStillLogs) {
    // Each step has its own exit code from 10 to 14, so a failed comparison below tells which one
    // went wrong.
    const int code = in_child(true, [&] {
        if (!hold_standard_streams()) _exit(10);
        for (const int fd : {1, 2}) {
            // A number that is still closed makes fstat() fail, and a regular file or a socket
            // isn't a character device, which /dev/null is.
            struct stat info {};
            if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) _exit(11);
        }
        // Were 1 or 2 free, the socket would get that number, and text meant for an output stream
        // would go out on it.
        if (socket(AF_INET, SOCK_DGRAM, 0) < 3) _exit(12);
        if (hold_standard_streams()) _exit(13);  // now open: a second call changes nothing
        // Here 1 and 2 are open, yet the log is expected, unlike for a program started with open
        // outputs. The start must therefore know that the streams are merely held.
        if (!spawn_game({exe_}, {}, true)) _exit(14);
    });
    EXPECT_EQ(code, 0);
    wait_record();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log_text(), "recorder stdout\nrecorder stderr\n");
}

TEST_F(OnlineSpawn, RestartIntoMatchWritesTheScriptAndPassesTheTokenInTheEnvironment) {
    // The whole setup is done in the child, so identity(), modes() and ui() in the test process
    // stay as they were for the tests after this one.
    const int code = in_child(false, [&] {
        Identity& id = identity();
        id.exe = exe_;
        id.server = "127.0.0.1:27889";
        id.name = "A \"B\"";
        modes() = {{"M0", {}}, {"M1", {{"S", {"a", "b", "c"}}}}, {"M2", {}}, {"M3", {}}};
        Ui& u = ui();
        u.client = std::make_unique<zorazoriz::RoomClient>();
        u.client->room = 4321;
        // The player's own id equals the host's, and the relaunch is expected to carry seat 0; the
        // peer's id 6 is passed as it is.
        u.client->self_id = 5;
        u.client->host_id = 5;
        u.client->token = 777123;
        u.match_id = 99;
        u.peer = 6;
        u.mode = 1;
        // The setting "S" has three options, so 5 lies outside them. The expected script is made
        // from the same 5, so the two texts agree whatever opening_script() does with such a
        // value.
        u.values[0] = 5;
        setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);  // not ours: the private directory is used
        setenv("TMPDIR", directory_.c_str(), 1);
        restart_into_match();
        _exit(9);  // not reached: the restart ends the process
    });
    EXPECT_EQ(code, 0);
    const Record r = wait_record();
    const std::vector<std::string> expected{exe_, "--online-server", "127.0.0.1:27889", "--online-name", "A \"B\"",
                                            "--online-resume", "env", "--online-seat", "0", "--online-peer", "6",
                                            "--online-match", "99", "--online-room", "4321"};
    EXPECT_EQ(r.args, expected);
    EXPECT_TRUE(r.has_env("VANTLE_ONLINE_TOKEN=777123"));
    // On Linux other users can by default read a process's arguments but not its environment,
    // which is why the token must not turn up here.
    for (const std::string& a : r.args) EXPECT_EQ(a.find("777123"), std::string::npos) << "the token is not an argument";
    // The directory carries the effective user id and the file the match id, so users sharing a
    // temporary directory get separate paths.
    const std::string script = (directory_ / ("qel-online-" + std::to_string(geteuid())) / "qel_online_99_0.opening").string();
    EXPECT_TRUE(r.has_env("VANTLE_NETPLAY_OPENING=" + script));
    ASSERT_TRUE(fs::exists(script));
    // The file must be readable and writable for its owner alone (0600), and the directory around
    // it open to the owner alone (0700). Masking with perms::all leaves the set-id and sticky bits
    // out of the comparison.
    EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(fs::path(script).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    std::ifstream in(script);
    std::stringstream text;
    text << in.rdbuf();
    const Mode mode{"M1", {{"S", {"a", "b", "c"}}}};
    const u8 values[8] = {5};
    // This compares with the function's own output: it proves that the file holds that text
    // unchanged, not what the text should be.
    EXPECT_EQ(text.str(), opening_script(1, &mode, values));
}

TEST_F(OnlineSpawn, RestartRefusesAPlantedScriptDirectory) {
    // Another user's (here: a group-writable) directory under the temporary one is not used.
    const fs::path planted = directory_ / ("qel-online-" + std::to_string(geteuid()));
    // It has the very name the restart would use under TMPDIR, and belongs to the same user, so
    // the group's write right is the one thing that can cause the refusal.
    fs::create_directories(planted);
    fs::permissions(planted, fs::perms::owner_all | fs::perms::group_write);
    const int code = in_child(false, [&] {
        identity().exe = exe_;
        modes() = {{"M0", {}}, {"M1", {}}, {"M2", {}}, {"M3", {}}};
        ui().client = std::make_unique<zorazoriz::RoomClient>();
        ui().client->room = 1;
        // A relative path is not taken as the runtime directory, so the restart goes on to TMPDIR
        // and meets the planted directory.
        setenv("XDG_RUNTIME_DIR", "relative", 1);
        setenv("TMPDIR", directory_.c_str(), 1);
        restart_into_match();
        // After a refusal restart_into_match() returns, and the player must see the message box.
        // Exit code 7 stands for both the screen and the text being right, 8 for either being
        // wrong.
        _exit(ui().screen == Screen::message_box && ui().message == "COULD NOT RESTART THE GAME" ? 7 : 8);
    });
    EXPECT_EQ(code, 7);
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(OnlineSpawn, AfterMatchRestartsTheGameUnlessTheVideoDriverIsDummy) {
    // Runs the end of a match in a child with the given video driver, or with the variable unset
    // for null. Both outcomes exit with 0, so the record and not the code tells whether the game
    // was started again.
    const auto run = [&](const char* driver) {
        return in_child(false, [&] {
            if (driver != nullptr) setenv("SDL_VIDEODRIVER", driver, 1);
            else unsetenv("SDL_VIDEODRIVER");
            Identity& id = identity();
            id.exe = exe_;
            id.in_match = true;
            id.save_path = "/saves/x";
            // The peer's reason is not passed on word for word: the relaunched game gets the fixed
            // sentence expected below, without the quotes.
            match_finished(false, "peer said \"left\"");
            qel_online_after_match(0);
        });
    };
    EXPECT_EQ(run(nullptr), 0);
    const Record r = wait_record();
    EXPECT_EQ(r.args, (std::vector<std::string>{exe_, "--online-ended", "the other player left the match", "--save-path",
                                                "/saves/x"}));
    EXPECT_EQ(run("dummy"), 0);
    // No record is expected, so this wait runs its full time and is kept to 500 ms.
    EXPECT_TRUE(wait_record(500).args.empty()) << "no return without a real window";
}

}  // namespace
