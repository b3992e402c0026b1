// The console of an agent in the foreground as a container's runtime or a service manager
// reads it: a pipe, drained by a reader of its own, while many sessions log at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.h"
#include "protocol/client.h"
#include "util/fd.h"

using namespace e2e;

namespace {

// Reads the read end of the console's pipe until the agent closes it, for at most a bound.
class ConsoleReader {
public:
    explicit ConsoleReader(int fd) : fd_(fd), thread_([this] { Read(); }) {}
    ~ConsoleReader() { Join(); }
    // Everything read; once the pipe was closed (or the bound passed).
    const std::string& Join() {
        if (thread_.joinable()) thread_.join();
        return text_;
    }
    bool Closed() const { return closed_; }

private:
    void Read() {
        const time_t end = time(nullptr) + 120 * kSlowBuild;
        char buf[65536];
        while (time(nullptr) < end) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            const ptrdiff_t n = ReadSome(fd_, buf, sizeof buf);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) {
                closed_ = true;
                return;
            }
            text_.append(buf, size_t(n));
        }
    }
    int fd_;
    std::string text_;
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

}  // namespace

// Sixteen clients at once, each a session of its own: on the console every line is whole and
// one line, every session shows once with each of its steps, and each client's failures come
// in the order it caused them. The agent's own line as it ends is there too, and so are the
// sessions' lines that it had not written yet.
TEST(ConsoleTest, SixteenSessionsAtOnceKeepTheirLinesWhole) {
    TempDir dir;
    const std::string fifo = dir.File("console");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    TFd readEnd(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(readEnd.Get(), 0);
    // Held until the agent has the pipe, so that the reader sees its end only when the agent
    // closes it.
    TFd ownWriteEnd(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(ownWriteEnd.Get(), 0);
    ConsoleReader reader(readEnd.Get());

    AgentConfig config(dir);
    config.Set("verboselogfile", "");
    config.Write(dir.File("zib.cfg"));
    support::AgentProcess agent;
    ASSERT_TRUE(agent.Start(ZIB_BINARY, dir.File("zib.cfg"), fifo, dir.File("console.err")));
    ASSERT_TRUE(agent.WaitAnswering(config.Port(), kPassword, 20000 * kSlowBuild));
    ownWriteEnd.Reset();

    const int clients = 16, rounds = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int c = 0; c < clients; c++)
        pool.emplace_back([&, c] {
            for (int i = 0; i < rounds; i++) {
                String reply, error;
                const std::string mark = "W" + std::to_string(c) + "-" + std::to_string(i);
                if (zqQuery("127.0.0.1", config.Port(), kPassword, zqBuildRequestText("GetInfo"),
                            kReplyWaitMs, reply, error) != ZQ_OK ||
                    zqQuery("127.0.0.1", config.Port(), kPassword, zqBuildRequestText(mark.c_str()),
                            kReplyWaitMs, reply, error) != ZQ_OK)
                    failures++;
            }
        });
    for (auto& t : pool) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(agent.Stop(10000 * kSlowBuild), 1);  // SIGTERM: the agent ends by itself
    const std::string out = reader.Join();
    ASSERT_TRUE(reader.Closed()) << "the console was not closed";
    const std::string err = ReadFile(dir.File("console.err"));
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;

    const std::regex line(
        "\\[zib\\]\\[\\d\\d:\\d\\d:\\d\\d\\]\t (127\\.0\\.0\\.1|zib\t)\t "
        "(TCP connection accepted|<-- Correct PX request received|"
        "--> request processed \\(200\\)|--> request rejected or operation failed \\(500\\)|"
        "Unknown command \"W(\\d+)-(\\d+)\"|Session closed, wait for next \\.\\.|"
        "Listening\\.\\.\\.|Terminate signal received\\. Terminating\\.\\.)");
    std::map<std::string, int> count;
    std::vector<int> nextOf(clients, 0);
    size_t b = 0;
    for (size_t e = out.find('\n'); e != std::string::npos; b = e + 1, e = out.find('\n', b)) {
        const std::string last = out.substr(b, e - b);
        if (last.compare(0, 6, "[zib][") != 0) continue;  // the start-up banner
        std::smatch m;
        ASSERT_TRUE(std::regex_match(last, m, line)) << last;
        count[m[3].matched ? "Unknown command" : m[2].str()]++;
        if (m[3].matched) {
            const int c = std::stoi(m[3]), i = std::stoi(m[4]);
            ASSERT_LT(c, clients);
            EXPECT_EQ(i, nextOf[c]) << last;  // each client's in its own order, none twice
            nextOf[c] = i + 1;
        }
    }
    EXPECT_EQ(b, out.size()) << "the console ends inside a line";
    EXPECT_EQ(out.find("console lines lost"), std::string::npos);
    for (int c = 0; c < clients; c++) EXPECT_EQ(nextOf[c], rounds) << c;
    const int sessions = count["TCP connection accepted"];
    EXPECT_GE(sessions, 2 * clients * rounds);
    EXPECT_EQ(count["<-- Correct PX request received"], sessions);
    EXPECT_EQ(count["Session closed, wait for next .."], sessions);
    EXPECT_EQ(count["--> request processed (200)"], sessions - clients * rounds);
    EXPECT_EQ(count["--> request rejected or operation failed (500)"], clients * rounds);
    // The agent's own line as it ends, and the sessions' lines that came after it.
    EXPECT_EQ(count["Terminate signal received. Terminating.."], 1);
}
