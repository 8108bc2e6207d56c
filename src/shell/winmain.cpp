// The process entry: hands the arguments after the program's name to run.
#include "main.h"
#include "win32.h"

#include <shellapi.h>

#include <string>
#include <vector>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; argv && i < count; ++i) args.push_back(kalnora::utf8(argv[i]));
    LocalFree(argv);
    return kalnora::run(args);
}
