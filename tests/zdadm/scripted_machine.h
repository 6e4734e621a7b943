// zdadm against the management library's scripted core: a machine of disks and arrays laid
// out as the core's configuration image, the command blocks the tool sends, user messages
// served by sequence number, and runs of the tool's modes and of its whole main with what
// they print.
#ifndef TESTS_ZDADM_SCRIPTED_MACHINE_H
#define TESTS_ZDADM_SCRIPTED_MACHINE_H

#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qm_api.h"
#include "zd/config_image.h"
#include "zd/lib_fixture.h"
#include "zdadm.h"

namespace zdtest {

// A disk as a test describes it. The handle is the small number arrays refer to in `members`,
// `spares` and `failed`; the id is the 64-bit value that command blocks carry. Image() joins the
// two into one stored identifier.
struct Disk {
    uint16_t handle;
    uint64_t id;
    uint32_t type = QM_DEV_QUILLMAR_DISK;
    bool globalSpare = false;
    uint64_t capacity = 0x10000000;  // sectors
};

// An array as a test describes it. Disks are named by handle, but copyFrom and copyTo are 64-bit
// array ids. With members {1, 2, 3, 4} and first = 2 the image says two sets of two disks. `first`
// must not be 0 when there are members, and it should divide their number, since the division
// drops a remainder.
struct Array {
    uint16_t handle;
    uint64_t id;
    uint32_t type = QM_RAID50;
    std::vector<uint16_t> members;  // disk handles, set after set
    uint32_t first = 1;             // sets; disks per set = members / first
    std::vector<uint16_t> spares;
    uint32_t state = QM_LOGICAL_STATE_NORMAL;
    uint32_t task = QM_TRANSFORM_NOT_ACTIVE;
    uint32_t taskState = QM_TRANSFORM_NOT_INITIALIZE;
    uint32_t percent = 0;  // thousandths
    uint32_t attribute = 0;
    uint32_t references = 0;
    std::string label;
    uint64_t capacity = 204800;  // sectors
    uint64_t copyFrom = 0, copyTo = 0;
    std::vector<uint16_t> failed;  // members whose element failed ("Fail")
};

inline Array MakeArray(uint16_t handle, uint64_t id, uint32_t type, std::vector<uint16_t> members, uint32_t first = 1) {
    Array a;
    a.handle = handle;
    a.id = id;
    a.type = type;
    a.members = std::move(members);
    a.first = first;
    return a;
}

inline Disk MakeDisk(uint16_t handle, uint64_t id, uint32_t type = QM_DEV_QUILLMAR_DISK) {
    Disk d;
    d.handle = handle;
    d.id = id;
    d.type = type;
    return d;
}

// The serial serves both as the controller's id and as its serial number; `number` fills the
// handle part of the identifier.
struct Controller {
    uint64_t serial = 0x1234abcd;
    uint32_t number = 0;
};

// The description a test edits freely. A core sees a change only once Image() has been laid out
// again, which ScriptedMachine::Load does.
struct Machine {
    std::vector<Disk> disks;
    std::vector<Array> arrays;
    std::vector<Controller> controllers{Controller{}};
    uint64_t generation = 7;

    // Returns null for a handle no disk has, which Image() relies on for absent members. The
    // pointer goes into `disks` and is invalid once that list grows or shrinks.
    const Disk* DiskByHandle(uint16_t handle) const {
        for (const Disk& d : disks)
            if (d.handle == handle) return &d;
        return nullptr;
    }

    // Builds the configuration bytes the core answers with: the core disk, then disks, arrays and
    // controllers in list order. It reads the description afresh at each call and changes nothing
    // in it.
    std::vector<uint8_t> Image() const {
        zd::ConfigImage image(generation);
        image.AddCoreDisk(0xc0ffee00);
        for (const Disk& d : disks) {
            const std::string serial = "SN" + std::to_string(d.handle);
            // The last argument is one digit, so handles 3 and 13 both give '3'; a test that
            // depends on it needs handles below 10. The serial, "SN3" or "SN13", stays distinct.
            QM_PhysicalDevice record = zd::DiskRecord(d.id, d.handle, d.capacity, "QM Disk", serial.c_str(), "FW1", '0',
                                                      static_cast<char>('0' + d.handle % 10));
            record.OnDisk.DeviceType = d.type;
            if (d.globalSpare) record.OnDisk.SpareInfo = QM_PD_GLOBAL_SPARE;
            // Half of each disk counts as free, in one piece: 0x8000000 sectors for the default
            // capacity.
            record.LargestFreeSpaceInSectors = d.capacity / 2;
            record.TotalFreeSpaceInSectors = d.capacity / 2;
            image.AddDisk(record);
        }
        for (const Array& a : arrays) {
            zd::ArrayRecord record;
            QM_LogicalDevice& h = record.head;
            h.State = a.state;
            h.DeviceType = a.type;
            h.ID = zd::StoredId(a.id, a.handle);
            h.Capacity = a.capacity;
            h.Devices = static_cast<uint32_t>(a.members.size());
            // An array without members gets a 0 by 0 layout, and the division by `first` is then
            // not reached.
            h.FirstCount = a.members.empty() ? 0 : a.first;
            h.SecondCount = a.members.empty() ? 0 : static_cast<uint32_t>(a.members.size()) / a.first;
            h.TransformType = a.task;
            h.TransformState = a.taskState;
            h.TransformPercentDone = a.percent;
            h.Attribute = a.attribute;
            h.ReferenceCount = a.references;
            h.Cache = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;
            h.CopyFromID = a.copyFrom;
            h.CopyToID = a.copyTo;
            // At most the size of the field is copied, with no terminator: a name that fills the
            // field ends where the field ends, and a longer one is cut.
            std::memcpy(h.DevicePrivate, a.label.data(), std::min<size_t>(a.label.size(), sizeof h.DevicePrivate));
            for (uint16_t m : a.members) {
                const Disk* d = DiskByHandle(m);
                QM_LogicalElement_LE e{};
                // A member handle without a disk gets id 0 but keeps its handle. This is how a
                // test lays out an array that has lost a disk.
                e.ID = zd::StoredId(d ? d->id : 0, m);
                // Offset and length in sectors. User data begins 20480 sectors after the allocated
                // space. Each element has the length of the whole array, whatever the layout, so
                // element sizes are not shares of the capacity.
                e.AllocatedSpace = {40960, a.capacity};
                e.UserDataSpace = {61440, a.capacity};
                for (uint16_t f : a.failed)
                    if (f == m) e.Flags = QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
                record.elements.push_back(e);
            }
            for (uint16_t s : a.spares) {
                const Disk* d = DiskByHandle(s);
                record.spares.push_back(zd::StoredId(d ? d->id : 0, s));
            }
            image.AddArray(record);
        }
        for (const Controller& c : controllers) {
            // The record starts out zeroed, since the name and build number are copied without
            // their terminators.
            QM_ControllerDevice record{};
            record.ControllerID = zd::StoredId(c.serial, static_cast<uint16_t>(c.number));
            std::memcpy(record.ControllerName, "ZA0241", 6);
            std::memcpy(record.BiosBuildNumber, "1.0.0.7", 7);
            record.MaxArraySize = 0x200000;
            record.SerialNumber = c.serial;
            record.TotalPorts = 4;
            record.VendorID = 0x1166;
            record.DeviceID = 0x0241;
            image.AddController(record);
        }
        return image.Bytes();
    }
};

// Three initialised disks (handles 1-3, ids 0xD1-0xD3) and a fourth new one.
inline Machine ThreeDisks() {
    Machine m;
    for (uint16_t h = 1; h <= 3; h++) m.disks.push_back(MakeDisk(h, 0xD0u + h));
    m.disks.push_back(MakeDisk(4, 0xD4, QM_DEV_NOT_INITIALIZE));
    return m;
}

// Reads a 32-bit value from a command block. A read that would pass the end gives 0, so a short
// block shows up as a wrong value in a comparison and not as a crash: offset 32 of a 34-byte block
// needs 36 bytes and gives 0. memcpy makes offsets that are not aligned harmless.
inline uint32_t Word(const std::vector<uint8_t>& block, size_t offset) {
    uint32_t v = 0;
    if (offset + 4 <= block.size()) std::memcpy(&v, block.data() + offset, 4);
    return v;
}

// Like Word, with 8 bytes needed at the offset.
inline uint64_t Word64(const std::vector<uint8_t>& block, size_t offset) {
    uint64_t v = 0;
    if (offset + 8 <= block.size()) std::memcpy(&v, block.data() + offset, 8);
    return v;
}

// The 64-bit id of the n-th identifier (16 bytes each) of a list at `offset`.
inline uint64_t ListId(const std::vector<uint8_t>& block, size_t offset, size_t n) {
    // Only the first 8 of the 16 bytes are read; the rest of the identifier does not reach the
    // comparison.
    return Word64(block, offset + 16 * n);
}

// Payload of a command block (after its 32-byte head).
constexpr size_t kPayload = QM_CFG_WRITE_HEAD_SIZE;

inline std::string Hex64(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

// The ids of a device list: "[d1 d2]".
inline std::string Ids(const std::vector<uint8_t>& block, size_t offset, uint32_t count) {
    std::string text = "[";
    // The limit of 64 keeps a nonsense count from producing an endless text. Entries past the end
    // of the block print as 0, and a count of 0 gives "[]".
    for (uint32_t k = 0; k < count && k < 64; k++) text += (k ? " " : "") + Hex64(ListId(block, offset, k));
    return text + "]";
}

// A command block in a few words, for comparing what a run sent.
inline std::string Describe(const std::vector<uint8_t>& block) {
    // The offsets below count from the start of the payload. `text` takes the fixed fields, and
    // the lists, whose length varies, are appended as strings.
    const size_t p = kPayload;
    const uint32_t code = Word(block, 0);
    char text[256];
    switch (code) {
    case QM_CMD_MANAGE: {
        // The count stands at 20 and the list at 60. Between them is a name field of 32 bytes from
        // 28, ending exactly where the list begins.
        std::snprintf(text, sizeof text, "manage %u %s flags=%x ", Word(block, p), Hex64(Word64(block, p + 4)).c_str(),
                      Word(block, p + 24));
        std::string t = text + Ids(block, p + 60, Word(block, p + 20));
        // The name is shown only for the command that sets it. strnlen stops at 32 because a
        // full-length name has no terminator.
        if (Word(block, p) == QM_SET_DEVICE_PRIVATE)
            t += " \"" + std::string(reinterpret_cast<const char*>(block.data() + p + 28), strnlen(reinterpret_cast<const char*>(block.data() + p + 28), 32)) + "\"";
        return t;
    }
    case QM_CMD_MANAGE_PHYSICAL_DEVICE:
        return "disk " + std::to_string(Word(block, p)) + " " + Ids(block, p + 8, Word(block, p + 4));
    case QM_CMD_CONTROL_TASK:
        return "task " + std::to_string(Word(block, p)) + " " + Ids(block, p + 12, Word(block, p + 8));
    case QM_CMD_RESCAN: return "rescan";
    // This block has no command word before its count, so the list starts at 4, not at 8 as for a
    // delete.
    case QM_CMD_OFFLINE: return "offline " + Ids(block, p + 4, Word(block, p));
    case QM_CMD_DELETE: return "delete " + Ids(block, p + 8, Word(block, p + 4));
    case QM_CMD_INITIALIZE: return "initialize " + Ids(block, p + 12, Word(block, p + 4));
    case QM_CMD_CREATE:
        // Three variable parts follow the fixed fields: the name at 56, the spares at 56 + 32 = 88
        // and the disks at 152. The 64 bytes between the last two hold four identifiers of 16
        // bytes.
        std::snprintf(text, sizeof text, "create type=%u sets=%ux%u size=%llu flags=%x cache=%x priority=%u dspare=%u id=%s ",
                      Word(block, p), Word(block, p + 36), Word(block, p + 40),
                      static_cast<unsigned long long>(Word64(block, p + 20)), Word(block, p + 16), Word(block, p + 12),
                      Word(block, p + 52), Word(block, p + 44), Hex64(Word64(block, p + 28)).c_str());
        return text + Ids(block, p + 152, Word(block, p + 4)) + " spares" + Ids(block, p + 88, Word(block, p + 8)) +
               " \"" + std::string(reinterpret_cast<const char*>(block.data() + p + 56), strnlen(reinterpret_cast<const char*>(block.data() + p + 56), 32)) + "\"";
    case QM_CMD_TRANSFORM:
        std::snprintf(text, sizeof text, "transform %s type=%u sets=%ux%u size=%llu priority=%u dspare=%u ",
                      Hex64(Word64(block, p + 4)).c_str(), Word(block, p), Word(block, p + 40), Word(block, p + 44),
                      static_cast<unsigned long long>(Word64(block, p + 32)), Word(block, p + 56), Word(block, p + 48));
        return text + Ids(block, p + 124, Word(block, p + 20));
    case QM_CMD_SPLIT:
        std::snprintf(text, sizeof text, "split %s type=%u sets=%ux%u hide=%u ", Hex64(Word64(block, p + 4)).c_str(),
                      Word(block, p), Word(block, p + 24), Word(block, p + 28), Word(block, p + 32));
        return text + Ids(block, p + 36, Word(block, p + 20));
    case QM_CMD_COPY:
        // Source and target are full 16-byte identifiers, hence 0 and 16; only the 64-bit id of
        // each is shown.
        std::snprintf(text, sizeof text, "copy %s->%s flags=%u priority=%u", Hex64(Word64(block, p)).c_str(),
                      Hex64(Word64(block, p + 16)).c_str(), Word(block, p + 48), Word(block, p + 52));
        return text;
    case QM_CMD_UPDATE_FIRMWARE: return "firmware";
    // A command without a description still appears by its number, so one sent unexpectedly makes
    // a comparison fail.
    default: return "command " + std::to_string(code);
    }
}

// Fixture that puts the tool in front of a scripted core. A test edits `machine`, calls Load, runs
// Mode or Main, then compares the printed text and what Sent returns. Transfers pass through
// Observe first, which prepares message answers, refuses commands and runs `onCommand`; when it
// returns false, the scripted core goes on with the transfer.
class ScriptedMachine : public zd::LibTest {
protected:
    void SetUp() override {
        zd::LibTest::SetUp();
        Cores({1});
        core.intercept = [this](const std::string& node, sg_io_hdr_t& header) { return Observe(node, header); };
    }

    // The cores present, core 1 served.
    void Cores(const std::vector<uint32_t>& numbers) {
        // These are the tool's own globals, so they are rebuilt here to drop what an earlier test
        // left.
        CoreCount = 0;
        std::memset(CoreList, 0, sizeof CoreList);
        for (uint32_t n : numbers) {
            // The cores share one description; Load with a number gives a single core a different
            // image later.
            core.AddCore(n).image = machine.Image();
            QM_Core_Info& info = CoreList[CoreCount++];
            info.CoreNumber = n;
            std::strcpy(info.NodeName, ".");
            std::snprintf(info.CoreName, sizeof info.CoreName, "Core%u", n);
        }
        CoreCommandCount = 1;
        // The tool is aimed at the first number given, so `numbers` must not be empty; {2, 1}
        // would aim it at core 2.
        CoreCommandList[0] = static_cast<int32_t>(numbers.front());
        CurrentCore = 0;
        ClearTokensSeen();
    }

    // Lays the machine out as core `number`'s configuration.
    void Load(uint32_t number = 1) { core.At(number).image = machine.Image(); }

    // Command blocks core `number` received.
    std::vector<std::vector<uint8_t>>& Commands(uint32_t number = 1) { return core.At(number).commands; }
    std::vector<uint32_t> CommandCodes(uint32_t number = 1) {
        std::vector<uint32_t> codes;
        for (const auto& block : Commands(number)) codes.push_back(Word(block, 0));
        return codes;
    }
    // The largest sizes the core answers for a new layout and for a transformation.
    void LargestCreateSize(uint64_t megabytes, uint32_t number = 1) {
        // Only the size field is filled, the rest of the answer is zero. The answer stays in place
        // for later requests until it is set again.
        std::vector<uint8_t> answer(8192, 0);
        std::memcpy(answer.data() + offsetof(QM_WpGetCreateInfo, SizeInMegabytes), &megabytes, 8);
        core.At(number).answers[QM_CMD_GET_CREATE_INFO] = answer;
    }
    void LargestTransformSize(uint64_t megabytes, uint32_t number = 1) {
        std::vector<uint8_t> answer(8192, 0);
        std::memcpy(answer.data() + offsetof(QM_WpGetTransformInfo, SizeInMegabytes), &megabytes, 8);
        core.At(number).answers[QM_CMD_GET_TRANSFORM_INFO] = answer;
    }

    // The core applies the creates (the block's type, layout, disks, id, size, name and
    // hidden flag under the next free handle) and the deletes it is sent.
    void ApplyCreates() {
        // Takes the place of any `onCommand` set earlier. Each change to `machine` is followed by
        // Load, so the tool finds the new state when it next reads the configuration.
        onCommand = [this](const std::vector<uint8_t>& block, uint32_t number) {
            const size_t p = kPayload;
            if (Word(block, 0) == QM_CMD_DELETE) {
                for (uint32_t k = 0; k < Word(block, p + 4); k++) {
                    const uint64_t id = ListId(block, p + 8, k);
                    // An id that no array has removes nothing.
                    std::erase_if(machine.arrays, [id](const Array& a) { return a.id == id; });
                }
                Load(number);
            }
            if (Word(block, 0) != QM_CMD_CREATE) return;
            uint16_t handle = 1;
            // One above the highest handle in use: with 1 and 3 taken the new array gets 4, and
            // the gap at 2 stays. Without arrays it is 1.
            for (const Array& a : machine.arrays) handle = std::max<uint16_t>(handle, a.handle + 1);
            std::vector<uint16_t> members;
            // Goes through the block's list in order, so the members keep the order the tool sent.
            // An id that matches no disk is left out.
            for (uint32_t k = 0; k < Word(block, p + 4); k++)
                for (const Disk& d : machine.disks)
                    if (d.id == ListId(block, p + 152, k)) members.push_back(d.handle);
            // At least one set, because Image() divides the number of members by it.
            Array a = MakeArray(handle, Word64(block, p + 28), Word(block, p), members, std::max(Word(block, p + 36), 1u));
            // The block gives the size in megabytes of 2048 sectors: 100 becomes 204800.
            a.capacity = Word64(block, p + 20) * 2048;
            a.label.assign(reinterpret_cast<const char*>(block.data() + p + 56),
                           strnlen(reinterpret_cast<const char*>(block.data() + p + 56), 32));
            if (Word(block, p + 16) & QM_CREATE_HIDDEN) a.attribute = QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN;
            machine.arrays.push_back(a);
            Load(number);
        };
    }

    // What core `number` was sent, described.
    std::vector<std::string> Sent(uint32_t number = 1) {
        std::vector<std::string> sent;
        // In the order received. A refused command is not among them, since Observe ends it before
        // the core keeps the block.
        for (const auto& block : Commands(number)) sent.push_back(Describe(block));
        return sent;
    }
    // Disk commands (code 29) sent, by their manage command.
    std::vector<uint32_t> DiskCommands(uint32_t number = 1) {
        std::vector<uint32_t> codes;
        for (const auto& block : Commands(number))
            if (Word(block, 0) == QM_CMD_MANAGE_PHYSICAL_DEVICE) codes.push_back(Word(block, kPayload));
        return codes;
    }

    struct Run {
        int result = 0;
        std::string out;
    };

    // Builds an argv with its closing null. The pointers go into the strings of `words`, which
    // must outlive the result and must not be added to or reassigned meanwhile.
    static std::vector<char*> Pointers(std::vector<std::string>& words) {
        std::vector<char*> p;
        for (std::string& w : words) p.push_back(w.data());
        p.push_back(nullptr);
        return p;
    }

    // Runs a mode function on `words` (for Manage, the words from "-M" on).
    Run Mode(int (*mode)(int, char**), std::vector<std::string> words, const std::string& input = "") {
        std::vector<char*> p = Pointers(words);
        Run r;
        // The tool remembers which options it has seen; without this a second run in the same test
        // would start with those of the first.
        ClearTokensSeen();
        Input in(input);
        testing::internal::CaptureStdout();
        r.result = mode(static_cast<int>(words.size()), p.data());
        std::fflush(stdout);
        r.out = testing::internal::GetCapturedStdout();
        return r;
    }

    // Runs the tool's main on the words after the program name; the result is its status.
    Run Main(std::vector<std::string> words, const std::string& input = "") {
        // The program name goes in before the pointers are taken, because inserting moves the
        // strings. It also counts in the argc passed on.
        words.insert(words.begin(), "zdadm");
        std::vector<char*> p = Pointers(words);
        Run r;
        Input in(input);
        testing::internal::CaptureStdout();
        r.result = ZdadmMain(static_cast<int>(words.size()), p.data());
        std::fflush(stdout);
        r.out = testing::internal::GetCapturedStdout();
        return r;
    }

    // Standard input from a text for the life of the object.
    class Input {
    public:
        // Puts a temporary file with the text on descriptor 0, so code that reads `stdin` gets it
        // without knowing. An empty text means end of file at the first read.
        explicit Input(const std::string& text) {
            std::FILE* f = std::tmpfile();
            std::fputs(text.c_str(), f);
            std::fflush(f);
            std::rewind(f);
            saved_ = ::dup(0);
            ::dup2(::fileno(f), 0);
            // Closes only the file's first descriptor; the duplicate on 0 keeps the deleted
            // temporary file readable.
            std::fclose(f);
            // `stdin` may still hold buffered text and an end-of-file mark from earlier input.
            // Both must go, or the tool would read the old text or stop at once.
            __fpurge(stdin);
            std::clearerr(stdin);
        }
        // Throws away what the tool left unread before the former descriptor comes back, so it
        // cannot turn up as input later.
        ~Input() {
            __fpurge(stdin);
            ::dup2(saved_, 0);
            ::close(saved_);
            std::clearerr(stdin);
        }

    private:
        int saved_;
    };

    // User messages of core 1, served from index 0 on: id and eight parameters each.
    struct Message {
        uint16_t id;
        std::vector<uint32_t> params;
    };
    std::vector<Message> messages;
    std::map<uint32_t, std::vector<Message>> coreMessages;  // of other cores, by core number

    // Command codes the core refuses (a check condition; the block is not kept as received).
    std::vector<uint32_t> refuse;
    // Runs after each command block a core receives (the block, the core's number).
    std::function<void(const std::vector<uint8_t>& block, uint32_t core)> onCommand;

    Machine machine = ThreeDisks();

private:
    // Nodes count from 0 and cores from 1: /dev/zdcfg0 is core 1. The name must begin with that
    // prefix, which Observe checks before calling this.
    static uint32_t CoreOfNode(const std::string& node) {
        return static_cast<uint32_t>(std::atoi(node.c_str() + std::strlen("/dev/zdcfg"))) + 1;
    }

    // Serves message reads by their sequence number, and lets a test react to commands.
    bool Observe(const std::string& node, sg_io_hdr_t& header) {
        // Transfers that cannot be a command block go straight to the scripted core. At least 40
        // bytes are needed because the sequence number read below ends at 36 + 4.
        if (header.cmdp[0] != 0x2A || header.dxfer_len < 40 || node.rfind("/dev/zdcfg", 0) != 0) return false;
        const auto* data = static_cast<const uint8_t*>(header.dxferp);
        std::vector<uint8_t> block(data, data + header.dxfer_len);
        const uint32_t number = CoreOfNode(node);
        // A read is announced by a written block that names the command at offset 32. The answer
        // is stored now, before the tool fetches it, and the false at the end lets the core take
        // the announcement as usual.
        if (Word(block, 0) == QM_CMD_WRITE_PART_OF_READ && Word(block, 32) == QM_CMD_GET_USER_MESSAGES) {
            // A core without an entry gets an empty queue, so it answers that there are no
            // messages.
            const std::vector<Message>& queue = number == 1 ? messages : coreMessages[number];
            const uint32_t sequence = Word(block, 36);
            std::vector<uint8_t> answer(8192, 0);
            QM_GetMessageInfo head{};
            // One message per read. With two queued, sequence 0 returns the first and names 1 as
            // next, 1 returns the second and names 2; from then on nothing is returned and the
            // index stays at 2, so a polling tool does not run ahead.
            head.MessagesReturned = sequence < queue.size() ? 1 : 0;
            head.IndexForNextRead = sequence < queue.size() ? sequence + 1 : sequence;
            // Only the part before the message array is copied; the message itself goes to its own
            // offset in the answer.
            std::memcpy(answer.data(), &head, offsetof(QM_GetMessageInfo, Me));
            if (sequence < queue.size()) {
                QM_MessageElement_LE m{};
                m.MessageID = queue[sequence].id;
                m.Index = sequence + 1;
                // Missing parameters stay 0, and those beyond the eighth are dropped.
                for (size_t k = 0; k < queue[sequence].params.size() && k < 8; k++) m.Param[k] = queue[sequence].params[k];
                std::memcpy(answer.data() + QM_MESSAGE_ANSWER_OFFSET, &m, sizeof m);
            }
            core.At(number).answers[QM_CMD_GET_USER_MESSAGES] = answer;
        } else if (Word(block, 0) != QM_CMD_WRITE_PART_OF_READ) {
            // Checked before the hook, so a refused create or delete leaves `machine` as it was
            // even with ApplyCreates on. Returning true ends the transfer here with the error.
            if (std::find(refuse.begin(), refuse.end(), Word(block, 0)) != refuse.end()) {
                zd::ScriptedCore::CheckCondition(header, 0x0B, 0x44);
                return true;
            }
            if (onCommand) onCommand(block, number);
        }
        return false;
    }
};

}  // namespace zdtest

#endif
