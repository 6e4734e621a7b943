// zd_service: watches the arrays of every core, logs and mails their events and starts the
// scheduled consistency checks.
#include <curl/curl.h>

#include <string>
#include <vector>

#include "app.h"
#include "service_helpers.h"
#include "service_runtime.h"

int main(int argc, char** argv) {
    // Requests are taken only where the service waits; block them before anything runs.
    BlockServiceRequests();
    std::vector<std::string> commandLine(argv, argv + argc);
    if (!DontDaemonize(commandLine)) DetachFromTerminal();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    SystemClock clock;
    App app(clock);
    const int status = app.Run(std::vector<std::string>(commandLine.begin() + (argc > 0 ? 1 : 0), commandLine.end()));
    curl_global_cleanup();
    return status;
}
