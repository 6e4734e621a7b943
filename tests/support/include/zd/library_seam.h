// A shared library that links the management library statically and keeps it hidden (the
// service library) has its own copy of the library's system table.  LibrarySeam finds that
// copy's hidden entry points in the loaded file's full symbol table and binds a scripted core
// behind them, so a test can read the payloads the library's exports send.  User-space code.
#ifndef ZD_LIBRARY_SEAM_H
#define ZD_LIBRARY_SEAM_H

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qmtl_sysops.h"
#include "zd/scripted_core.h"

namespace zd {

// The run-time addresses of symbols of the loaded library `handle`, also of those local to
// the library (found in the file's .symtab, not its dynamic table); null for each one absent.
inline std::vector<void*> HiddenSymbols(void* handle, const std::vector<std::string>& names) {
    std::vector<void*> found(names.size(), nullptr);
    link_map* map = nullptr;
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return found;
    std::ifstream in(map->l_name, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < sizeof(Elf64_Ehdr)) return found;
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return found;
    auto section = [&](size_t index, Elf64_Shdr& out) {
        const size_t at = header.e_shoff + index * sizeof(Elf64_Shdr);
        if (index >= header.e_shnum || at + sizeof out > file.size()) return false;
        std::memcpy(&out, file.data() + at, sizeof out);
        return true;
    };
    for (size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr symbols, strings;
        if (!section(i, symbols) || symbols.sh_type != SHT_SYMTAB || !section(symbols.sh_link, strings)) continue;
        if (symbols.sh_offset + symbols.sh_size > file.size() || strings.sh_offset + strings.sh_size > file.size()) {
            continue;
        }
        for (size_t at = 0; at + sizeof(Elf64_Sym) <= symbols.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, file.data() + symbols.sh_offset + at, sizeof symbol);
            if (symbol.st_name >= strings.sh_size || symbol.st_shndx == SHN_UNDEF) continue;
            const char* name = file.data() + strings.sh_offset + symbol.st_name;
            const size_t room = strings.sh_size - symbol.st_name;
            for (size_t n = 0; n < names.size(); ++n) {
                if (found[n] == nullptr && names[n].size() < room &&
                    std::memcmp(name, names[n].c_str(), names[n].size() + 1) == 0) {
                    found[n] = reinterpret_cast<void*>(map->l_addr + symbol.st_value);
                }
            }
        }
    }
    return found;
}

// Binds `core` behind the library's own system table (and gives the library the state of a
// fresh process: no channel yet) for as long as it lives.
class LibrarySeam {
public:
    LibrarySeam(void* handle, ScriptedCore& core) {
        const std::vector<void*> found =
            HiddenSymbols(handle, {"_Z17QMTL_SetSystemOpsPK14QMTL_SystemOps", "QM_AppChannelID", "next_malloc_index"});
        m_set = reinterpret_cast<SetOps>(found[0]);
        m_channel = static_cast<uint32_t*>(found[1]);
        m_allocations = static_cast<uint32_t*>(found[2]);
        if (!Found()) return;
        core.Bind();
        *m_channel = 0;
        m_allocationsAtStart = *m_allocations;
        m_previous = m_set(&QMTL_Sys());
    }
    ~LibrarySeam() {
        if (Found()) m_set(m_previous);
    }
    LibrarySeam(const LibrarySeam&) = delete;
    LibrarySeam& operator=(const LibrarySeam&) = delete;

    bool Found() const { return m_set != nullptr && m_channel != nullptr && m_allocations != nullptr; }
    // Tracked allocations of the library not yet returned since the seam was bound.
    int32_t OutstandingAllocations() const {
        return static_cast<int32_t>(*m_allocations) - static_cast<int32_t>(m_allocationsAtStart);
    }

private:
    using SetOps = const QMTL_SystemOps* (*)(const QMTL_SystemOps*);
    SetOps m_set = nullptr;
    uint32_t* m_channel = nullptr;
    uint32_t* m_allocations = nullptr;
    uint32_t m_allocationsAtStart = 0;
    const QMTL_SystemOps* m_previous = nullptr;
};

}  // namespace zd

#endif
