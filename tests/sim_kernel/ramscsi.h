// "ramscsi": a low-level SCSI driver over memory, loaded as a module of the simulated machine.
// Disk targets keep their sectors in a sparse map; one kind of target answers as a processor.
// Every command the midlayer hands over is recorded with the context it arrived in, and knobs
// make the driver answer busy, hold commands forever, fail error handlers or complete in
// different contexts.
#ifndef TESTS_SIM_KERNEL_RAMSCSI_H
#define TESTS_SIM_KERNEL_RAMSCSI_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/devices.h"
#include "sim/machine_control.h"

struct scsi_cmnd;

namespace ramscsi {

constexpr int kTargets = 17;
constexpr int kLuns = 8;

struct Target {
    bool present = false;
    int type = 0;  // 0 disk, 3 processor
    uint64_t sectors = 1 << 16;
    uint32_t sector_size = 512;
    bool removable = false;
    bool tagged = false;
    int luns = 1;                // luns 0 .. luns-1 answer
    bool inquiry_fails = false;  // INQUIRY ends with CHECK CONDITION
    bool write_cache = false;    // MODE SENSE page 8 reports WCE
    std::string vendor = "RAMSCSI ";
    std::string model = "RAM DISK        ";
    std::string rev = "0001";
};

enum class Completion {
    kTasklet,  // from a tasklet after queuecommand returned
    kInline,   // inside queuecommand
    kTimer,    // from a timer `delay_jiffies` later
};

// Set before loading the module; read by its init.
struct Config {
    std::array<Target, kTargets> targets;
    unsigned max_id = kTargets, max_lun = 1, max_channel = 0;
    int can_queue = 8;
    short cmd_per_lun = 1;
    unsigned short sg_tablesize = 32;
    unsigned short max_sectors = 256;
    bool clustering = true;
    int tagged_depth = 4;  // slave_configure: tagged devices get this depth, others 1
    bool proc_info = true;
    bool eh_handlers = true;  // false: the template has no error handlers at all
    bool bios_param = false;
    unsigned char max_cmd_len = 16;
};

struct Record {
    unsigned char cdb[16];
    int cmd_len;
    int id, lun;
    uint64_t lba;
    uint32_t count;  // blocks of READ/WRITE
    unsigned use_sg;
    unsigned bufflen;
    std::vector<unsigned> sg_lengths;
    bool all_highmem;  // every data page in high memory
    bool lock_held, irqs_off, sense_zero;
    int in_driver;  // commands in the driver including this one
    int timeout;    // jiffies
    int allowed;
    sim::Nanos time;
    bool busy_answer;  // answered busy
    bool low32;        // command, CDB, sense, buffer, scatterlist, pages, device and host below 4 GB
    scsi_cmnd* cmd;
};

struct EhCall {
    int step;  // 0 abort, 1 device, 2 bus, 3 host reset
    sim::Nanos time;
    bool process_context, lock_held, irqs_off;
    scsi_cmnd* cmd;
};

struct State {
    Config config;
    std::vector<Record> log;
    int busy_left = 0;
    int busy_code = 0x1055;
    int hang_left = 0;            // the next matching commands are held, never completed
    int hang_opcode = -1;         // -1: any command
    std::vector<scsi_cmnd*> held;
    std::map<scsi_cmnd*, int> held_target;
    std::array<int, 4> eh_result = {0x2002, 0x2002, 0x2002, 0x2002};
    int eh_sleep_ms = 1;          // error handlers sleep this long (they may)
    std::vector<EhCall> eh_calls;
    Completion completion = Completion::kTasklet;
    unsigned delay_jiffies = 1;
    int bad_target_opcode = -1;  // this operation code ends with DID_BAD_TARGET
    // This operation code ends with CHECK CONDITION and fixed-format sense of this key and
    // additional sense code (-1: none).
    int sense_opcode = -1;
    int sense_key = 0, sense_asc = 0;
    int in_driver = 0, max_in_driver = 0;
    std::array<int, kTargets> max_in_driver_per_target{};
    std::array<int, kTargets> in_driver_per_target{};
    std::vector<int> prevent;  // PREVENT ALLOW MEDIUM REMOVAL values in order
    // Sectors of each (target, lun), 512 bytes each whatever the sector size.
    std::map<std::pair<int, int>, std::map<uint64_t, std::array<uint8_t, 512>>> data;
    // Rewrites the data of INQUIRY, READ CAPACITY and MODE SENSE before it goes back; may
    // also shorten the transfer (resid).
    std::function<void(const unsigned char* cdb, unsigned char* data, unsigned len, int* resid)> mutate_answer;
    std::string info = "ramscsi test host";
    int proc_info_reads = 0;
    int host_no = -1;
};

State& state();
// Fresh state with `config` for the next load.
void Reset(const Config& config = {});
// Completes the held commands (as a late interrupt would), from a tasklet.
void ReleaseHeld();
// Calls the midlayer's done for each held command without touching the command itself, as a
// driver completing a command the midlayer may already have freed would.
void ReleaseHeldBlind();
// Data of a sector as the device holds it (zeros when never written).
std::array<uint8_t, 512> Sector(int id, int lun, uint64_t lba);
int Count(int opcode);  // recorded commands with this operation code (busy answers excluded)

}  // namespace ramscsi

#endif
