// Prints the About record of the library it is linked with, as `about_info` would send it.
#include <cstdio>

#include "tarn_about/about.hpp"

int main() {
  std::puts(tarn_about::about("List", "0.8.1", "2.50.6").to_json_text().c_str());
  return 0;
}
