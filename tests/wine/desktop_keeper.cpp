// Keeps Wine's desktop in use for as long as a test run lasts.
//
// Wine starts the desktop's explorer.exe from the first program that needs a
// desktop, and explorer.exe inherits that program's standard error. CTest waits
// for a test's output pipe to close, so a test that happened to start the
// desktop would wait until the desktop closed, which under a busy parallel run
// can be minutes after the test itself ended. Started first, with no pipes of
// the test runner, this program starts the desktop itself, says "ready" and
// keeps the desktop open until its standard input ends (the test script exits).
#include <windows.h>

#include <cstdio>

int main() {
    if (!GetDesktopWindow()) return 1;
    std::puts("ready");
    std::fflush(stdout);
    char buffer[256];
    DWORD read = 0;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(input, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    }
    return 0;
}
