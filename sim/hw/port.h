// One SATA port of a controller: the drive's task file, the SATA link, and the queued-DMA
// engine that feeds ring descriptors to the drive.
#ifndef SIM_HW_PORT_H
#define SIM_HW_PORT_H

#include <sim/hw/controller.h>

#include <memory>
#include <vector>

namespace sim::hw {

class Port {
public:
    explicit Port(Controller& owner);
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    uint32_t Read(uint32_t reg, int width);
    void Write(uint32_t reg, uint32_t value, int width);

    void Attach(std::unique_ptr<Drive> drive, Nanos spinup);
    std::unique_ptr<Drive> Detach();
    Drive* drive() const { return drive_.get(); }

    // Interrupt causes that reach the pin.
    uint32_t pending() const { return qsr_ & qmr_; }
    uint32_t causes() const { return qsr_ & kQsrCauses; }
    bool engine_busy() const { return inflight_; }
    // Power gone or controller off the bus: nothing scheduled runs any more.
    void Halt();
    void set_reset_hangs(bool on) { reset_hangs_ = on; }

    CommandLog& log() { return log_; }

private:
    // A task-file register that remembers the byte written before the last one.
    struct Pair {
        uint8_t cur = 0, prev = 0;
        void Push(uint8_t v) { prev = cur; cur = v; }
        void Load16(uint16_t v) { prev = uint8_t(v >> 8); cur = uint8_t(v); }
        uint16_t Both() const { return uint16_t(prev << 8 | cur); }
    };
    enum class Phase : uint8_t { kIdle, kCommand, kDataIn, kDataOut, kBetweenBlocks, kHung, kReset };

    // A descriptor as the engine decoded it.
    struct Descriptor {
        uint8_t control = 0;
        bool ncq = false;
        uint64_t prd_table = 0;
        uint64_t inline_addr = 0;  // VR6600 queued form: first PRD entry inside the descriptor
        uint32_t inline_bytes = 0;
        bool inline_last = false;
        AtaTaskFile tf;
    };

    // Task file.
    uint32_t ReadTaskFile(uint32_t reg, int width);
    void WriteTaskFile(uint32_t reg, uint32_t value, int width);
    uint8_t Status() const;
    void StartTaskFileCommand(const AtaTaskFile& tf);
    void TaskFileEvent();
    void NextDataIn();
    uint16_t ReadDataWord();
    void WriteDataWord(uint16_t w);
    void Finish(const AtaResult& r, bool ok);
    void LoadResult(const AtaResult& r);
    void DeviceControl(uint8_t v);
    void DropTaskFileCommand();

    // Link.
    void SControl(uint32_t v);
    void LinkDown(bool surprise);
    void LinkUpEvent();
    void ReadyEvent();
    void ScheduleReady(Nanos at);

    // Engine.
    uint32_t ring_slots() const { return (qdr_ & (kRingSlots - 1)) + 1; }
    void EngineControl(uint32_t v);
    void Kick();
    void FetchEvent();
    void DmaEvent();
    bool DecodeDescriptor(const uint8_t* raw, uint32_t slot, Descriptor* d) const;
    bool MovePrd(const Descriptor& d, uint8_t* buf, size_t bytes, bool to_host);
    void CompleteRing(bool ok, const AtaResult& r);
    void DropInflight();
    void StrandInflight();
    void EngineReset();

    static void OnTaskFile(void* p) { static_cast<Port*>(p)->TaskFileEvent(); }
    static void OnLinkUp(void* p) { static_cast<Port*>(p)->LinkUpEvent(); }
    static void OnReady(void* p) { static_cast<Port*>(p)->ReadyEvent(); }
    static void OnFetch(void* p) { static_cast<Port*>(p)->FetchEvent(); }
    static void OnDma(void* p) { static_cast<Port*>(p)->DmaEvent(); }
    static void OnResetDone(void* p);
    static void Cancel(EventId& id);
    void Irq();

    Controller& owner_;
    const bool vr_;
    std::unique_ptr<Drive> drive_;
    CommandLog log_;

    // Task file.
    Pair features_, count_, lba_low_, lba_mid_, lba_high_;
    uint8_t device_ = 0, status_ = ata::kNoDevice, error_ = 0, devctl_ = 0;
    Phase phase_ = Phase::kIdle;
    AtaCommand cmd_;
    uint64_t cmd_seq_ = 0;
    uint32_t blocks_done_ = 0;
    size_t data_pos_ = 0;  // byte position inside the current block
    std::vector<uint8_t> block_;
    EventId tf_ev_ = 0;

    // Link.
    bool link_up_ = false;
    uint32_t sstatus_ = 0, serror_ = 0, scontrol_ = 0, simr_ = 0, ncq_depth_ = 0;
    EventId link_ev_ = 0, ready_ev_ = 0;
    bool link_event_is_plug_ = false;

    // Engine.
    uint32_t qal_ = 0, qau_ = 0, qpi_ = 0, qci_ = 0, qcr_ = 0, qdr_ = kRingSlots - 1;
    uint32_t qsr_ = 0, qmr_ = 0, sactive_ = 0;
    bool inflight_ = false, halted_ = false, pause_pending_ = false, reset_hangs_ = false;
    Descriptor desc_;
    AtaCommand dma_;
    uint64_t dma_seq_ = 0;
    uint32_t inflight_slot_ = 0;
    EventId fetch_ev_ = 0, dma_ev_ = 0, reset_ev_ = 0;
    std::vector<uint8_t> dma_buf_;
};

}  // namespace sim::hw

#endif
