// A text-log state file written beside the temporary files that killed clients left: those of
// processes that are gone go, everything else stays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/textlog_state.h"

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void Touch(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

// A process id no process has: that of a child that has ended and been reaped.
std::string DeadPid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status;
    waitpid(pid, &status, 0);
    return std::to_string(pid);
}

TEST(StateLeftovers, WritingTheStateRemovesTempFilesOfGoneClients) {
    char tmpl[] = "/tmp/zib-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, state = dir + "/state";
    const std::string dead = DeadPid(), live = std::to_string(getppid());
    const std::string rnd = ".0123456789ab.tmp";
    const std::vector<std::string> go = {state + "." + dead + rnd};
    const std::vector<std::string> stay = {
        state + "." + live + rnd,           // a client that runs
        state + "." + dead + rnd + ".old",  // not a name the client makes
        state + "." + dead + ".tmp",       state + "." + dead + ".0123456789xy.tmp",
        state + ".0" + dead + rnd,
        dir + "/other." + dead + rnd,  // another state file's
        state + "x." + dead + rnd,
    };
    for (const std::string& p : go) Touch(p);
    for (const std::string& p : stay) Touch(p);
    const std::string folder = state + "." + DeadPid() + rnd;  // a folder, not a file
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

    TLogState s;
    s.file = "/var/log/x";
    String error;
    ASSERT_EQ(WriteLogState(state.c_str(), s, error), 1);
    EXPECT_TRUE(Exists(state));
    for (const std::string& p : go) EXPECT_FALSE(Exists(p)) << p << " was left";
    for (const std::string& p : stay) EXPECT_TRUE(Exists(p)) << p << " was removed";
    EXPECT_TRUE(Exists(folder));
    nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace
