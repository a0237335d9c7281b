/*
 * Hands the process's arguments to `corvane::main` and returns its status.
 */
#include "app.hpp"

int main(int argc, char** argv) { return corvane::main(argc, argv); }
