// The management library's view of a served machine, for the tests that drive zdsim through
// it: core 1's record, its configuration string and the fields of its lines, device lists
// and the user message lines.
#ifndef TESTS_MACHINE_CORE_TEXT_H
#define TESTS_MACHINE_CORE_TEXT_H

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qm_api.h"
#include "qm_usermessage.h"

namespace zd::test {

inline QM_Core_Info CoreOne() {
    QM_Core_Info core{};
    core.CoreNumber = 1;
    std::strcpy(core.NodeName, ".");
    std::strcpy(core.CoreName, "Core1");
    return core;
}

// Every core's configuration string (one core here), with each array's disk node.
inline std::string ConfigString(QM_Core_Info& core, bool osName = true) {
    std::vector<char> text(65536);
    const QMTL_Status s =
        QM_ApiGetCoreConfigString(&core, text.data(), static_cast<uint32_t>(text.size()), osName, false, true);
    if (s != QMTL_STS_SUCCESS) return "status " + std::to_string(s);
    return text.data();
}

// The lines of `text` that start with `tag`.
inline std::vector<std::string> Lines(const std::string& text, const std::string& tag) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(tag, 0) == 0) lines.push_back(line);
    return lines;
}

// The value after `tag` in a line of the string (up to the next blank).
inline std::string Field(const std::string& line, const std::string& tag) {
    const size_t at = line.find(tag);
    if (at == std::string::npos) return "";
    const size_t from = at + tag.size();
    return line.substr(from, line.find(' ', from) - from);
}

// The names of the disks (the core's own pseudo-disk left out), in the string's order.
inline std::vector<std::string> DiskNames(QM_Core_Info& core) {
    std::vector<std::string> names;
    for (const std::string& line : Lines(ConfigString(core), "PD: "))
        if (Field(line, "TY: ") != "Core") names.push_back(Field(line, "NM: "));
    return names;
}

// Names in 80-byte slots, as the calls take device lists.
inline std::vector<char> Slots(const std::vector<std::string>& names) {
    std::vector<char> slots(names.size() * QM_DEVICE_LIST_SLOT_SIZE, '\0');
    for (size_t i = 0; i < names.size(); i++) std::strncpy(&slots[i * QM_DEVICE_LIST_SLOT_SIZE], names[i].c_str(), 79);
    return slots;
}

// The user message lines from sequence `from` until none waits.
inline std::vector<std::string> Messages(QM_Core_Info& core, uint32_t from) {
    std::vector<std::string> lines;
    uint32_t sequence = from;
    for (int n = 0; n < 1000; n++) {
        QM_WCHAR wide[256];
        const QMTL_Status s = QM_ApiGetUserMessage(&core, wide, 256, &sequence, 1);
        if (static_cast<uint32_t>(s) != QM_STS_VALID_USER_MESSAGE) break;
        char line[256];
        qm_w_to_s_copy(line, wide);
        lines.emplace_back(line);
    }
    return lines;
}

// Initialises the named disks and makes a RAID5 of 100 MB on them at once (no background
// initialisation); the first status that is not 1, and the new array's name in `created`.
inline QMTL_Status InstantRaid5(QM_Core_Info& core, const std::vector<std::string>& names,
                                char (&created)[QM_DEVICE_LIST_SLOT_SIZE]) {
    std::vector<char> disks = Slots(names);
    const uint32_t count = static_cast<uint32_t>(names.size());
    for (uint32_t i = 0; i < count; i++) {
        const QMTL_Status s =
            QM_ApiInitializePhysicalDevice(&core, 1, &disks[i * QM_DEVICE_LIST_SLOT_SIZE], false, false, 1);
        if (s != QMTL_STS_SUCCESS) return s;
    }
    return QM_ApiCreateLogicalDevice(&core, QM_RAID50, count, 0, 0xC0000000, QM_CREATE_INSTANTLY, 100, 1, count,
                                     disks.data(), nullptr, nullptr, 0, 1, 0, 0, 0, 1, created);
}

// The generation of core 1's configuration (-1 when it cannot be read).
inline long long Generation() {
    QM_Core_Info core = CoreOne();
    const std::vector<std::string> head = Lines(ConfigString(core), "CO: ");
    return head.size() == 1 ? std::stoll(Field(head[0], "GE: ")) : -1;
}

}  // namespace zd::test

#endif
