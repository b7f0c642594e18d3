// The broker's start-up, service loop and shutdown, run by the main thread,
// which becomes the service thread. Returns the process exit code: 1 when
// start-up fails before the service loop, 0 when the loop ends (on a failure
// of the service call, or on SIGTERM or SIGINT).
#pragma once

int RunBroker();
