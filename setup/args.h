#pragma once
// The command line lives with the installation roots (installation/args.h), so the engine reads
// its options too; the front end uses the same names.
#include "installation/args.h"

namespace torvel::setup {

using installation::Arguments;
using installation::decode_path_option;
using installation::has_flag;
using installation::option_value;
using installation::process_arguments;
using installation::set_process_arguments;

}  // namespace torvel::setup
