// Loading the settings file: line rules, value types, defaults, kept fields, checks and
// the derived values.
#include "config_fixture.h"

namespace {

// Writes small settings files into the fixture's temporary directory, loads them with LoadOptions_
// and compares the return value, the message text and the resulting fields. Objects from Fresh()
// already carry the file's path, while a plain TZIBSettings has none and cannot load. The load
// tests write the file first and then load, and the reload test loads one object twice to see what
// carries over. The last test calls PutRight directly, without a file, to check the values derived
// from other fields and from the process environment.
class LoadTest : public TempDirTest {};

TEST_F(LoadTest, LineRulesAndValueTypes) {
    WriteFile(cfg,
              "# a comment with key=value inside\r\n"
              "; another comment tcp=0\n"
              "no equals sign here\n"
              " #udp=0\n"                 // not a comment: key "#udp" is unknown
              "Port = 1055\n"             // capitals and blanks around '='
              "port=2000\n"               // a later port line never overrides
              "HOST\t=\t10.1.2.3 \t\r\n"  // CR LF line end, blanks and tabs trimmed
              "password=a=b=c \n"         // further '=' belong to the value
              "comment=  two  words\t\n"
              "zibpath=" +
                  agent +
                  "\r\n"
                  "timeout=250ms\n"  // leading number
                  "delayforscripts=-12\n"
                  "maxsessions=40\n"
                  "filecrc=1 remark\n"
                  "unc=yes\n"
                  "ping=\n"
                  "textlog=0\n"
                  "textlog=1\n"  // last line of a key wins
                  "executeaction= 1\n"
                  "tcp=true\n"
                  "oklogfile=ok.log");  // last line without line end
    TZIBSettings s = Fresh();
    String msg;
    ASSERT_EQ(s.LoadOptions_(msg), 1) << Str(msg);
    EXPECT_EQ(Str(msg), "");
    // Port is taken only while the field is still unset, so the first line wins and 2000 is
    // ignored. Other keys work the other way round, as textlog shows below: 0, then 1, gives 1.
    EXPECT_EQ(s.port, 1055);
    EXPECT_EQ(Str(s.host), "10.1.2.3");
    EXPECT_EQ(Str(s.password), "a=b=c");
    EXPECT_EQ(Str(s.comment), "two  words");
    EXPECT_EQ(Str(s.zibPath), agent);
    EXPECT_EQ(s.timeout, 250);
    EXPECT_EQ(s.delayForScripts, -12);
    EXPECT_EQ(s.maxSessions, 40);
    EXPECT_EQ(s.fileCRC, 1);
    // A value without a leading number reads as 0, not as the default. The default of unc, ping
    // and tcp is 1, so "yes", an empty value and "true" each switch the flag off.
    EXPECT_EQ(s.unc, 0);
    EXPECT_EQ(s.ping, 0);
    EXPECT_EQ(s.textLog, 1);
    EXPECT_EQ(s.executeAction, 1);
    EXPECT_EQ(s.tcp, 0);
    EXPECT_EQ(s.udp, 1);  // the " #udp" line changed nothing
    // The end of the file ends a line as well, so the final value is not lost.
    EXPECT_EQ(Str(s.okLogFile), "ok.log");
}

TEST_F(LoadTest, DefaultsOfAMinimalFile) {
    WriteFile(cfg, Required());
    TZIBSettings s = Fresh();
    String msg;
    ASSERT_EQ(s.LoadOptions_(msg), 1) << Str(msg);
    EXPECT_EQ(s.timeout, 4000);
    EXPECT_EQ(s.delayForScripts, 90000);
    EXPECT_EQ(s.maxSessions, DEFAULT_MAX_SESSIONS);
    EXPECT_EQ(s.filterActive, 0);
    EXPECT_EQ(s.logSuccess, 0);
    EXPECT_EQ(s.logFails, 1);
    EXPECT_EQ(Str(s.okLogFile), "log1.txt");
    EXPECT_EQ(Str(s.badLogFile), "log2.txt");
    EXPECT_EQ(s.allowUpdates, 1);
    EXPECT_EQ(s.allowManage, 1);
    EXPECT_EQ(Str(s.updateAddr), "127.0.0.1");
    EXPECT_EQ(Str(s.manageAddr), "127.0.0.1");
    EXPECT_EQ(Str(s.filterList), "127.0.0.1");
    EXPECT_EQ(Str(s.filterMarks), "1");
    // The active filter is derived from list and marks: each active item is followed by CR LF, and
    // one more CR LF stands in front. Every item is thus enclosed on both sides.
    EXPECT_EQ(Str(s.activeFilter), "\r\n127.0.0.1\r\n");
    const int on[] = {s.unc,     s.freeSpace,    s.folderSize, s.countFiles, s.fileExists,
                      s.fileCRC, s.compareFiles, s.process,    s.cpuUsage,   s.snmp,
                      s.script,  s.external,     s.ping,       s.tcp,        s.udp,
                      s.textLog, s.shellScript};
    for (int v : on) EXPECT_EQ(v, 1);
    const int off[] = {s.service,       s.ntEventLog,   s.perfCounter,
                       s.executeAction, s.tcpUdpAction, s.syslogAction};
    for (int v : off) EXPECT_EQ(v, 0);
}

TEST_F(LoadTest, ReloadResetsAllButTheKeptFields) {
    WriteFile(cfg, Required() +
                       "host=10.0.0.9\ncomment=first\nverboselogfile=v.log\n"
                       "cpuusagescript=/opt/cpu.sh\ntmpdir=" +
                       dir +
                       "\npidfile=/run/z.pid\n"
                       "timeout=77\nsyslogaction=1\n");
    TZIBSettings s = Fresh();
    s.port = 4444;  // from "-p": the file's port is not taken
    // The default is 1, so a 0 that survived the load would show up in the check below.
    s.snmp = 0;     // keyless flag, reset by every load
    String msg;
    ASSERT_EQ(s.LoadOptions_(msg), 1) << Str(msg);
    EXPECT_EQ(s.port, 4444);
    EXPECT_EQ(s.snmp, 1);

    // The optional lines are gone here, so a value that is still set can only come from the first
    // load. port=1 meets a port that is already 4444.
    WriteFile(cfg, "password=pw\nzibpath=" + agent + "\nport=1\n");
    ASSERT_EQ(s.LoadOptions_(msg), 1) << Str(msg);
    EXPECT_EQ(s.port, 4444);                          // never moved by a reload
    EXPECT_EQ(Str(s.host), "10.0.0.9");               // kept
    EXPECT_EQ(Str(s.verboseLogFile), "v.log");        // kept
    EXPECT_EQ(Str(s.cpuUsageScript), "/opt/cpu.sh");  // kept
    EXPECT_EQ(Str(s.tmpDir), dir);                    // kept
    EXPECT_EQ(s.timeout, 77);                         // kept
    EXPECT_EQ(Str(s.comment), "");                    // reset
    EXPECT_EQ(Str(s.pidFile), "");                    // reset
    EXPECT_EQ(s.syslogAction, 0);                     // reset
}

TEST_F(LoadTest, FailuresAndTheirTexts) {
    const std::string pw = "password=TopSecret99\n";
    const std::string zp = "zibpath=" + agent + "\n";
    // A bare name such as "zib" gives the same text as no path at all, while a directory or a
    // missing file is an invalid path. When several checks fail, their texts are joined in a fixed
    // order: filter, port, password, path.
    struct Case {
        std::string file;
        std::string msg;
    } cases[] = {
        {"port=1\n" + zp, "  Password is not specified!\n"},
        {pw + zp, "  TCP post is not specified!\n"},
        {"port=1\n" + pw + "zibpath=zib\n", "  Full path to the agent is not specified!\n"},
        {"port=1\n" + pw, "  Full path to the agent is not specified!\n"},
        {"port=1\n" + pw + "zibpath=" + dir + "\n", "  Invalid path to the agent!\n"},
        {"port=1\n" + pw + "zibpath=" + dir + "/none\n", "  Invalid path to the agent!\n"},
        {"filterlist=1.1.1.1\nfiltermarks=11\n",
         "FilterMarks has less items than FilterList  TCP post is not specified!\n"
         "  Password is not specified!\n  Full path to the agent is not specified!\n"},
    };
    for (const Case& c : cases) {
        WriteFile(cfg, c.file);
        // A new object for each case, because a port or other kept field from the case before
        // would hide a missing line.
        TZIBSettings s = Fresh();
        String msg;
        EXPECT_EQ(s.LoadOptions_(msg), 0) << c.file;
        EXPECT_EQ(Str(msg), c.msg) << c.file;
        EXPECT_EQ(Str(msg).find("TopSecret99"), std::string::npos);
    }

    TZIBSettings none;
    String msg;
    EXPECT_EQ(none.LoadOptions_(msg), 0);
    EXPECT_EQ(Str(msg), "Configuration file is not specified");

    unlink(cfg.c_str());
    TZIBSettings s = Fresh();
    // msg still holds the text of the previous failure. The exact comparison below shows that a
    // load replaces old text instead of appending to it.
    EXPECT_EQ(s.LoadOptions_(msg), 0);
    EXPECT_EQ(Str(msg), "Cannot open configuration file '" + cfg + "'");
    EXPECT_FALSE(Exists(cfg));
}

TEST_F(LoadTest, FilterListAndMarks) {
    struct Case {
        std::string list, marks, active, msg;
    } cases[] = {
        {"10.0.0.1   10.0.0.2", "01", "\r\n10.0.0.2\r\n", ""},
        {"10.0.0.1   10.0.0.2", "111", "\r\n10.0.0.1\r\n10.0.0.2\r\n",
         "FilterMarks has less items than FilterList"},
        {"  10.0.0.1%0D%0A10.0.0.2%0a10.0.0.3 ", "111", "\r\n10.0.0.1\r\n10.0.0.2%0a10.0.0.3\r\n",
         "FilterMarks has less items than FilterList"},
        {"a b c", "1", "\r\na\r\n", ""},  // items beyond the marks are inactive
    };
    for (const Case& c : cases) {
        WriteFile(cfg, Required() + "filterlist=" + c.list + "\nfiltermarks=" + c.marks + "\n");
        TZIBSettings s = Fresh();
        String msg;
        EXPECT_EQ(s.LoadOptions_(msg), 1) << c.list;
        EXPECT_EQ(Str(s.activeFilter), c.active) << c.list;
        EXPECT_EQ(Str(msg), c.msg) << c.list;
    }
    WriteFile(cfg, Required() + "filterlist=10.0.0.1   10.0.0.2\n");
    TZIBSettings s = Fresh();
    String msg;
    s.LoadOptions_(msg);
    // In memory the items are separated by CR LF, and the run of three blanks becomes a single
    // separator.
    EXPECT_EQ(Str(s.filterList), "10.0.0.1\r\n10.0.0.2");
}

TEST_F(LoadTest, LongLineIsReadInPiecesOf1023Bytes) {
    // The first piece is an unknown key; the rest of the line is a line of its own.
    std::string head = "unknown=" + std::string(1023 - 8, 'x');
    // head is 8 + 1015 = 1023 bytes, exactly one piece, so "tcp=0" starts the next piece and takes
    // effect. The comment keeps 1015 of its 1100 characters; the other 85 form a piece without '='
    // and are ignored.
    WriteFile(cfg, Required() + head + "tcp=0\n" + "comment=" + std::string(1100, 'c') + "\n");
    TZIBSettings s = Fresh();
    String msg;
    ASSERT_EQ(s.LoadOptions_(msg), 1) << Str(msg);
    EXPECT_EQ(s.tcp, 0);
    EXPECT_EQ(Str(s.comment), std::string(1023 - 8, 'c'));
}

TEST_F(LoadTest, HostileBytesDoNotBreakTheLoad) {
    std::string junk = Required();
    // The explicit length of 14 keeps the zero byte and what follows it; without it the string
    // would end after "ab".
    junk += std::string("comment=ab\0cd\n", 14);
    junk += "port=99999999999999999999\n=\n==\n\xff\xfe=\x01\n";
    junk += std::string(5000, '=') + "\n";
    WriteFile(cfg, junk);
    TZIBSettings s = Fresh();
    String msg;
    EXPECT_EQ(s.LoadOptions_(msg), 1) << Str(msg);
    EXPECT_EQ(Str(s.comment), "ab");
    // Required() has already set the port, so the oversized number further down is not taken.
    EXPECT_EQ(s.port, 1055);
}

TEST_F(LoadTest, PutRightScriptsAndTemporaryDirectory) {
    TZIBSettings s;
    s.zibPath = "/opt/zib/bin/zib";
    s.cpuUsageScript = "cpu.sh";
    s.procListScript = "/usr/local/pl.sh";
    s.tmpDir = (dir + "/").c_str();
    String msg;
    s.PutRight(msg);
    EXPECT_EQ(Str(s.cpuUsageScript), "/opt/zib/bin/cpu.sh");
    EXPECT_EQ(Str(s.procListScript), "/usr/local/pl.sh");
    EXPECT_EQ(Str(s.procCntScript), "/opt/zib/bin/");  // empty name: the agent's directory
    EXPECT_EQ(Str(s.tmpDir), dir);                     // trailing '/' removed
    ASSERT_NE(getenv("TMPDIR"), nullptr);
    EXPECT_EQ(std::string(getenv("TMPDIR")), dir);
    // Script names are kept across loads and PutRight runs again after each one, so the agent's
    // directory must not be put in front twice.
    s.PutRight(msg);  // a second pass changes nothing
    EXPECT_EQ(Str(s.cpuUsageScript), "/opt/zib/bin/cpu.sh");

    // A missing directory falls back to TMPDIR, then TMP, then ".".
    std::string sub = dir + "/t";
    mkdir(sub.c_str(), 0700);
    TZIBSettings t;
    t.tmpDir = (dir + "/missing").c_str();
    setenv("TMPDIR", sub.c_str(), 1);
    t.PutRight(msg);
    EXPECT_EQ(Str(t.tmpDir), sub);
    // The call above exported its result to TMPDIR. Left in place, it would be found before TMP
    // and the second fallback would not be reached.
    unsetenv("TMPDIR");
    setenv("TMP", dir.c_str(), 1);
    t.tmpDir = "";
    t.PutRight(msg);
    EXPECT_EQ(Str(t.tmpDir), dir);
    unsetenv("TMPDIR");
    // With TMPDIR unset and TMP naming a missing directory, only "." remains, and that is exported
    // too.
    setenv("TMP", (dir + "/missing").c_str(), 1);
    t.tmpDir = "";
    t.PutRight(msg);
    EXPECT_EQ(Str(t.tmpDir), ".");
    EXPECT_EQ(std::string(getenv("TMPDIR")), ".");
    EXPECT_EQ(Str(msg), "");
    // The environment is shared by the whole process, so later tests must not inherit the missing
    // directory or ".".
    unsetenv("TMP");
    setenv("TMPDIR", "/tmp", 1);
}

}  // namespace
