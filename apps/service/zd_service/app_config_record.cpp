// The configuration record at start-up: the cores' configuration goes to the log whenever its
// generation differs from the one the log last received.
#include <algorithm>
#include <cstring>

#include "app.h"
#include "external_modules.h"
#include "service_text.h"

// Walks the tokens until it meets "GE:" and compares the number after it with the
// LastKnownGeneration setting. A missing setting reads as 0. If the two differ, the whole text is
// logged line by line.
void App::DumpConfigDataToLog() {
    ConfigBuffer.assign(kConfigBufferSize, 0);
    const uint32_t result =
        ZD_DLL_ApiGetCoreConfigString(ConfigBuffer.data(), static_cast<uint32_t>(ConfigBuffer.size()), 0);
    if (result != 1) {
        MsgToFile("Unable to obtain information from the core (error " + std::to_string(result) +
                  "), cannot determine if configuration has changed");
        ConfigBuffer.clear();
        return;
    }
    // NextToken keeps its place in these two members, so they are reset before the first token is
    // taken.
    TokenIndex = 0;
    BufferSize = static_cast<uint32_t>(ConfigBuffer.size());
    bool found = false;
    int64_t generation = 0;
    for (;;) {
        const std::string token = NextToken();
        if (EqualsNoCase(token, "Done:")) break;
        if (EqualsNoCase(token, "BufferSize:")) {
            // The declared length never takes the scan past the buffer.
            const int64_t size = ReadNumber(NextToken());
            // A size of 500000 becomes 131072. A negative one becomes 0, so the next token is
            // "Done:" and the loop ends.
            BufferSize = static_cast<uint32_t>(std::clamp<int64_t>(size, 0, static_cast<int64_t>(ConfigBuffer.size())));
        } else if (EqualsNoCase(token, "CO:")) {
            // The value is taken and dropped, so that it cannot be mistaken for a label.
            NextToken();
        } else if (EqualsNoCase(token, "GE:")) {
            generation = ReadNumber(Trim(NextToken()));
            found = true;
            break;
        }
    }
    if (!found) {
        MsgToFile("Unable to obtain information from the core, call returned no information "
                  "cannot determine if configuration has changed");
    } else if (generation == ReadKey("LastKnownGeneration", 0)) {
        MsgToFile("Current generation of array data has been stored in the log file");
    } else {
        MsgToFile("Dumping current configuration to log file");
        const char* text = ConfigBuffer.data();
        // The search is bounded because a completely filled buffer need not hold a terminating
        // zero.
        const void* nul = std::memchr(text, 0, ConfigBuffer.size());
        const size_t length = nul != nullptr ? static_cast<const char*>(nul) - text : ConfigBuffer.size();
        for (const std::string& line : Split(std::string_view(text, length), '\n')) MsgToFile(line);
        // Stored only after the dump, so a dump cut short is repeated at the next start.
        WriteKey("LastKnownGeneration", generation);
    }
    ConfigBuffer.clear();
}

// Splits at white space, while text between carets is one token, blanks included: GE: ^ 12^ gives
// "GE:" and then " 12". A caret right after an unquoted token ends it and stays in place to open
// the next one. At the limit the answer is "Done:", the same word that ends the caller's loop.
std::string App::NextToken() {
    const uint32_t limit = std::min<uint32_t>(BufferSize, static_cast<uint32_t>(ConfigBuffer.size()));
    bool started = false, quoted = false;
    uint32_t start = TokenIndex;
    for (; TokenIndex < limit; ++TokenIndex) {
        const char c = ConfigBuffer[TokenIndex];
        if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            if (started) break;
            start = TokenIndex + 1;
        } else if (c == '^') {
            if (started || quoted) {
                // A closing caret ends the quoted token (also an empty one) and is passed over.
                std::string token(ConfigBuffer.data() + start, TokenIndex - start);
                if (quoted) ++TokenIndex;
                return token;
            }
            quoted = true;
            start = TokenIndex + 1;
        } else {
            started = true;
        }
    }
    if (started) return std::string(ConfigBuffer.data() + start, TokenIndex - start);
    return "Done:";
}
