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
        if (conn_.Connect("127.0.0.1", agent_.Port(), 5000, error) != ZQ_OK) return {"no connection"};
        String packet = zqSealRequest(kPassword, zqBuildRequestText("UpgradeCode", {S(size)}), key_);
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
    std::string TempFile() const { return dir_.File("zib__.upd"); }
    std::string Script() const { return dir_.File("zibupd__.sh"); }
};

TEST_F(UpgradeTest, AnnouncedSizeLimits) {
    Start();
    const struct {
        const char* size;
        std::vector<std::string> reply;
    } cases[] = {
        {"100", kWrongSize},  {"10485760", kWrongSize}, {"abc", kWrongSize}, {"-5", kWrongSize},
        {"101", kAccepted},   {"10485759", kAccepted},  {"101", kAccepted},
    };
    for (const auto& c : cases) {
        // Each accepted upgrade is left by closing the connection, which gives it back.
        std::unique_ptr<Upload> up;
        EXPECT_EQ(RequestWhenFree(up, agent(), c.size), c.reply) << c.size;
        up->Connection().Close();
        EXPECT_TRUE(WaitUntil([&] { return !Exists(TempFile()); }, 5000)) << c.size;
    }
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
                while (ready.load() < 2) {
                }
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
        ASSERT_EQ(RequestWhenFree(holder, agent(), std::to_string(file.size())), kAccepted) << c.name;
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
    EXPECT_EQ(up.Result(), (std::vector<std::string>{"300", "Binary code transferred. Cannot create script file"}));
    EXPECT_FALSE(Exists(deep + "/zib__.upd"));
    String reply;
    EXPECT_EQ(agent().Query("GetInfo", {}, reply), ZQ_OK);
}

TEST_F(UpgradeTest, ClientChecksTheSizeBeforeConnecting) {
    Start();
    for (size_t size : {size_t(100), size_t(10485760)}) {
        const std::string path = dir_.File("new-" + std::to_string(size));
        WriteFile(path, std::string(size, 'n'));
        RunResult r = e2e::Run({ZIB_QUERY_BINARY, "-p", std::to_string(agent().Port()), "--upgrade", path},
                               20000, {{"ZIB_PASSWORD", kPassword}});
        EXPECT_EQ(r.code, 2) << size << ": " << r.out << r.err;
        EXPECT_NE(r.err.find("the agent accepts 101 to 10485759 bytes"), std::string::npos) << r.err;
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

TEST_F(UpgradeTest, NewExecutableIsInstalledAndStarted) {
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

    Agent parent(dir_, config_, {"-d"}, zibPath);
    RunResult r;
    ASSERT_TRUE(parent.WaitExit(10000, r));
    pid_t first = 0;
    ASSERT_TRUE(WaitUntil([&] { return (first = atoi(ReadFile(pidPath).c_str())) > 0; }, 10000));
    String reply;
    for (int i = 0; i < 3; i++) ASSERT_EQ(parent.Query("GetInfo", {}, reply), ZQ_OK);

    // The same program with bytes appended, so that the installed file can be told apart.
    // Sent by the operator's client.
    const std::string next = original + std::string("\n-- upgraded build --\n");
    const std::string nextPath = dir_.File("zib-next");
    WriteFile(nextPath, next);
    RunResult sent = e2e::Run({ZIB_QUERY_BINARY, "-p", std::to_string(parent.Port()), "-t", "10",
                          "--upgrade", nextPath},
                         30000, {{"ZIB_PASSWORD", kPassword}});
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(sent.out, "200\n");
    EXPECT_EQ(sent.err, "");  // no progress when standard error is not a terminal

    pid_t second = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            second = atoi(ReadFile(pidPath).c_str());
            return second > 0 && second != first && parent.Query("GetInfo", {}, reply) == ZQ_OK;
        },
        20000));
    EXPECT_EQ(ValueOf(reply, "OpenedConnections"), "1");
    EXPECT_EQ(ReadFile(zibPath), next);
    EXPECT_TRUE(WaitUntil([&] { return !Exists(TempFile()) && !Exists(Script()); }, 10000));

    // A restart runs the installed executable again on the same port.
    ASSERT_EQ(parent.Query("ReloadApp", {}, reply), ZQ_OK);
    pid_t third = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            third = atoi(ReadFile(pidPath).c_str());
            return third > 0 && third != second && parent.Query("GetInfo", {}, reply) == ZQ_OK;
        },
        20000));
    EXPECT_EQ(ValueOf(reply, "OpenedConnections"), "1");
    EXPECT_EQ(parent.Query("QUIT", {}, reply), ZQ_OK);
}

}  // namespace
}  // namespace e2e
