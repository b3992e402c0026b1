// The settings in force: whole-record publication, failed reloads, and concurrent readers.
#include "config_fixture.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Drives the shared ZIBSettings object through LoadOptions, Change and SaveOptions, then checks
// what Get hands out. That object outlives a test, so the fixture first resets it to defaults that
// name the test's own settings file. From there a test writes that file, loads it to get a known
// record, and edits it through lambdas. A record obtained from Get is a snapshot, so later edits
// show up only in a new Get.
class StoreTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        String msg;
        std::string path = cfg;
        ZIBSettings.Change(
            [&](TZIBSettings& s) {
                // The reset must come first: it replaces the whole record, configFile included, so
                // a path set earlier would be lost.
                s = TZIBSettings();
                std::snprintf(s.configFile, sizeof s.configFile, "%s", path.c_str());
            },
            0, msg);
    }
};

TEST_F(StoreTest, ReaderKeepsItsSnapshotWhileAWriterPublishes) {
    WriteFile(cfg, Required() + "comment=one\n");
    String msg;
    ASSERT_EQ(ZIBSettings.LoadOptions(msg), 1) << Str(msg);
    // Held across the Change below, so the record it points to must stay alive and unaltered after
    // a newer one takes its place.
    PZIBSettings before = ZIBSettings.Get();
    EXPECT_EQ(Str(before->comment), "one");
    // Published strings are NUL-terminated for the system library.
    EXPECT_STREQ(before->comment.Data(), "one");

    EXPECT_EQ(ZIBSettings.Change([](TZIBSettings& s) { s.comment = "two"; }, 0, msg), 1);
    EXPECT_EQ(Str(before->comment), "one");
    EXPECT_EQ(Str(ZIBSettings.Get()->comment), "two");
    EXPECT_STREQ(ZIBSettings.Get()->comment.Data(), "two");
}

TEST_F(StoreTest, FailedReloadKeepsTheSettingsInForce) {
    WriteFile(cfg, Required() + "comment=good\n");
    String msg;
    ASSERT_EQ(ZIBSettings.LoadOptions(msg), 1) << Str(msg);

    // A reload of a file without password (or of no file at all) must not leave the agent
    // with an empty password, which would let any request in.
    WriteFile(cfg, "port=1\nzibpath=" + agent + "\ncomment=bad\n");
    EXPECT_EQ(ZIBSettings.LoadOptions(msg), 0);
    EXPECT_EQ(Str(msg), "  Password is not specified!\n");
    unlink(cfg.c_str());
    EXPECT_EQ(ZIBSettings.LoadOptions(msg), 0);
    // Looked at after both failures. The rejected file did hold comment=bad, so finding "good"
    // shows that values read before the refusal were not published.
    PZIBSettings s = ZIBSettings.Get();
    EXPECT_EQ(Str(s->password), "pw");
    EXPECT_EQ(Str(s->comment), "good");
    EXPECT_EQ(Str(s->zibPath), agent);
}

TEST_F(StoreTest, ChangeWithSaveStaysInForceWhenTheSaveFails) {
    WriteFile(cfg, Required());
    String msg;
    ASSERT_EQ(ZIBSettings.LoadOptions(msg), 1) << Str(msg);
    auto edit = [](TZIBSettings& s) {
        s.tcp = 0;
        s.filterList = "10.0.0.7\r\n10.0.0.8";
        s.filterMarks = "01";
    };
    ASSERT_EQ(ZIBSettings.Change(edit, 1, msg), 1) << Str(msg);
    EXPECT_NE(ReadFile(cfg).find("tcp=0\r\n"), std::string::npos);
    EXPECT_EQ(Str(ZIBSettings.Get()->activeFilter), "\r\n10.0.0.8\r\n");

    unlink(cfg.c_str());
    // A result of 0 reports the failed save only; the edit itself is already in force. Saving also
    // does not recreate the missing file.
    EXPECT_EQ(ZIBSettings.Change([](TZIBSettings& s) { s.udp = 0; }, 1, msg), 0);
    EXPECT_EQ(Str(msg), "Cannot open configuration file '" + cfg + "'");
    EXPECT_EQ(ZIBSettings.Get()->udp, 0);
    EXPECT_FALSE(Exists(cfg));

    // SaveOptions publishes what PutRight derives.
    WriteFile(cfg, Required());
    // Without a save, activeFilter is not derived again: the marks now select both addresses, yet
    // the old list stays until SaveOptions.
    ASSERT_EQ(ZIBSettings.Change([](TZIBSettings& s) { s.filterMarks = "11"; }, 0, msg), 1);
    EXPECT_EQ(Str(ZIBSettings.Get()->activeFilter), "\r\n10.0.0.8\r\n");
    ASSERT_EQ(ZIBSettings.SaveOptions(msg), 1) << Str(msg);
    EXPECT_EQ(Str(ZIBSettings.Get()->activeFilter), "\r\n10.0.0.7\r\n10.0.0.8\r\n");
}

TEST_F(StoreTest, ConcurrentReadersNeverSeeAHalfWrittenRecord) {
    WriteFile(cfg, Required());
    String msg;
    ASSERT_EQ(ZIBSettings.LoadOptions(msg), 1) << Str(msg);
    std::atomic<int> stop(0);
    std::atomic<int> torn(0);
    std::vector<std::thread> readers;
    for (int r = 0; r < 6; r++) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // One Get serves all three fields. Calling it per field could mix two records and
                // count a tear that never happened.
                PZIBSettings s = ZIBSettings.Get();
                // Each writer below sets these three together.
                std::string c = Str(s->comment), p = Str(s->password);
                // Skips records without a writer's comment, such as those a reload publishes.
                // Otherwise the digits must agree: "c1052", "p1052" and timeout 1052.
                if (c.size() > 1 &&
                    (c.substr(1) != p.substr(1) || std::to_string(s->timeout) != c.substr(1)))
                    torn++;
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; w++) {
        writers.emplace_back([&, w] {
            String m;
            for (int i = 0; i < 300; i++) {
                // Writers use separate ranges, 1 to 300, 1001 to 1300 and 2001 to 2300, so a mix
                // of two writers' values cannot match by chance.
                int n = w * 1000 + i + 1;
                std::string c = "c" + std::to_string(n), p = "p" + std::to_string(n);
                if (i % 50 == 0) {
                    ZIBSettings.LoadOptions(m);  // a reload resets comment and password
                    continue;
                }
                ZIBSettings.Change(
                    [&](TZIBSettings& s) {
                        s.comment = c.c_str();
                        s.password = p.c_str();
                        s.timeout = n;
                    },
                    0, m);
            }
        });
    }
    for (auto& t : writers) t.join();
    // Set only after the writers are joined, so the readers keep checking during the whole run of
    // changes and reloads.
    stop = 1;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
