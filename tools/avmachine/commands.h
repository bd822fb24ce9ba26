// avmachine's subcommands (commands.cpp).
#pragma once
#include <cstdio>
#include <functional>
#include <string>

#include "platform/machine.h"

namespace avmachine {

// Whether `word` names a subcommand (or asks for help).
bool IsCommand(const std::string& word);
// Runs the subcommand argv[1] with `defaults` (state folder, clock) as its starting settings.
int RunCommand(int argc, char** argv, avplat::MachineSettings defaults,
               const std::function<bool(const std::string&, avplat::OsIdentity*)>& parseOs);
int Usage(FILE* to, int code);

}  // namespace avmachine
