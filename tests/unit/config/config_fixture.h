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

#include <memory>

#include "support/settings.h"
#include "support/files.h"
#include "config/globals.h"
#include "support/strings.h"
#include "support/tempdir.h"

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder.reset(new support::TempDir);
        dir = folder->Path();
        cfg = dir + "/zib.cfg";
        agent = dir + "/zib";
        WriteFile(agent, "#!/bin/sh\n");
    }
    static void WriteFile(const std::string& path, const std::string& text) {
        ASSERT_TRUE(support::WriteFile(path, text)) << path;
    }
    static std::string ReadFile(const std::string& path) { return support::ReadFile(path); }
    static bool Exists(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    // The lines a loadable file needs, with LF endings.
    std::string Required() const { return "port=1055\npassword=pw\nzibpath=" + agent + "\n"; }

    // A record that reads cfg, as main sets it up from the command line.
    TZIBSettings Fresh() const { return support::FreshSettings(cfg.c_str()); }

    std::unique_ptr<support::TempDir> folder;
    std::string dir, cfg, agent;
};

#endif
