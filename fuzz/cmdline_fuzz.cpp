// Feeds arbitrary command lines to the runner's splitter (nothing is ever started).
//
// Traps when the split differs from a plain model of the rules written in the runner's
// header, when the arguments leave their bounds (count, shared area, terminating null), or
// when splitting again into the same object gives anything else.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "util/runner.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

struct TModel {
    std::vector<std::string> args;
    int firstTooLong = 0;
};

TModel Model(const std::string& line) {
    TModel m;
    size_t used = 0, i = 0;
    const size_t n = line.size();
    while (m.args.size() < static_cast<size_t>(RUNNER_MAX_ARGS)) {
        while (i < n && line[i] == ' ') i++;
        if (i == n) break;
        std::string arg;
        if (line[i] == '\'' || line[i] == '"') {
            const char quote = line[i++];
            size_t close = line.find(quote, i);
            if (close == std::string::npos) {
                arg = line.substr(i);
                i = n;
            } else {
                arg = line.substr(i, close - i);
                i = close + 1;
                if (i < n) i++;
            }
        } else {
            size_t end = i + 1;
            while (end < n && line[end] != ' ' && line[end] != '\t') end++;
            arg = line.substr(i, end - i);
            i = end < n ? end + 1 : n;
        }
        if (used + arg.size() + 1 > static_cast<size_t>(RUNNER_AREA_SIZE)) {
            if (m.args.empty()) m.firstTooLong = 1;
            break;
        }
        used += arg.size() + 1;
        m.args.push_back(arg);
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    // The splitter reads a C text: the line ends at the first NUL.
    std::string line(reinterpret_cast<const char*>(data),
                     strnlen(reinterpret_cast<const char*>(data), size));
    const TModel m = Model(line);

    TCommandArgs args;
    args.Split("left over from an earlier line");
    const int count = args.Split(line.c_str());
    Check(count == args.Count() && count >= 0 && count <= RUNNER_MAX_ARGS);
    Check(count == static_cast<int>(m.args.size()) && args.FirstTooLong() == m.firstTooLong);
    const char* const* argv = args.Argv();
    Check(argv[count] == nullptr);
    size_t area = 0;
    for (int i = 0; i < count; i++) {
        Check(argv[i] != nullptr && argv[i] == m.args[i]);
        area += std::strlen(argv[i]) + 1;
    }
    Check(area <= static_cast<size_t>(RUNNER_AREA_SIZE));

    TCommandArgs fresh(line.c_str());
    Check(fresh.Count() == count && fresh.FirstTooLong() == args.FirstTooLong());
    for (int i = 0; i < count; i++) Check(std::strcmp(fresh.Argv()[i], argv[i]) == 0);
    return 0;
}
