// The shared server state that is (re)built from the loaded configuration.
#pragma once

// Start-up: reloads the configuration, builds the state and hands the
// connection handlers the way to ask for a later reload.
// `logToStdout` is kept for the log settings of every later reload.
void initServer(bool logToStdout);
// After every configuration load: replaces the accounts object (and logs the
// writer in use). Does nothing while the configuration is marked faulty.
void setupServer();
// Reloads and rebuilds at once when no command connection is open;
// otherwise marks the reload pending, and the last connection to close
// runs it.
void reloadWhenIdle();
