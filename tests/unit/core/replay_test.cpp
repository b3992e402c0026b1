// The store of used session keys: a key serves once, the newest keys are kept, they survive a
// new process (a new store on the same file), and the file is written safely.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/replay.h"
#include "support/settings.h"
#include "support/strings.h"
#include "support/tempdir.h"

namespace {

using support::TempDir;

// Exercises TReplayStore through FirstUse, which returns 1 for a key it has not kept and 0 for a
// repeat, and reports file trouble separately in its error text. With an empty path the store
// works from memory; with a path it also reads and rewrites a file of key digests. The tests
// therefore build fresh stores on one file to stand for restarts, and use the two helpers here to
// inspect what was written. The last test covers how the path itself is derived from the settings.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int Lines(const std::string& text) {
    // Counts line ends, so a last line cut short does not count.
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST(ReplayStore, AKeyServesOnceAndOnlyTheNewestAreKept) {
    // Room for three keys, so the fourth new one below pushes out the oldest.
    TReplayStore store(3);
    String error;
    EXPECT_EQ(store.FirstUse(S("key-one-0001"), String(), error), 1);
    EXPECT_EQ(store.FirstUse(S("key-one-0001"), String(), error), 0);
    EXPECT_EQ(store.FirstUse(S("key-one-0002"), String(), error), 1);
    EXPECT_EQ(store.FirstUse(S("key-one-0003"), String(), error), 1);
    EXPECT_EQ(store.FirstUse(S("key-one-0004"), String(), error), 1);  // the first is forgotten
    EXPECT_EQ(store.Count(), 3);
    EXPECT_EQ(store.FirstUse(S("key-one-0002"), String(), error), 0);
    EXPECT_EQ(store.FirstUse(S("key-one-0004"), String(), error), 0);
    // Accepted again because it had been pushed out. This is the price of the limit: a key is
    // refused only while the store still holds it.
    EXPECT_EQ(store.FirstUse(S("key-one-0001"), String(), error), 1);
    EXPECT_EQ(Str(error), "");
    // Keys differing in one byte, or a prefix of another, are different keys.
    EXPECT_EQ(store.FirstUse(S("key-one-000"), String(), error), 1);
    EXPECT_EQ(store.FirstUse(S("key-one-0005"), String(), error), 1);
}

TEST(ReplayStore, KeysSurviveANewStoreOnTheSameFile) {
    TempDir dir;
    const std::string path = dir.File("zib.replay");
    String error;
    {
        // The inner scope ends this store before the file is examined, so what the second store
        // knows can come only from the file.
        TReplayStore first;
        ASSERT_EQ(first.FirstUse(S("0123456789abcdef"), S(path), error), 1);
        ASSERT_EQ(first.FirstUse(S("fedcba9876543210"), S(path), error), 1);
        EXPECT_EQ(Str(error), "");
    }
    struct stat st;
    // lstat does not follow links, so a symbolic link at this path would fail the regular file
    // check.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = Slurp(path);
    EXPECT_EQ(Lines(text), 2);
    // Only digests are written: the keys themselves would open recorded traffic.
    EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos);
    // The new content is made under the .New name, which must be gone once the file is in place.
    EXPECT_NE(access((path + ".New").c_str(), F_OK), 0);

    TReplayStore second;
    EXPECT_EQ(second.FirstUse(S("fedcba9876543210"), S(path), error), 0);
    EXPECT_EQ(second.FirstUse(S("0123456789abcdef"), S(path), error), 0);
    EXPECT_EQ(second.FirstUse(S("a-fresh-key-0000"), S(path), error), 1);
    // Two refusals and one first use took the file from two lines to three: a refused key adds
    // nothing.
    EXPECT_EQ(Lines(Slurp(path)), 3);

    // A file of more keys than the store holds: its newest are the ones kept.
    TReplayStore small(2);
    // The file holds three keys and this adds a fourth. With room for two, only a-fresh-key-0000
    // and this one remain, so the oldest key is accepted again below.
    EXPECT_EQ(small.FirstUse(S("another-key-0000"), S(path), error), 1);
    EXPECT_EQ(small.Count(), 2);
    EXPECT_EQ(small.FirstUse(S("a-fresh-key-0000"), S(path), error), 0);
    EXPECT_EQ(small.FirstUse(S("0123456789abcdef"), S(path), error), 1);
}

TEST(ReplayStore, DamagedLinesAreSkippedAndTheRestKept) {
    TempDir dir;
    const std::string path = dir.File("keys");
    String error;
    {
        TReplayStore writer;
        ASSERT_EQ(writer.FirstUse(S("kept-key-0000000"), S(path), error), 1);
    }
    std::string good = Slurp(path);
    // The good line sits between damaged ones: plain text, an overlong line, capital hex digits,
    // and a digest cut off after ten characters with no line end. Reading must carry on past the
    // first bad line to find it.
    std::ofstream(path, std::ios::binary) << "not a digest\n"
                                          << std::string(5000, 'a') << "\n"
                                          << good << "ABCDEF0123456789ABCDEF0123456789\n"
                                          << good.substr(0, 10);
    TReplayStore reader;
    EXPECT_EQ(reader.FirstUse(S("kept-key-0000000"), S(path), error), 0);
    EXPECT_EQ(reader.Count(), 1);
    // Skipped lines are not reported as an error.
    EXPECT_EQ(Str(error), "");
}

TEST(ReplayStore, TheFileIsNeverWrittenThroughALink) {
    TempDir dir;
    const std::string victim = dir.File("victim");
    std::ofstream(victim) << "precious\n";
    const std::string path = dir.File("zib.replay");
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    // A planted link where the new file is made is not followed either.
    const std::string victim2 = dir.File("victim2");
    std::ofstream(victim2) << "also precious\n";
    ASSERT_EQ(symlink(victim2.c_str(), (path + ".New").c_str()), 0);

    TReplayStore store;
    String error;
    // The key is still accepted although the old file could not be read; the trouble appears only
    // in the error text.
    EXPECT_EQ(store.FirstUse(S("linked-key-00000"), S(path), error), 1);
    EXPECT_NE(Str(error).find("Cannot read replay keys"), std::string::npos) << Str(error);
    EXPECT_EQ(Slurp(victim), "precious\n");
    EXPECT_EQ(Slurp(victim2), "also precious\n");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));  // the link was replaced, not followed
    // One line means the new file holds just this key, and nothing of the link's target was
    // carried over.
    EXPECT_EQ(Lines(Slurp(path)), 1);
}

TEST(ReplayStore, AFileThatCannotBeWrittenStillRefusesInMemory) {
    TempDir dir;
    // The folder does not exist, so the file can be neither read nor created.
    const std::string path = dir.File("no-such-folder/zib.replay");
    TReplayStore store;
    String error;
    // A failed write does not turn a first use into a refusal. The caller gets 1 together with the
    // error, and memory alone refuses the repeat.
    EXPECT_EQ(store.FirstUse(S("unsaved-key-0000"), S(path), error), 1);
    EXPECT_NE(Str(error).find("Cannot write replay keys"), std::string::npos) << Str(error);
    EXPECT_EQ(store.FirstUse(S("unsaved-key-0000"), S(path), error), 0);
}

// Sessions race: of many sending the same recorded bytes at once, exactly one acts.
TEST(ReplayStore, OfConcurrentUsesOfOneKeyExactlyOneIsFirst) {
    TempDir dir;
    const String path = S(dir.File("zib.replay"));
    TReplayStore store;
    for (int round = 0; round < 20; round++) {
        // A new key per round, so earlier rounds cannot decide the outcome of this one.
        const String key = S("raced-key-" + std::to_string(round) + "-000");
        std::atomic<int> firsts{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++)
            threads.emplace_back([&] {
                String error;
                // Adds the result, 1 or 0, so the sum is the number of threads told they were
                // first. The error text is local because the threads run at once.
                firsts += store.FirstUse(key, path, error);
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(firsts.load(), 1) << "round " << round;
    }
    // One line per round: the seven losing threads wrote nothing, and no winner's key was lost
    // from the file.
    EXPECT_EQ(Lines(Slurp(Str(path))), 20);
}

TEST(ReplayStore, TheFileNameFollowsTheSettingsFile) {
    struct {
        const char* setting;
        const char* configFile;
        const char* path;
    } cases[] = {
        {"zib.replay", "/etc/zib/zib.cfg", "/etc/zib/zib.replay"},
        {"/var/lib/zib/zib.replay", "/etc/zib/zib.cfg", "/var/lib/zib/zib.replay"},
        {"sub/keys", "/etc/zib/zib.cfg", "sub/keys"},
        {"zib.replay", "zib.cfg", "zib.replay"},
        {"zib.replay", "", ""},  // no settings file: memory only
        {"", "/etc/zib/zib.cfg", ""},
        {"  ", "/etc/zib/zib.cfg", ""},
    };
    // A bare name is placed in the folder of the settings file, while a name containing a slash is
    // used as it stands, even a relative one. A blank name, or a bare name with no settings file,
    // gives an empty path.
    for (const auto& c : cases) {
        TZIBSettings s = support::FreshSettings(c.configFile);
        s.replayFile = c.setting;
        EXPECT_EQ(Str(ReplayFilePath(s)), c.path) << c.setting << " / " << c.configFile;
    }
}

}  // namespace

// Every key seen lately is known, the last table's worth at least; older ones are forgotten
// a table at a time, never a newer one before an older.
TEST(SeenKeys, TheLastKeysAreKnownAndTheOldestForgottenFirst) {
    TSeenKeys seen(16);  // two tables of 16 slots, 12 keys each
    auto key = [](int i) { return "session-key-" + std::to_string(i); };
    auto first = [&](int i) {
        const std::string k = key(i);
        return seen.FirstSight(k.data(), (int)k.size());
    };
    for (int i = 0; i < 12; i++) EXPECT_EQ(first(i), 1) << i;
    for (int i = 0; i < 12; i++) EXPECT_EQ(first(i), 0) << i;   // all still known
    for (int i = 12; i < 24; i++) EXPECT_EQ(first(i), 1) << i;  // a second table
    EXPECT_EQ(first(0), 0);                                     // the first still known
    EXPECT_EQ(first(24), 1);                                    // a third: the first goes
    for (int i = 12; i < 25; i++) EXPECT_EQ(first(i), 0) << i << " still known";
    EXPECT_EQ(first(0), 1) << "forgotten";
    // A key is its bytes: one byte more is another key.
    const std::string k = key(13) + "x";
    EXPECT_EQ(seen.FirstSight(k.data(), (int)k.size()), 1);
}

// A key forgotten is new again, and forgetting never loses another key, wherever the digests
// of the table's keys collide: against a plain set, over many rounds in a crowded table.
TEST(SeenKeys, AForgottenKeyIsNewAgainAndTheOthersStayKnown) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        TSeenKeys seen(64);  // 48 keys a table: one table holds all of a round's 40
        std::vector<std::string> keys;
        std::vector<uint64_t> digests;
        for (int i = 0; i < 40; i++) {
            keys.push_back("k" + std::to_string(round) + "-" + std::to_string(rng()));
            uint64_t d = 0;
            ASSERT_EQ(seen.FirstSight(keys[i].data(), (int)keys[i].size(), &d), 1);
            EXPECT_EQ(d, TSeenKeys::Digest(keys[i].data(), (int)keys[i].size()));
            digests.push_back(d);
        }
        std::set<int> forgotten;
        while (forgotten.size() < 20) forgotten.insert((int)(rng() % 40));
        for (int i : forgotten) seen.Forget(digests[i]);
        for (int i = 0; i < 40; i++) {
            if (forgotten.count(i)) continue;
            ASSERT_EQ(seen.FirstSight(keys[i].data(), (int)keys[i].size()), 0)
                << "round " << round << ": key " << i << " lost";
        }
        for (int i : forgotten)
            ASSERT_EQ(seen.FirstSight(keys[i].data(), (int)keys[i].size()), 1)
                << "round " << round << ": key " << i << " still known";
    }
}
