// Requests that ask for more memory than the agent can get under its address space limit
// (ulimit -v, set by a shell that then becomes the agent): each such request fails alone,
// answered and logged, and the agent serves on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.h"
#include "protocol/client.h"

using namespace e2e;

namespace {

using Reply = std::vector<std::string>;

// The address space the agent gets: room for serving (the session threads' stacks, the table
// of keys seen, the console's buffer), not for several 8 MiB contents, each searched with a
// window twice its size, at once. Below about 165 MiB a session thread may find no room for
// its stack, and its connection is closed unanswered before any request is read.
const char* const kAddressSpaceKiB = "174080";

class MemoryLimitTest : public AgentTestBase {
protected:
    void SetUp() override {
#if defined(ZIB_E2E_ASAN) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address space limit";
#endif
#ifdef ZIB_TEST_EMULATOR
        GTEST_SKIP() << "the emulator maps the guest's whole address space under the limit";
#endif
        config_.Set("comparefiles", "1").Set("logfails", "1");
        agent_.reset(new Agent(
            dir_, config_,
            {"-c", std::string("ulimit -v ") + kAddressSpaceKiB + " && exec \"$0\" \"$@\"",
             ZIB_BINARY, "-i"},
            "/bin/sh"));
        ASSERT_TRUE(agent_->WaitListening()) << agent_->Output() << agent_->ErrorOutput();
    }

    Reply Ask(const char* command, std::initializer_list<String> params) {
        String reply;
        if (agent().Query(command, params, reply) != ZQ_OK) return {"no reply"};
        return Lines(reply);
    }
};

// Content files of the largest size taken, searched for in files that hold them at their end,
// by many requests at once: those that get their memory answer "1", the others "301", and
// every request is answered.
TEST_F(MemoryLimitTest, ContentSearchesBeyondTheMemoryFailAlone) {
    const size_t kContent = 8388608;
    std::string content(kContent, 'c');
    for (size_t i = 0; i < kContent; i += 4096) content[i] = static_cast<char>('a' + i / 4096 % 26);
    const std::string contentPath = dir_.File("content.bin");
    WriteFile(contentPath, content);
    const std::string searched = dir_.File("searched.bin");
    WriteFile(searched, std::string(1 << 20, 'x') + content);

    const int kAtOnce = 8;
    std::vector<Reply> replies(kAtOnce);
    std::vector<std::thread> threads;
    for (int i = 0; i < kAtOnce; i++)
        threads.emplace_back([&, i] {
            replies[static_cast<size_t>(i)] =
                Ask("TEST-FileCompare", {"2", S(searched), S(contentPath)});
        });
    for (std::thread& t : threads) t.join();

    int refused = 0;
    for (const Reply& r : replies) {
        if (r == Reply{"200", "1"}) continue;
        EXPECT_EQ(r, (Reply{"301", "Not enough memory"}));
        refused++;
    }
    EXPECT_TRUE(agent().Running()) << agent().ErrorOutput();
    EXPECT_GT(refused, 0) << "the limit let every search have its memory: it proves nothing";
    EXPECT_TRUE(agent().WaitForOutput("not enough memory for the search", 10000, refused))
        << agent().Output();

    // The agent serves on. (Whether a search alone gets its memory right after the peak is
    // the allocator's affair: its arenas keep the address space they reserved.)
    EXPECT_EQ(Ask("GetInfo", {}).at(0), "200");
}

}  // namespace
