/*
 * Hands the process arguments to run_main and returns its exit code.
 */
#include "setup/entry.h"

int main(int argc, char** argv) { return torvel::setup::run_main(argc, argv); }
