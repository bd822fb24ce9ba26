// A program's start-up: the process joins the machine that started it, then runs the
// program's WinMain with the arguments part of its command line, and ends with its result.
#include <cstdio>

#include "platform/kobjects.h"
#include "platform/machine_server.h"
#include "winbase.h"

int main(int, char** argv) {
  if (!avplat::JoinMachineFromEnvironment()) {
    fprintf(stderr,
            "%s: this is a program of the simulated machine; start it there (avmachine start, or "
            "CreateProcessA on a machine)\n",
            argv[0]);
    return 1;
  }
  const char* line = GetCommandLineA();
  int rc = WinMain(GetModuleHandleA(nullptr), nullptr, const_cast<LPSTR>(avplat::CommandLineArguments(line)), 1);
  ExitProcess(UINT(rc));
}
