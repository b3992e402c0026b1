// "TEST-FileCompare": is a file the same as another (mode "1"), does it hold the whole content
// of another (mode "2"), does it hold a string (mode "3").
//
// Each mode reads the macro flag of its paths at a line of its own; the first file must be
// an existing regular file whatever the mode, and until something else is known the answer
// is "File doesn`t exist".
#include "config/globals.h"
#include "handlers/cmd_processor.h"
#include "handlers/file_compare_ops.h"
#include "protocol/zib_const.h"
#include "util/fileutils.h"

namespace {

const char* const NO_FILE = "File doesn`t exist";
const char* const IO_ERROR = "I/O Error";
const char* const NO_MEMORY = "Not enough memory";

// Lines of the macro flags, by mode; 0: the path is used as sent.
struct TMacroLines {
    const char* mode;
    int first, second;
};
// Mode "4" reads the first file's flag like mode "1" and is refused only afterwards.
const TMacroLines kMacroLines[] = {{"1", 12, 13}, {"2", 9, 0}, {"3", 11, 0}, {"4", 12, 0}};

int Flag(const PXRequest& params, int line) { return zibDecodeBool(params.GetParam(line, 1)); }

// A negative result is an error the search met; otherwise whether it found (or matched).
void Answer(ZIBReply& reply, double result) {
    if (result == SEARCH_NO_MEMORY) {
        // This request alone fails: the memory it asked for is not there now.
        showmessage("TEST-FileCompare: not enough memory for the search\n", LOCAL, mtBad, 0);
        reply.Fail(ZIB_RESULT_CANNOT, NO_MEMORY);
        return;
    }
    if (result < 0) {
        reply.Fail(ZIB_RESULT_CANNOT, IO_ERROR);
        return;
    }
    reply.SetResult(ZIB_RESULT_OK);
    reply.AddBoolParam(result != 0);
}

// Times first: when they differ the files are not read at all. Sizes and contents only
// while the files still look equal.
void CompareTwoFiles(const PXRequest& params, ZIBReply& reply, String& first, String& second) {
    const int times = Flag(params, 4), sizes = Flag(params, 5), contents = Flag(params, 6);
    int equal = 1;
    if (times && FileAge(first) != FileAge(second)) {
        equal = 0;
    } else {
        if (sizes) equal = FileSize(first) == FileSize(second);
        if (equal == 1 && contents)
            equal = CompareFiles(first.SetZero().Data(), second.SetZero().Data());
    }
    Answer(reply, equal);
}

}  // namespace

void ProcessTest_FileCompare(const PXRequest& params, ZIBReply& reply) {
    reply.Fail(ZIB_RESULT_CANNOT, NO_FILE);
    const String mode = params.GetParam(1, 1);
    const TMacroLines* lines = nullptr;
    for (const TMacroLines& l : kMacroLines)
        if (mode == l.mode) lines = &l;

    String first = PathParam(params, 2, lines ? lines->first : 0);
    if (!FileExists(first)) return;

    if (mode == "1") {
        String second = PathParam(params, 3, lines->second);
        if (!FileExists(second)) return;
        CompareTwoFiles(params, reply, first, second);
    } else if (mode == "2") {
        // The content file is taken literally: the line after the first file's flag is not
        // a flag of its own.
        String second = params.GetParam(3, 1);
        if (!FileExists(second)) return;
        if (FileSize(second) > MAX_CONTAINED_FILE_SIZE) {
            reply.Fail(ZIB_RESULT_CANNOT, "The size of the second file cannot exceed 8Mb");
            return;
        }
        Answer(reply, FindFileInFile(first.SetZero().Data(), second.SetZero().Data()));
    } else if (mode == "3") {
        String text = params.GetParam(3, 1);
        Answer(reply,
               FindStrInFile(first.SetZero().Data(), text, Flag(params, 4), Flag(params, 5)));
    } else {
        WrongParameter(reply);
    }
}

namespace {

const TCommandRow kRows[] = {
    TEST_ROW("TEST-FileCompare", ProcessTest_FileCompare, compareFiles),
};

}  // namespace

const TCommandFamily FileCompareRequests = CommandFamily(kRows);
