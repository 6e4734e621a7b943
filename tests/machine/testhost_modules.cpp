// The modules of zdsim's test build: the memory-backed host driver "ramscsi", loaded between
// zdraid and zdcfg, with the targets named by ZDSIM_TEST_TARGETS:
//   "ID:TYPE:VENDOR:MODEL:REV:SECTORS" entries separated by ";", e.g.
//   "16:3:QUILLMAR:Configuration:V1.1:2048;0:0:QUILLMAR:Array 01:1.00:131072"
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ramscsi.h"
#include "zdsim_serve.h"

namespace {

std::string Padded(const std::string& text, size_t width) {
    std::string s = text.substr(0, width);
    s.resize(width, ' ');
    return s;
}

std::string Prepare() {
    ramscsi::Config config;
    config.max_sectors = 1024;
    config.can_queue = 32;
    config.cmd_per_lun = 32;
    config.tagged_depth = 32;
    const char* spec = std::getenv("ZDSIM_TEST_TARGETS");
    std::stringstream entries(spec != nullptr ? spec : "");
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        std::vector<std::string> f;
        std::stringstream fields(entry);
        std::string field;
        while (std::getline(fields, field, ':')) f.push_back(field);
        if (f.size() != 6) {
            std::fprintf(stderr, "zdsim test build: bad target \"%s\"\n", entry.c_str());
            continue;
        }
        const size_t id = std::strtoul(f[0].c_str(), nullptr, 10);
        if (id >= config.targets.size()) continue;
        ramscsi::Target& t = config.targets[id];
        t.present = true;
        t.type = std::atoi(f[1].c_str());
        t.vendor = Padded(f[2], 8);
        t.model = Padded(f[3], 16);
        t.rev = Padded(f[4], 4);
        t.sectors = std::strtoull(f[5].c_str(), nullptr, 10);
        t.tagged = true;  // many commands in flight, as an array takes them
    }
    ramscsi::Reset(config);
    return std::string();
}

zdsim::ExtraModule g_ramscsi("ramscsi", Prepare);

}  // namespace
