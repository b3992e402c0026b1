// Script and process tests through a running agent: external programs and commands, shell
// scripts sent with the request, and the shipped helper scripts for the process count, the
// process list and the CPU usage, against processes that the tests start.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.h"
#include "protocol/client.h"
#include "protocol/zib_const.h"
#include "support/process.h"
#include "support/strings.h"

using namespace e2e;

namespace {

using Lines_t = std::vector<std::string>;

const std::string kDist = std::string(ZIB_TEST_DATA) + "/../../dist/";

std::string Enc(const std::string& s) { return Str(zibEncodeStrings(S(s))); }

// A child process of the test, killed and reaped when the object goes.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

class ProcessTest : public AgentTestBase {
protected:
    void SetUp() override {
        config_.Set("delayforscripts", "0");
        config_.Set("executeaction", "1");
        config_.Set("proccntscript", kDist + "proccnt.sh");
        config_.Set("proclistscript", kDist + "proclist.sh");
        config_.Set("cpuusagescript", kDist + "cpuusage.sh");
    }

    Lines_t Ask(const char* command, std::initializer_list<String> params) {
        String reply;
        const int r = agent().Query(command, params, reply);
        EXPECT_EQ(r, ZQ_OK) << command << ": " << zqResultText(r);
        return r == ZQ_OK ? Lines(reply) : Lines_t();
    }

    // Names that a request may have left behind, in the agent's private folder or in the
    // temporary folder above it.
    std::vector<std::string> TempLeft() const {
        std::vector<std::string> left;
        std::vector<std::string> names = FilesIn(dir_.Path());
        const std::string own = PrivateFolderIn(dir_.Path());
        EXPECT_FALSE(own.empty()) << "the agent made no private folder in " << dir_.Path();
        for (const std::string& n : FilesIn(own)) names.push_back(n);
        for (const std::string& n : names)
            if (n.compare(0, 4, "tmp-") == 0 || n.compare(0, 7, "tmpzib-") == 0) left.push_back(n);
        return left;
    }

    // A copy of sleep under a name of this test, so that its instances can be counted.
    std::string SleeperNamed(const std::string& name) {
        std::string path = dir_.File(name);
        WriteFile(path, ReadFile("/bin/sleep"));
        chmod(path.c_str(), 0700);
        return path;
    }
};

TEST_F(ProcessTest, ExternalProgramAndCommand) {
    Start();
    struct Case {
        const char* command;
        std::vector<std::string> params;
        Lines_t expected;
    } cases[] = {
        {"TEST-ExternalPrg", {"true", "", "", "5000"}, {"200", "0"}},
        {"TEST-ExternalPrg", {"/bin/sh -c 'exit 3'", "", "", "0"}, {"200", "3"}},
        {"TEST-ExternalPrg", {"/bin/sh -c 'exit 255'", "", "", "5000"}, {"200", "255"}},
        {"TEST-ExternalPrg", {"true", "", "", "abc"}, {"501", "Wrong parameter"}},
        {"TEST-ExternalPrg",
         {"", "", "", "5000"},
         {"501", "Command line to execute is not specified"}},
        {"TEST-ExternalPrg", {"", "", "", "abc"}, {"501", "Wrong parameter"}},  // before line 1
        {"TEST-ExternalPrg",
         {"zib-not-a-program", "", "", "5000"},
         {"301", "exec error: No such file or directory"}},
        {"TEST-ExternalPrg", {"zib-not-a-program", "", "", "-1"}, {"301", "exec error"}},
        {"TEST-ExternalPrg", {"sleep 10", "", "", "300"}, {"301", "abnormal termination"}},
        {"ACT-ExternalCmd", {"", "", "x", "1000"}, {"501", "Wrong parameter"}},  // before line 1
        {"ACT-ExternalCmd", {"true", "", "1", "1x"}, {"501", "Wrong parameter"}},
        {"ACT-ExternalCmd",
         {"", "", "1", "1000"},
         {"501", "Command line to execute is not specified"}},
        {"ACT-ExternalCmd", {"/bin/sh -c 'exit 4'", "", "0", "1000"}, {"200", "4"}},
        {"ACT-ExternalCmd",
         {"true", dir_.File("none"), "0", "1000"},
         {"301", "working directory error: No such file or directory"}},
    };
    for (const Case& c : cases) {
        std::vector<String> p;
        for (const std::string& s : c.params) p.push_back(S(s));
        EXPECT_EQ(Ask(c.command, {p[0], p[1], p[2], p[3]}), c.expected)
            << c.command << " " << c.params[0];
    }

    // The output of a command without streams of its own is discarded, not shown by the agent.
    for (const char* command : {"TEST-ExternalPrg", "ACT-ExternalCmd"})
        EXPECT_EQ(Ask(command,
                      {"/bin/sh -c 'echo zib-out-mark; echo zib-err-mark >&2'", "", "0", "5000"}),
                  (Lines_t{"200", "0"}))
            << command;
    EXPECT_EQ(agent().Output().find("zib-out-mark"), std::string::npos);
    EXPECT_EQ(agent().ErrorOutput().find("zib-err-mark"), std::string::npos);

    // The action runs in its working directory; the agent's own stays where it was.
    std::string sub = dir_.File("work");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    char real[PATH_MAX], cwd[PATH_MAX];
    ASSERT_NE(realpath(sub.c_str(), real), nullptr);
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(Ask("ACT-ExternalCmd", {"/bin/sh -c 'pwd -P > here'", S(sub), "0", "5000"}),
              (Lines_t{"200", "0"}));
    EXPECT_EQ(ReadFile(sub + "/here"), std::string(real) + "\n");
    std::string after = "/bin/sh -c 'pwd -P > " + dir_.File("after") + "'";
    EXPECT_EQ(Ask("TEST-ExternalPrg", {S(after), "", "", "5000"}), (Lines_t{"200", "0"}));
    char realCwd[PATH_MAX];
    ASSERT_NE(realpath(cwd, realCwd), nullptr);
    EXPECT_EQ(ReadFile(dir_.File("after")), std::string(realCwd) + "\n");

    // -1 answers while the command goes on running.
    std::string line = "/bin/sh -c 'echo $$ > " + dir_.File("pid") + "; exec sleep 30'";
    EXPECT_EQ(Ask("TEST-ExternalPrg", {S(line), "", "", "-1"}), (Lines_t{"200", "0"}));
    pid_t pid = atoi(ReadFile(dir_.File("pid")).c_str());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, SIGKILL), 0) << "the command did not keep running";
}

TEST_F(ProcessTest, ShellScript) {
    Start();
    const std::string three = "echo hello\necho scriptres:Ok:5:done\necho more\n";
    struct Case {
        std::string tmpl, script, params, limit, lines;
        Lines_t expected;
    } cases[] = {
        {"sh %SCRIPT% %Params%", "echo \"got $1\"", "p1", "5", "0", {"200", "got p1", ""}},
        {"sh %script%", "sleep 1; echo late", "", "", "0", {"200", "late", ""}},  // no limit
        {"/bin/sh %script%", three, "", "5", "0", {"200", "scriptres:Ok:5:done", ""}},
        {"/bin/sh %script%",
         three,
         "",
         "5",
         "3",
         {"200", "scriptres:Ok:5:done", Enc("hello\r\nscriptres:Ok:5:done\r\nmore\r\n")}},
        {"/bin/sh %script%",
         "echo one\necho '  last  '\necho\n",
         "",
         "0",
         "1",
         {"200", "last", Enc("one\r\n")}},
        // CR LF line ends run as LF: a CR would end up in x and in the exit status.
        {"/bin/sh %script%",
         "x=1\r\n[ \"$x\" = 1 ] && echo scriptres:lf\r\n\r\n",
         "",
         "5",
         "0",
         {"200", "scriptres:lf", ""}},
        // Run directly: the script is executable by its owner, and by nobody else.
        {"%script%",
         "#!/bin/sh\nls -l \"$0\" | cut -c1-10\n",
         "",
         "5",
         "0",
         {"200", "-rwx------", ""}},
        {"/bin/sh %script%",
         "echo out; echo err >&2",
         "",
         "5",
         "5",
         {"200", "err", Enc("out\r\nerr\r\n")}},
        {"/bin/sh %script%",
         "sleep 10",
         "",
         "1",
         "0",
         {"301", "Script execution error: abnormal termination"}},
        {"zib-not-a-program %script%",
         "true",
         "",
         "1",
         "0",
         {"301", "Script execution error: exec error: No such file or directory"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ask("TEST-ShellScript", {S(c.tmpl), zibEncodeStrings(S(c.script)),
                                           zibEncodeStrings(S(c.params)), S(c.limit), S(c.lines)}),
                  c.expected)
            << c.tmpl << " / " << c.script;
    }
    EXPECT_TRUE(TempLeft().empty()) << TempLeft()[0];
}

TEST_F(ProcessTest, ProcessCountWithTheShippedScript) {
    const std::string name = "zibcnt" + std::to_string(getpid() % 100000);
    std::string sleeper = SleeperNamed(name);
    Start();
    {
        Child a({sleeper, "30"}), b({sleeper, "30"}), c({sleeper, "30"});
        RunResult pgrep = e2e::Run({"/bin/sh", "-c", "pgrep -c -x " + name + " || true"});
        ASSERT_TRUE(WaitUntil(
            [&] {
                return Ask("TEST-Process", {"", S(name)}) == Lines_t{"200", "3"};
            },
            5000));
        if (pgrep.out.empty()) {
            GTEST_LOG_(INFO) << "pgrep missing: the count was not compared with it";
        } else {
            EXPECT_EQ(pgrep.out, "3\n");
        }
        // A name that a shell would read as syntax reaches the script as one literal name.
        std::string marker = dir_.File("ran");
        for (const std::string& hostile :
             {name + " " + name, name + ";touch " + marker, "$(touch " + marker + ")",
              "`touch " + marker + "`", "'" + name + "'", name + "\"", std::string("-x")}) {
            EXPECT_EQ(Ask("TEST-Process", {"", S(hostile)}), (Lines_t{"200", "0"})) << hostile;
        }
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a process name started a command";
        EXPECT_EQ(Ask("TEST-Process", {S(name), ""}),
                  (Lines_t{"501", "Name of the process is not specified"}));
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Ask("TEST-Process", {"", S(name)}) == Lines_t{"200", "0"};
        },
        5000));

    // The list holds the counted process, and no empty line.
    Child d({sleeper, "30"});
    Lines_t list;
    ASSERT_TRUE(WaitUntil(
        [&] {
            list = Ask("GetProcessesList", {});
            return list.size() == 2 &&
                   Str(zibDecodeStrings(S(list[1]))).find("\r\n" + name + "\r\n") !=
                       std::string::npos;
        },
        5000))
        << (list.size() > 1 ? list[1] : "");
    EXPECT_EQ(Str(zibDecodeStrings(S(list[1]))).find("\r\n\r\n"), std::string::npos);
    EXPECT_TRUE(TempLeft().empty());
}

TEST_F(ProcessTest, HelperScriptOutputForms) {
    // One script file for the three settings, rewritten between requests.
    std::string fake = dir_.File("fake.sh");
    config_.Set("proccntscript", fake).Set("proclistscript", fake).Set("cpuusagescript", fake);
    Start();
    struct Case {
        std::string body;  // the script after "#!/bin/sh"; empty: no script file
        const char* command;
        Lines_t expected;
    } cases[] = {
        {"echo '  17 processes'", "TEST-Process", {"200", "17"}},
        {"echo none", "TEST-Process", {"301", "Script error"}},
        {"echo 99999999999", "TEST-Process", {"301", "Script error"}},
        {"echo $#; exit 1", "TEST-Process", {"200", "1"}},  // its exit status is not used
        {"echo 5 >&3", "TEST-Process", {"200", "5"}},       // descriptor 3 goes to the results too
        {"printf 'init\\nsshd\\n'", "GetProcessesList", {"200", Enc("init\r\nsshd\r\n")}},
        {"printf 'a\\n\\nb'", "GetProcessesList", {"200", Enc("a\r\nb\r\n")}},
        {"echo 12.5", "TEST-CPU", {"200", "12.5000"}},
        {"echo ' 3% busy'", "TEST-CPU", {"200", "3.0000"}},
        {"echo none", "TEST-CPU", {"301", "Script error"}},
        {"echo nan", "TEST-CPU", {"301", "Script error"}},
        {"", "TEST-Process", {"301", "ProcCnt script doesn't exist"}},
        {"", "GetProcessesList", {"301", "ProcList script doesn't exist"}},
        {"", "TEST-CPU", {"301", "CPUUsage script doesn't exist"}},
    };
    for (const Case& c : cases) {
        unlink(fake.c_str());
        if (!c.body.empty()) {
            WriteFile(fake, "#!/bin/sh\n" + c.body + "\n");
            chmod(fake.c_str(), 0700);
        }
        EXPECT_EQ(Ask(c.command, {"", "name"}), c.expected) << c.command << ": " << c.body;
    }
    // The script is checked before the process name is read.
    unlink(fake.c_str());
    EXPECT_EQ(Ask("TEST-Process", {"", ""}), (Lines_t{"301", "ProcCnt script doesn't exist"}));
    WriteFile(fake, "#!/bin/sh\necho 1\n");
    chmod(fake.c_str(), 0600);
    EXPECT_EQ(Ask("TEST-CPU", {}), (Lines_t{"301", "Cannot execute script"}));
    EXPECT_TRUE(TempLeft().empty());
}

TEST_F(ProcessTest, TemporaryFoldersGoneAfterTheStart) {
    std::string tmp = dir_.File("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    config_.Set("tmpdir", tmp);
    Start();
    const std::string own = PrivateFolderIn(tmp);
    ASSERT_FALSE(own.empty());
    ASSERT_EQ(rmdir(own.c_str()), 0);
    ASSERT_EQ(rmdir(tmp.c_str()), 0);
    EXPECT_EQ(Ask("TEST-ShellScript", {"/bin/sh %script%", "true", "", "5", "0"}),
              (Lines_t{"301", "Cannot create temp file"}));
    for (const char* command : {"TEST-Process", "GetProcessesList", "TEST-CPU"})
        EXPECT_EQ(Ask(command, {"", "sh"}), (Lines_t{"301", "cannot get temp file"})) << command;
}

TEST_F(ProcessTest, TemporaryFolderTooDeepForAName) {
    // No temporary name in this folder fits into a temporary file's path.
    std::string deep = dir_.Path();
    while (deep.size() < 520) {
        deep += "/" + std::string(100, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep;
    }
    config_.Set("tmpdir", deep);
    Start();
    EXPECT_EQ(Ask("TEST-ShellScript", {"/bin/sh %script%", "true", "", "5", "0"}),
              (Lines_t{"301", "Cannot get temp file"}));
    for (const char* command : {"TEST-Process", "GetProcessesList", "TEST-CPU"})
        EXPECT_EQ(Ask(command, {"", "sh"}), (Lines_t{"301", "cannot get temp file"})) << command;
}

TEST_F(ProcessTest, ProcessSettingOffRefusesTheCountAndTheList) {
    config_.Set("process", "0");
    Start();
    EXPECT_EQ(Ask("TEST-Process", {"", "sh"}), (Lines_t{"600", "test is not allowed"}));
    EXPECT_EQ(Ask("GetProcessesList", {}), (Lines_t{"600", "test is not allowed"}));
    // Other tests keep their own settings.
    EXPECT_EQ(Ask("TEST-ExternalPrg", {"true", "", "", "5000"}), (Lines_t{"200", "0"}));
}

TEST_F(ProcessTest, CpuUsageRisesUnderLoad) {
    Start();
    auto usage = [&] {
        Lines_t r = Ask("TEST-CPU", {});
        EXPECT_EQ(r.size(), 2u);
        EXPECT_EQ(r.empty() ? "" : r[0], "200");
        return r.size() == 2 ? atof(r[1].c_str()) : -1.0;
    };
    // The machine's figure moves with everything else running on it (other tests, other
    // builds), so one quiet-then-loaded pair may meet a burst or a lull of the rest: up to
    // three pairs, of which one must show the rise. An agent whose figure does not follow the
    // load shows none in any.
    //
    // A rise is owed only where the loops could take most of the machine: confined to fewer
    // processors than it has (a CPU set, a pinned test run) they only push other work aside.
    // Their own CPU time tells.
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus <= 0) cpus = 1;
    std::string pairs;
    bool rose = false, owed = false;
    for (int attempt = 0; attempt < 3 && !rose; attempt++) {
        double idle = usage();
        EXPECT_GE(idle, 0.0);
        EXPECT_LE(idle, 100.0);
        double busy, share = -1;
        {
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::unique_ptr<Child>> loops;
            for (long i = 0; i < cpus; ++i)
                loops.emplace_back(new Child({"/bin/sh", "-c", "while :; do :; done"}));
            busy = usage();
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            double used = 0, resolution = 1;
            for (const auto& loop : loops) {
                const double one = support::ProcessCpuSeconds(loop->Pid(), false, &resolution);
                if (one < 0 || resolution > 0.1) {
                    used = -1;
                    break;
                }
                used += one;
            }
            if (used >= 0 && wall > 0) share = used / (wall * (double)cpus);
        }
        EXPECT_GE(busy, 0.0);
        EXPECT_LE(busy, 100.0);
        pairs += " before " + std::to_string(idle) + ", loaded " + std::to_string(busy) +
                 ", loops' share " + std::to_string(share) + ";";
        // A host already saturated before the loops cannot show a rise either.
        if (idle >= 90.0 || (share >= 0 && share < 0.5)) continue;
        owed = true;
        if (busy > idle + 5.0) rose = true;
    }
    if (owed) {
        EXPECT_TRUE(rose) << pairs;
    } else {
        GTEST_LOG_(INFO) << "the loops could not raise the machine's load:" << pairs;
    }
}

TEST_F(ProcessTest, ConcurrentScriptsAndCountsEachGetTheirOwnResult) {
    const std::string name = "zibcc" + std::to_string(getpid() % 100000);
    std::string sleeper = SleeperNamed(name);
    Start();
    Child a({sleeper, "30"}), b({sleeper, "30"});
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Ask("TEST-Process", {"", S(name)}) == Lines_t{"200", "2"};
        },
        5000));
    const int kRequests = 32;
    std::vector<Lines_t> got(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back([&, i] {
            String reply;
            int r;
            if (i % 2 == 0) {
                String script = zibEncodeStrings(S("echo line$1\necho scriptres:$1\n"));
                r = agent().Query(
                    zqBuildRequestText("TEST-ShellScript", {"/bin/sh %script% %params%", script,
                                                            S(std::to_string(i)), "10", "1"}),
                    reply);
            } else {
                r = agent().Query(zqBuildRequestText("TEST-Process", {"", S(name)}), reply);
            }
            if (r == ZQ_OK) got[i] = Lines(reply);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kRequests; ++i) {
        Lines_t expected = i % 2 == 0 ? Lines_t{"200", "scriptres:" + std::to_string(i),
                                                Enc("line" + std::to_string(i) + "\r\n")}
                                      : Lines_t{"200", "2"};
        EXPECT_EQ(got[i], expected) << i;
    }
    EXPECT_TRUE(TempLeft().empty());
}

}  // namespace
