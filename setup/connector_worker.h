#pragma once
// The elevated connector worker (--worker): installs the connector plugin into a SimHub folder,
// optionally after waiting at the activation gate of the setup program that started it.

namespace torvel::setup {

// Reads its options from the process's command line; every failure is thrown.
void run_connector_worker();

}  // namespace torvel::setup
