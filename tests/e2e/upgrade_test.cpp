// Remote upgrade through a running agent: the request's limits, one upgrade at a time, the
// transfer and its trailer, transfers that end early, and the swap of a real executable.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "agent_fixture.h"
#include "protocol/client.h"
#include "protocol/md5.h"
#include "protocol/zib_const.h"
#include "support/process.h"

namespace e2e {
namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string Digest(const std::string& bytes) {
    MD5 c;
    unsigned char d[16];
    MD5Open(&c);
    MD5Digest(&c, bytes.data(), (unsigned)bytes.size());
    MD5Close(&c, d);
    return std::string(reinterpret_cast<char*>(d), 16);
}

// One upgrade session driven by hand.
class Upload {
public:
    explicit Upload(const Agent& agent) : agent_(agent) {}

    // Sends "UpgradeCode" with the size text; the first reply's lines.
    std::vector<std::string> Request(const std::string& size) {
        String error, reply;
        if (conn_.Connect("127.0.0.1", agent_.Port(), 5000, error) != ZQ_OK)
            return {"no connection"};
        String packet =
            zqSealRequest(kPassword, zqBuildRequestText("UpgradeCode", {S(size)}), key_);
        if (conn_.Send(packet, 5000, error) != ZQ_OK) return {"send failed"};
        if (conn_.ReadReply(key_, reply, 5000, error) != ZQ_OK) return {"no reply"};
        return Lines(reply);
    }
    bool Send(const std::string& bytes) {
        String error;
        return conn_.Send(S(bytes), 5000, error) == ZQ_OK;
    }
    // The trailer of bytes sealed with this session's key (or another one).
    std::string Trailer(const std::string& bytes, const String* otherKey = nullptr) const {
        return Str(EncodeData(S(Digest(bytes)), otherKey ? *otherKey : key_, 0));
    }
    std::vector<std::string> Result(int timeoutMs = 5000) {
        String error, reply;
        if (conn_.ReadReply(key_, reply, timeoutMs, error) != ZQ_OK) return {"no reply"};
        return Lines(reply);
    }
    TZibConnection& Connection() { return conn_; }

private:
    const Agent& agent_;
    TZibConnection conn_;
    String key_;
};

const std::vector<std::string> kAccepted = {"200"};
const std::vector<std::string> kBusy = {"302"};

// A session that gave the upgrade back does so as it ends, a moment after the peer closed:
// asks until the upgrade is free (or for about five seconds).
std::vector<std::string> RequestWhenFree(std::unique_ptr<Upload>& up, const Agent& agent,
                                         const std::string& size) {
    std::vector<std::string> r;
    for (int i = 0; i < 250; i++) {
        up.reset(new Upload(agent));
        r = up->Request(size);
        if (r != kBusy) break;
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return r;
}
const std::vector<std::string> kWrongSize = {"501", "Wrong file parameter(s)"};
const std::vector<std::string> kWrongCrc = {"300", "Wrong CRC"};

class UpgradeTest : public AgentTestBase {
protected:
    // A successful upgrade replaces "zibpath": never let it be the build's own agent.
    void SetUp() override {
        WriteFile(dir_.File("zib"), "#!/bin/sh\n");
        config_.Set("timeout", "1000").Set("zibpath", dir_.File("zib"));
    }
    // The upgrade's files, in the agent's private folder.
    std::string TempFile() const { return PrivateFolderIn(dir_.Path()) + "/zib__.upd"; }
    std::string Script() const { return PrivateFolderIn(dir_.Path()) + "/zibupd__.sh"; }
};

TEST_F(UpgradeTest, AnnouncedSizeLimits) {
    Start();
    const struct {
        const char* size;
        std::vector<std::string> reply;
    } cases[] = {
        {"100", kWrongSize}, {"10485760", kWrongSize}, {"abc", kWrongSize}, {"-5", kWrongSize},
        {"101", kAccepted},  {"10485759", kAccepted},  {"101", kAccepted},
    };
    for (const auto& c : cases) {
        // Each accepted upgrade is left by closing the connection, which gives it back.
        std::unique_ptr<Upload> up;
        EXPECT_EQ(RequestWhenFree(up, agent(), c.size), c.reply) << c.size;
        up->Connection().Close();
        EXPECT_TRUE(WaitUntil([&] { return !Exists(TempFile()); }, 5000)) << c.size;
    }
}

// The new executable would start on the settings file as it is now: one that does not load is
// refused before any byte is sent, and a later request goes through once it is mended.
TEST_F(UpgradeTest, RefusedWhileTheSettingsFileWouldNotLoad) {
    Start();
    AgentConfig(config_).Erase("password").Write(agent().ConfigPath());
    Upload refused(agent());
    EXPECT_EQ(refused.Request("101"),
              (std::vector<std::string>{"300", "Password is not specified!"}));
    EXPECT_FALSE(Exists(TempFile()));
    config_.Write(agent().ConfigPath());
    std::unique_ptr<Upload> up;
    EXPECT_EQ(RequestWhenFree(up, agent(), "101"), kAccepted);
}

TEST_F(UpgradeTest, OnlyOneUpgradeAtATime) {
    Start();
    for (int round = 0; round < 3; round++) {
        // The previous round's holder gives the upgrade back as its session ends, a moment
        // after its close; a race that finds it still held is run again.
        std::vector<std::string> ra, rb;
        for (int attempt = 0; attempt < 100; attempt++) {
            Upload a(agent()), b(agent());
            std::atomic<int> ready{0};
            auto go = [&ready](Upload& u, std::vector<std::string>& r) {
                ready++;
                while (ready.load() < 2) {}
                r = u.Request("5000");
            };
            std::thread ta(go, std::ref(a), std::ref(ra)), tb(go, std::ref(b), std::ref(rb));
            ta.join();
            tb.join();
            if (ra != kBusy || rb != kBusy) break;
            struct timespec ts = {0, 20 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        EXPECT_TRUE((ra == kAccepted && rb == kBusy) || (ra == kBusy && rb == kAccepted))
            << ra[0] << " / " << rb[0];
    }
}

TEST_F(UpgradeTest, TrailerIsChecked) {
    Start();
    const std::string file(3000, 'x');
    const String otherKey("0123456789abcdef");
    const struct {
        const char* name;
        int mode;  // 0 other key, 1 one byte short, 2 one byte over
    } cases[] = {{"other key", 0}, {"15 bytes", 1}, {"17 bytes", 2}};
    for (const auto& c : cases) {
        std::unique_ptr<Upload> holder;
        ASSERT_EQ(RequestWhenFree(holder, agent(), std::to_string(file.size())), kAccepted)
            << c.name;
        Upload& up = *holder;
        std::string trailer = c.mode == 0 ? up.Trailer(file, &otherKey) : up.Trailer(file);
        if (c.mode == 1) trailer.pop_back();
        if (c.mode == 2) trailer += 'z';
        ASSERT_TRUE(up.Send(file + trailer)) << c.name;
        // A short trailer is judged when the sender falls silent.
        EXPECT_EQ(up.Result(), kWrongCrc) << c.name;
        EXPECT_FALSE(Exists(TempFile())) << c.name;
        EXPECT_FALSE(Exists(Script())) << c.name;
    }
}

TEST_F(UpgradeTest, TransferEndedEarlyGivesTheUpgradeBack) {
    Start();
    const struct {
        const char* name;
        int how;  // 0 close, 1 reset, 2 silence past the idle time-out
    } cases[] = {{"close", 0}, {"reset", 1}, {"silence", 2}};
    for (const auto& c : cases) {
        std::unique_ptr<Upload> holder;
        ASSERT_EQ(RequestWhenFree(holder, agent(), "100000"), kAccepted) << c.name;
        Upload& up = *holder;
        ASSERT_TRUE(up.Send(std::string(5000, 'y'))) << c.name;
        EXPECT_TRUE(WaitUntil([&] { return Exists(TempFile()); }, 5000)) << c.name;
        if (c.how == 1) {
            linger l{1, 0};
            setsockopt(up.Connection().Socket(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        if (c.how == 2) {
            String received;
            EXPECT_EQ(up.Connection().WaitClosed(5000, received), ZQ_OK) << c.name;
        }
        up.Connection().Close();
        EXPECT_TRUE(WaitUntil([&] { return !Exists(TempFile()); }, 5000)) << c.name;
        std::unique_ptr<Upload> next;
        EXPECT_EQ(RequestWhenFree(next, agent(), "200"), kAccepted) << c.name;
    }
}

TEST_F(UpgradeTest, TooLongTemporaryFolderFailsCleanly) {
    // Nested folders make a temporary folder longer than the script's path may be.
    std::string deep = dir_.Path();
    while (deep.size() < 1100) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    // The settings file cuts long lines, so such a folder can only come from the environment.
    config_.Erase("tmpdir");
    agent_.reset(new Agent(dir_, config_, {"-i"}, ZIB_BINARY, {{"TMPDIR", deep}}));
    ASSERT_TRUE(agent_->WaitListening()) << agent_->Output();
    const std::string file(500, 'q');
    Upload up(agent());
    ASSERT_EQ(up.Request("500"), kAccepted);
    ASSERT_TRUE(up.Send(file + up.Trailer(file)));
    EXPECT_EQ(up.Result(), (std::vector<std::string>{
                               "300", "Binary code transferred. Cannot create script file"}));
    const std::string own = PrivateFolderIn(deep);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(FilesIn(own), std::vector<std::string>{});
    String reply;
    EXPECT_EQ(agent().Query("GetInfo", {}, reply), ZQ_OK);
}

TEST_F(UpgradeTest, ClientChecksTheSizeBeforeConnecting) {
    Start();
    for (size_t size : {size_t(100), size_t(10485760)}) {
        const std::string path = dir_.File("new-" + std::to_string(size));
        WriteFile(path, std::string(size, 'n'));
        RunResult r =
            e2e::Run({ZIB_QUERY_BINARY, "-p", std::to_string(agent().Port()), "--upgrade", path},
                     20000, {{"ZIB_PASSWORD", kPassword}});
        EXPECT_EQ(r.code, 2) << size << ": " << r.out << r.err;
        EXPECT_NE(r.err.find("the agent accepts 101 to 10485759 bytes"), std::string::npos)
            << r.err;
    }
    // Neither reached the agent: this request is its first connection.
    String reply;
    EXPECT_EQ(agent().Query("GetInfo", {}, reply), ZQ_OK);
    EXPECT_EQ(ValueOf(reply, "OpenedConnections"), "1");
}

// Detached agents are not our children: the newest one is killed when the test ends.
struct PidFileKiller {
    std::string path;
    ~PidFileKiller() {
        pid_t pid = atoi(ReadFile(path).c_str());
        if (pid > 0) kill(pid, SIGKILL);
    }
};

// Restores the umask of this process when the test ends.
struct UmaskGuard {
    mode_t old;
    explicit UmaskGuard(mode_t mask) : old(umask(mask)) {}
    ~UmaskGuard() { umask(old); }
};

TEST_F(UpgradeTest, NewExecutableIsInstalledAndStartedInTheSameProcess) {
    // The agent's own folder name holds what a shell would act on.
    const std::string binDir = dir_.File("bin dir 'q' $HOME;x `y`");
    ASSERT_EQ(mkdir(binDir.c_str(), 0700), 0);
    const std::string zibPath = binDir + "/zib";
    const std::string original = ReadFile(ZIB_BINARY);
    ASSERT_FALSE(original.empty());
    WriteFile(zibPath, original);
    ASSERT_EQ(chmod(zibPath.c_str(), 0755), 0);
    const std::string pidPath = dir_.File("zib.pid");
    PidFileKiller killer{pidPath};
    config_.Set("zibpath", zibPath).Set("pidfile", pidPath).Set("timeout", "4000");

    // A hardened service runs with an owner-only umask; the installed file must still be
    // runnable by others.
    std::unique_ptr<Agent> parent;
    {
        UmaskGuard mask(077);
        parent.reset(new Agent(dir_, config_, {"-d", "-v"}, zibPath));
    }
    RunResult r;
    ASSERT_TRUE(parent->WaitExit(10000, r));
    ASSERT_EQ(r.code, 0) << r.out;
    const pid_t first = atoi(ReadFile(pidPath).c_str());
    ASSERT_GT(first, 0);
    const Agent& client = *parent;  // the detached agent, on the parent's port
    String reply;
    for (int i = 0; i < 3; i++) ASSERT_EQ(client.Query("GetInfo", {}, reply), ZQ_OK);

    // The same program with bytes appended, so that the installed file can be told apart.
    // Sent by the operator's client.
    const std::string next = original + std::string("\n-- upgraded build --\n");
    const std::string nextPath = dir_.File("zib-next");
    WriteFile(nextPath, next);
    RunResult sent = e2e::Run(
        {ZIB_QUERY_BINARY, "-p", std::to_string(client.Port()), "-t", "10", "--upgrade", nextPath},
        30000, {{"ZIB_PASSWORD", kPassword}});
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(sent.out, "200\n");
    EXPECT_EQ(sent.err, "");  // no progress when standard error is not a terminal

    // The new image runs in the same process, which a service manager follows by its pid;
    // its counters start afresh.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return client.Query("GetInfo", {}, reply) == ZQ_OK &&
                   ValueOf(reply, "OpenedConnections") == "1";
        },
        20000));
    EXPECT_EQ(ReadFile(pidPath), std::to_string(first) + "\n");
    EXPECT_TRUE(support::ProcessAlive(first));
    EXPECT_EQ(ReadFile(zibPath), next);
    struct stat st;
    ASSERT_EQ(stat(zibPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_NE(ReadFile(dir_.File("verbose.log")).find("Upgrade installed\n"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return !Exists(TempFile()) && !Exists(Script()); }, 10000));
    EXPECT_TRUE(FilesIn(PrivateFolderIn(dir_.Path())).empty());

    // A restart runs the installed executable again on the same port, in the same process.
    ASSERT_EQ(client.Query("ReloadApp", {}, reply), ZQ_OK);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return client.Query("GetInfo", {}, reply) == ZQ_OK &&
                   ValueOf(reply, "OpenedConnections") == "1";
        },
        20000));
    EXPECT_EQ(ReadFile(pidPath), std::to_string(first) + "\n");
    EXPECT_EQ(client.Query("QUIT", {}, reply), ZQ_OK);
    EXPECT_TRUE(WaitUntil([&] { return !support::ProcessAlive(first); }, 10000));
    EXPECT_NE(access(pidPath.c_str(), F_OK), 0);
    EXPECT_EQ(PrivateFolderIn(dir_.Path()), "");
}

}  // namespace
}  // namespace e2e
