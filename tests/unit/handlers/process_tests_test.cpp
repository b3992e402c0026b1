// The helper script of "TEST-Process" named without a folder: the file found in the working
// directory is the one run, never a program of that name along PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/globals.h"
#include "handlers/cmd_processor.h"
#include "protocol/zib_const.h"
#include "support/settings.h"
#include "support/strings.h"
#include "support/tempdir.h"

namespace {

void Script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0700);
}

TEST(ProcessHelperScript, BareNameRunsTheFileThatWasFound) {
    support::TempDir dir;
    support::ScopedSettings settings;
    mkdir(dir.File("bin").c_str(), 0700);
    Script(dir.File("count.sh"), "echo 7");
    Script(dir.File("bin/count.sh"), "echo 99");
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const char* oldPath = getenv("PATH");
    std::string savedPath = oldPath ? oldPath : "";
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    setenv("PATH", (dir.File("bin") + ":" + savedPath).c_str(), 1);
    settings.Change([&](TZIBSettings& s) {
        s.procCntScript = "count.sh";
        s.tmpDir = dir.Path().c_str();
    });

    PXRequest request;
    request.text = "\nsshd\n";
    ZIBReply reply;
    ProcessTest_Process(request, reply);

    setenv("PATH", savedPath.c_str(), 1);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(Str(reply.text), "200\n7\n");
}

}  // namespace
