// End-to-end fixture: the real agent binary in a temporary folder on a free loopback port,
// driven through the client module.
#ifndef ZIB_TESTS_E2E_AGENT_FIXTURE_H
#define ZIB_TESTS_E2E_AGENT_FIXTURE_H

#include <sys/types.h>

#include <ctime>
#include <initializer_list>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define ZIB_E2E_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZIB_E2E_ASAN 1
#endif
#endif

#include "config/globals.h"
#include "support/agent.h"
#include "support/files.h"
#include "support/replies.h"
#include "support/strings.h"
#include "support/tempdir.h"
#include "util/qdstring.h"
#include "version.h"

namespace e2e {

const char* const kPassword = "e2e-secret";

// How long a client waits for the agent where its speed is not what a test checks: a
// sanitizer build on a loaded two-core machine may take many seconds over a large file or a
// deep tree. A hung agent still fails, only later.
const int kReplyWaitMs = 60000;

// How many times slower an instrumented agent serves than a plain build: the bounds a test
// sets on serving under attack hold for plain builds, and stretch by this much under a
// sanitizer, which by itself costs several times the work of every request.
// ThreadSanitizer costs far more than that where many threads start at once (a session's
// thread start under it takes milliseconds): its bounds stretch further.
#if defined(__SANITIZE_THREAD__)
const int kSlowBuild = 15;
#elif defined(__SANITIZE_ADDRESS__)
const int kSlowBuild = 5;
#else
const int kSlowBuild = 1;
#endif

using TempDir = support::TempDir;
using support::FreePort;
using support::Lines;
using support::ReadFile;
using support::ValueOf;
using support::WriteFile;

// A socket listening on 127.0.0.1:port, held for the lifetime of the object.
class PortHolder {
public:
    explicit PortHolder(int port);
    ~PortHolder();
    bool Ok() const { return sock_ >= 0; }

private:
    int sock_;
};

using support::WaitUntil;

// Result of a finished child process.
struct RunResult {
    int exited = 0;   // 1 when it exited normally
    int code = -1;    // exit code when exited
    int signal = 0;   // terminating signal otherwise
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program to its end (killed after timeoutMs) with the given extra environment.
RunResult Run(const std::vector<std::string>& argv, int timeoutMs = 20000,
              const std::map<std::string, std::string>& env = {});

// Settings of a test agent: sensible defaults for a loopback agent on a free port, any key
// can be set.
class AgentConfig : public support::AgentSettings {
public:
    explicit AgentConfig(const TempDir& dir);
};

// One running agent. Killed (and reaped) on destruction unless it has ended.
class Agent {
public:
    // Starts `zib <options...> <config path>` with stdout and stderr in files of dir.
    // binary: the agent executable to start (a copy, for tests that replace it); env: extra
    // environment variables.
    Agent(const TempDir& dir, const AgentConfig& config,
          const std::vector<std::string>& options = {"-i"}, const std::string& binary = ZIB_BINARY,
          const std::map<std::string, std::string>& env = {});
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    pid_t Pid() const { return process_.Pid(); }
    int Port() const { return port_; }
    void SetPort(int port) { port_ = port; }
    // The address or name Query connects to (127.0.0.1 unless set).
    void SetQueryHost(const std::string& host) { queryHost_ = host; }
    const std::string& ConfigPath() const { return configPath_; }

    // Console output so far (standard output of the process).
    std::string Output() const;
    // Standard error so far: where a sanitizer of an instrumented build reports.
    std::string ErrorOutput() const;
    // Waits until the console output holds text at least `times` times.
    bool WaitForOutput(const std::string& text, int timeoutMs = 10000, int times = 1) const;
    // Waits for "Listening..." on the console.
    bool WaitListening(int timeoutMs = 10000, int times = 1) const {
        return WaitForOutput("Listening...\n", timeoutMs, times);
    }

    // Waits for the process to end. 1 when it ended within the time; fills result.
    int WaitExit(int timeoutMs, RunResult& result);
    bool Running();

    // One request with the agent's password, waiting up to kReplyWaitMs. Returns the
    // client's ZQ_ result.
    int Query(const String& requestText, String& reply, String* error = nullptr) const;
    int Query(const char* command, std::initializer_list<String> params, String& reply) const;

private:
    support::AgentProcess process_;
    int port_ = 0;
    std::string outPath_;
    std::string errPath_;
    std::string sanitizerLog_;  // prefix of the agent's sanitizer reports; empty: none made
    std::string configPath_;
    std::string password_;
    std::string queryHost_ = "127.0.0.1";
};

// The bytes of s as a std::string.
inline std::string Text(const String& s) { return Str(s); }

// The private folder an agent made for its temporary files in tmpdir ("zib.", its process
// id, "." and six more characters), or "" when there is none; with several, the first found.
std::string PrivateFolderIn(const std::string& tmpdir);
using support::FilesIn;

// Detached agents are not our children: every process whose command line holds marker is
// killed when the guard goes, so none outlives its test.
class DaemonGuard {
public:
    explicit DaemonGuard(std::string marker) : marker_(std::move(marker)) {}
    ~DaemonGuard();
    DaemonGuard(const DaemonGuard&) = delete;
    DaemonGuard& operator=(const DaemonGuard&) = delete;

private:
    std::string marker_;
};

// The pid in a pid file, waiting up to ten seconds for it to appear; 0 when it does not.
pid_t ReadPid(const std::string& path);

// Loads a settings file into s the way the agent does, without letting the load's TMPDIR
// export change this process's temporary folder.
int LoadSettingsFile(const std::string& path, TZIBSettings& s, String& msg);

// A test with one agent, started by Start() on the settings in config_; at the end the
// agent's standard error must hold no sanitizer report.
class AgentTestBase : public ::testing::Test {
protected:
    void Start(const std::vector<std::string>& options = {"-i"}) {
        agent_.reset(new Agent(dir_, config_, options));
        ASSERT_TRUE(agent_->WaitListening()) << agent_->Output();
    }
    Agent& agent() { return *agent_; }

    void TearDown() override {
        if (agent_) {
            EXPECT_EQ(agent_->ErrorOutput().find("Sanitizer"), std::string::npos)
                << agent_->ErrorOutput();
        }
    }

    TempDir dir_;
    AgentConfig config_{dir_};
    std::unique_ptr<Agent> agent_;
};

}  // namespace e2e

#endif
