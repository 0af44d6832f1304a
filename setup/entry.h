#pragma once
// The process entry: picks one mode from the command line and owns the exit code.
namespace torvel::setup {

int run_main(int argc, char** argv);

}  // namespace torvel::setup
