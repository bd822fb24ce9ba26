// The loaded modules GetModuleFileNameA and GetModuleHandleA know besides the program
// itself (whose path is the machine's programPath setting). The loader of the layers
// above (LoadLibraryA, drivers) registers what it loads.
#pragma once
#include <string>

#include "windef.h"

namespace avplat {

void RegisterModulePath(HMODULE module, const std::string& winPath);
void ForgetModule(HMODULE module);

}  // namespace avplat
