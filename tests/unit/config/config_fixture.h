// Temporary folder with a settings file and a stand-in agent executable.
#ifndef ZIB_TESTS_CONFIG_FIXTURE_H
#define ZIB_TESTS_CONFIG_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/globals.h"

inline std::string S(const String& s) {
    return s.Length() ? std::string(s.Data(), static_cast<size_t>(s.Length())) : std::string();
}

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zibcfgXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        cfg = dir + "/zib.cfg";
        agent = dir + "/zib";
        WriteFile(agent, "#!/bin/sh\n");
    }
    void TearDown() override { RemoveTree(dir); }

    static void RemoveTree(const std::string& path) {
        DIR* d = opendir(path.c_str());
        if (d != nullptr) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                RemoveTree(path + "/" + n);
            }
            closedir(d);
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }

    static void WriteFile(const std::string& path, const std::string& text) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }
    static std::string ReadFile(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static bool Exists(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    // The lines a loadable file needs, with LF endings.
    std::string Required() const { return "port=1055\npassword=pw\nzibpath=" + agent + "\n"; }

    // A record that reads cfg, as main sets it up from the command line.
    TZIBSettings Fresh() const {
        TZIBSettings s;
        std::snprintf(s.configFile, sizeof s.configFile, "%s", cfg.c_str());
        return s;
    }

    std::string dir, cfg, agent;
};

#endif
