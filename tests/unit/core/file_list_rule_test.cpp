// "GetFilesList" serves every file test: any one of the six file settings opens it.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "config/globals.h"
#include "protocol/zib_const.h"
#include "support/dispatch.h"
#include "support/settings.h"

namespace {

// Sends one fixed request under each setting combination and compares the whole reply, so one flag
// alone must be enough to open the listing.
std::string ListRoot() { return support::Dispatch("GetFilesList\n/\n*\n0\n0\n\r"); }

TEST(FileListRule, AnyFileSettingOpensTheListing) {
    support::ScopedSettings settings;
    int TZIBSettings::*const fileFlags[] = {&TZIBSettings::folderSize,   &TZIBSettings::countFiles,
                                            &TZIBSettings::fileExists,   &TZIBSettings::fileCRC,
                                            &TZIBSettings::compareFiles, &TZIBSettings::textLog};
    // Round -1 matches no index, leaving all six flags 0 for the refusal; on = 3 sets only
    // fileCRC.
    for (int on = -1; on < 6; on++) {
        // The loop runs after SetEnableFlags so its six values are the ones that stand.
        settings.Change([&](TZIBSettings& s) {
            support::SetEnableFlags(s, 1);
            for (int i = 0; i < 6; i++) s.*fileFlags[i] = i == on;
        });
        EXPECT_EQ(ListRoot(), on < 0 ? "600\ntest is not allowed" : "200\n/\n0\n2\n") << on;
    }
}

}  // namespace
