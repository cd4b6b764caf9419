#include "platform/console.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/win32_text.h"

// The C runtime's own splitter of the wide command line (msvcrt.dll). Asking the shell's
// CommandLineToArgvW instead would load shell32, and with it user32: under Wine that made every
// start about a third slower and, on a loaded machine, now and then failed it ("user32.dll failed
// to initialize", STATUS_DLL_INIT_FAILED). Both follow the same quoting rules for what
// build_command_line writes.
struct CrtStartupInfo {
    int new_mode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards,
                              CrtStartupInfo* info);

namespace vyr::platform {

void prepare_std_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = nullptr;
    wchar_t** env = nullptr;
    CrtStartupInfo info{0};
    if (__wgetmainargs(&count, &wide, &env, 0, &info) != 0 || wide == nullptr) return {argv, argv + argc};
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
    return args;
}

}  // namespace vyr::platform
