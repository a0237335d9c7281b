/*
 * Reports an unregistered state type on stderr, then ends the process with abort.
 */
#include "app.hpp"

#include <cstdio>
#include <cstdlib>

namespace shell {

void App::missing_state(const char* type) {
  std::fprintf(stderr, "state of type %s was never registered with the application\n", type);
  std::abort();
}

}  // namespace shell
