// The tarvik executable.
#include "cli/startup.hpp"

int main(int argc, char** argv) { tarvik::main(argc, argv); }
