// The texts of the scripts the shell and its file-dialog module put into every page.
#pragma once

#include <string>

namespace shell {
std::string page_library_script();
std::string file_dialog_module_script();
}  // namespace shell
