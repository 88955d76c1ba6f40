// The server daemon: start-up in its fixed order, then the accept loop for
// ever. Returns only for the usage text or a fatal start-up error.
#pragma once

int runDaemon(int argc, char** argv);
