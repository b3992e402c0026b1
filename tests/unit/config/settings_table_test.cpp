// The settings table against the load and the save: every row's key, kind, default and its
// "kept" and "saved" columns are what the settings file really does with the field.
#include "config_fixture.h"

#include <algorithm>
#include <map>
#include <vector>

namespace {

// A value of a row's field: in memory, and as a settings file line writes it.
struct TValue {
    std::string memory;
    std::string file;
};

class SettingsTableTest : public TempDirTest {
protected:
    // The lines a loadable file needs.
    std::map<std::string, std::string> RequiredLines() const {
        return {{"port", "1055"}, {"password", "pw"}, {"zibpath", agent}};
    }

    std::string Get(const TZIBSettings& s, const TSettingDef& r) const {
        if (r.text) return Str(s.*r.text);
        return std::to_string(s.*r.number);
    }
    void Put(TZIBSettings& s, const TSettingDef& r, const std::string& memory) const {
        if (r.text) s.*r.text = memory.c_str();
        else s.*r.number = std::stoi(memory);
    }
    std::string Default(const TSettingDef& r) const {
        return r.text ? r.textDefault : std::to_string(r.numberDefault);
    }

    // A value unlike the row's default; `second` gives another unlike the first. Texts that
    // the load would normalise are ones it keeps as they are.
    TValue Sample(const TSettingDef& r, int second) {
        if (r.kind == skFlag) {
            const std::string v = std::to_string(second ? r.numberDefault : 1 - r.numberDefault);
            return {v, v};
        }
        if (r.kind == skNumber) {
            const std::string v = std::to_string(r.numberDefault + (second ? 11 : 7));
            return {v, v};
        }
        if (r.kind == skList) {
            if (second) return {"10.0.0.3\r\n10.0.0.4", "10.0.0.3 10.0.0.4"};
            return {"10.0.0.1\r\n10.0.0.2", "10.0.0.1   10.0.0.2"};
        }
        if (r.text == &TZIBSettings::tmpDir) {
            // PutRight keeps only a folder that exists.
            const std::string d = second ? dir + "/tmp2" : dir;
            mkdir(d.c_str(), 0700);
            return {d, d};
        }
        if (r.text == &TZIBSettings::zibPath) {
            const std::string a = second ? dir + "/zib2" : agent;
            WriteFile(a, "#!/bin/sh\n");
            return {a, a};
        }
        // An unknown facility is replaced; any known one stays.
        if (r.text == &TZIBSettings::logFacility)
            return second ? TValue{"local5", "local5"} : TValue{"local3", "local3"};
        // Absolute, so PutRight does not place it beside the agent.
        const std::string v =
            std::string("/table/") + (r.key ? r.key : "field") + (second ? "/2" : "/1");
        return {v, v};
    }

    // A loadable file whose line for key says fileText.
    void WriteWith(const char* key, const std::string& fileText) {
        std::map<std::string, std::string> lines = RequiredLines();
        lines[key] = fileText;
        std::string text;
        for (const auto& l : lines) text += l.first + "=" + l.second + "\n";
        WriteFile(cfg, text);
    }
};

// 1 when text has the line key=value (ended by LF or CR LF).
bool HasLine(const std::string& text, const std::string& key, const std::string& value) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == key + "=" + value) return true;
        start = end + 1;
    }
    return false;
}

// Rows of values PutRight derives from other fields.
bool Derived(const TSettingDef& r) {
    return r.text == &TZIBSettings::activeFilter || r.number == &TZIBSettings::logFacilityCode;
}

TEST_F(SettingsTableTest, EveryKeyRoundTripsThroughTheFile) {
    int keys = 0;
    for (int i = 0; i < SettingTableSize; i++) {
        const TSettingDef& r = SettingTable[i];
        if (!r.key) continue;
        SCOPED_TRACE(r.key);
        keys++;
        const TValue first = Sample(r, 0);
        const TValue second = Sample(r, 1);
        ASSERT_NE(first.memory, Default(r));
        ASSERT_NE(first.memory, second.memory);

        WriteWith(r.key, first.file);
        TZIBSettings loaded = Fresh();
        String msg;
        EXPECT_EQ(loaded.LoadOptions_(msg), 1) << Str(msg);
        EXPECT_EQ(Get(loaded, r), first.memory);

        // A saved row is written back with the value in force; any other row's line stays as
        // the file had it.
        Put(loaded, r, second.memory);
        ASSERT_EQ(loaded.SaveOptions_(msg), 1) << Str(msg);
        const std::string saved = ReadFile(cfg);
        TZIBSettings again = Fresh();
        EXPECT_EQ(again.LoadOptions_(msg), 1) << Str(msg);
        const int written = (r.flags & sfSaved) != 0;
        EXPECT_EQ(Get(again, r), written ? second.memory : first.memory) << saved;
        EXPECT_EQ(HasLine(saved, r.key, second.file), written) << saved;
        EXPECT_EQ(HasLine(saved, r.key, first.file), !written) << saved;
    }
    EXPECT_GT(keys, 0);
}

TEST_F(SettingsTableTest, ALoadResetsEveryRowButTheKeptOnes) {
    WriteWith("unknownkey", "x");
    int rows = 0;
    for (int i = 0; i < SettingTableSize; i++) {
        const TSettingDef& r = SettingTable[i];
        // Derived rows are recomputed after every load; the file gives the required keys.
        if (Derived(r) || (r.key && RequiredLines().count(r.key))) continue;
        SCOPED_TRACE(r.key ? r.key : r.name ? r.name : "(command line)");
        rows++;
        const TValue before = Sample(r, 0);
        TZIBSettings s = Fresh();
        Put(s, r, before.memory);
        String msg;
        EXPECT_EQ(s.LoadOptions_(msg), 1) << Str(msg);
        EXPECT_EQ(Get(s, r), (r.flags & sfKeptWhenAbsent) ? before.memory : Default(r));
    }
    EXPECT_GT(rows, 0);
}

// What the monitoring server and older settings files know: the rows of each reply list and
// the saved keys, in their documented order. New rows may stand anywhere among them; these
// keep their names and their order, so a reordered or dropped row is a deliberate change
// here too.
TEST(SettingsTableOrder, DocumentedRowsKeepTheirOrder) {
    std::vector<std::string> saved;
    for (int i = 0; i < SettingTableSize; i++)
        if (SettingTable[i].flags & sfSaved) saved.push_back(SettingTable[i].key);
    const struct {
        const char* what;
        std::vector<std::string> table;
        std::vector<std::string> documented;
    } cases[] = {
        {"tests",
         support::ListNames(slTests),
         {"TCP", "UDP", "UNC", "Folder Size", "Count Files", "File Availability", "File Integrity",
          "File Compare", "Text Log", "Process", "CPU Usage", "External", "Shell Script"}},
        {"actions",
         support::ListNames(slActions),
         {"Execute external command", "TCP/UDP send", "Syslog"}},
        {"status", support::ListNames(slInfo), {"Port", "Timeout", "Comment"}},
        {"settings",
         support::ListNames(slSettings),
         {"LogOkConn", "LogBadConn", "OkLogFile", "BadLogFile", "Password", "IPFiltering",
          "IPFilterAddr", "IPFilterMarks", "AllowUpdates", "AllowRManage", "UpdateAddr",
          "ManageAddr"}},
        {"saved keys", saved, {"host",           "port",          "timeout",      "comment",
                               "password",       "filteractive",  "filtermarks",  "filterlist",
                               "verboselogfile", "logsuccess",    "logfails",     "oklogfile",
                               "badlogfile",     "allowupdates",  "allowmanage",  "updateaddr",
                               "manageaddr",     "unc",           "freespace",    "foldersize",
                               "countfiles",     "fileexists",    "filecrc",      "comparefiles",
                               "process",        "cpuusage",      "script",       "external",
                               "ping",           "tcp",           "udp",          "textlog",
                               "shellscript",    "executeaction", "tcpudpaction", "syslogaction"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> known;
        for (const std::string& name : c.table)
            if (std::find(c.documented.begin(), c.documented.end(), name) != c.documented.end())
                known.push_back(name);
        EXPECT_EQ(known, c.documented);
    }
}

}  // namespace
