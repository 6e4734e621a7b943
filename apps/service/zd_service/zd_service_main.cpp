// zd_service: watches the arrays of every core, logs and mails their events and starts the
// scheduled consistency checks.
#include <curl/curl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app.h"
#include "external_modules.h"
#include "service_helpers.h"
#include "service_runtime.h"

int main(int argc, char** argv) {
    // Requests are taken only where the service waits; block them before anything runs.
    BlockServiceRequests();
    // The service library is bound before anything of the service runs; without it the
    // program ends with the loader's line and logs nothing.
    std::string message;
    if (!BindServiceLibrary(kServiceLibrary, message)) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    std::vector<std::string> commandLine(argv, argv + argc);
    if (!DontDaemonize(commandLine)) DetachFromTerminal();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    SystemClock clock;
    App app(clock);
    const int status = app.Run(std::vector<std::string>(commandLine.begin() + (argc > 0 ? 1 : 0), commandLine.end()));
    curl_global_cleanup();
    return status;
}
