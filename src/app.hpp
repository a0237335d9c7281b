// Start-up: the entry point and the assembly of the application.
#pragma once

namespace corvane {

// The process entry: a version request prints the version line; anything else runs the app.
int main(int argc, char** argv);

// Assembles and runs the application; ends the process when the last window closes, or with
// status 101 when start-up fails.
[[noreturn]] void run();

}  // namespace corvane
