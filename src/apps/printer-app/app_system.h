// The PAPPL system of the application: created from PAPPL's standard server options, with
// our drivers, device schemes, document filters and state file.
#pragma once

#include <string>

#include <pappl/pappl.h>

namespace printerapp {

// Where the printers and settings are kept: for root the system's place
// (/var/lib/norvik-printer-app/), for a user $XDG_CONFIG_HOME (or ~/.config).
std::string StateFilePath();

// pappl_ml_system_cb_t. Options: server-port, listen-hostname (default: loopback only;
// "*" for every interface), spool-directory, log-file, log-level, admin-group,
// auth-service, and state-file (in place of StateFilePath()).
pappl_system_t* MakeSystem(int num_options, cups_option_t* options, void* data);

}  // namespace printerapp
