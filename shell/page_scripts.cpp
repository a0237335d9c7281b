/*
 * Copies the two embedded script texts, linked in as C strings, into std::string values for
 * callers.
 */
#include "page_scripts.hpp"

extern "C" const char kPageLibraryJs[];
extern "C" const char kDialogModuleJs[];

namespace shell {
std::string page_library_script() { return kPageLibraryJs; }
std::string file_dialog_module_script() { return kDialogModuleJs; }
}  // namespace shell
