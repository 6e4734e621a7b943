// A controller port: task-file protocol, SATA link, and the queued-DMA engine.
#include "port.h"

#include <algorithm>
#include <cstring>

namespace sim::hw {
namespace {

// Serves register accesses from the host and turns them into drive commands by two routes that
// share one drive and one status byte: the task file, where the host moves each data word, and the
// ring, where the engine fetches descriptors and copies through PRD tables. Commands advance by
// scheduled events, whose handlers clear their own id and then choose the next step. Kick is the
// one place that schedules a fetch, so whatever may let the ring go on has to call it. A drive
// reset or lost link ends both routes' commands in the log, but a ring command keeps its slot
// until the engine drops it.
uint32_t WidthMask(int width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// The top byte is widened to unsigned before its shift, because 0x80 or more shifted by 24 would
// not fit a signed int.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

constexpr uint8_t kReadyNoData = ata::kDrdy | ata::kDsc;
constexpr uint8_t kDataRequest = ata::kDrdy | ata::kDsc | ata::kDrq;

bool IsFpdma(uint8_t c) { return c == ata::kReadFpdmaQueued || c == ata::kWriteFpdmaQueued; }

// Commands the engine carries, with the direction they move data in.
bool IsRingRead(uint8_t c) {
    return c == ata::kReadDma || c == ata::kReadDmaExt || c == ata::kReadDmaQueuedExt ||
           c == ata::kReadFpdmaQueued;
}
bool IsRingWrite(uint8_t c) {
    return c == ata::kWriteDma || c == ata::kWriteDmaExt || c == ata::kWriteDmaQueuedExt ||
           c == ata::kWriteFpdmaQueued;
}

// The result leaves busy and DRQ clear, so a port that has loaded it can take another command
// straight away.
AtaResult ErrorResult(uint8_t error) {
    AtaResult r;
    r.status = kReadyNoData | ata::kErr;
    r.error = error;
    return r;
}

}  // namespace

// The chip is fixed for the port's life; it selects the descriptor form, the skipping of cleared
// slots and where the ring index rests after an error.
Port::Port(Controller& owner) : owner_(owner), vr_(owner.chip() == Chip::kVr6600) {}

// Scheduled events hold a raw pointer to this port, so none may outlive it.
Port::~Port() { Halt(); }

// The id is zeroed as well, since Kick and SControl read a nonzero id as an event still to come.
void Port::Cancel(EventId& id) {
    if (id) {
        CancelEvent(id);
        id = 0;
    }
}

// Only the events go: phase, status and inflight_ stay as they are, and open log records are not
// ended.
void Port::Halt() {
    Cancel(tf_ev_);
    Cancel(link_ev_);
    Cancel(ready_ev_);
    Cancel(fetch_ev_);
    Cancel(dma_ev_);
    Cancel(reset_ev_);
}

void Port::Irq() { owner_.UpdateIrq(); }

// ---- register access -------------------------------------------------------------------

uint32_t Port::Read(uint32_t reg, int width) {
    const uint32_t aligned = reg & ~3u;
    // Task-file registers are picked by their aligned offset alone; the low two address bits
    // matter only to the registers below.
    if (aligned <= port::kAltStatus) return ReadTaskFile(aligned, width);
    uint32_t v;
    switch (aligned) {
    case port::kSStatus: v = sstatus_; break;
    case port::kSError: v = serror_; break;
    case port::kSControl: v = scontrol_; break;
    case port::kSActive: v = sactive_; break;
    case port::kSimr: v = simr_; break;
    case port::kNcqDepth: v = ncq_depth_; break;
    case port::kQal: v = qal_; break;
    case port::kQau: v = qau_; break;
    case port::kQpi: v = qpi_; break;
    case port::kQci: v = qci_; break;
    case port::kQcr: v = qcr_; break;
    case port::kQdr: v = qdr_; break;
    case port::kQsr: v = qsr_; break;
    case port::kQmr: v = qmr_; break;
    default: v = 0; break;
    }
    // A one-byte read at offset 2 of a register holding 0x00120000 shifts by 16 and returns 0x12.
    return (v >> (8 * (reg & 3))) & WidthMask(width);
}

void Port::Write(uint32_t reg, uint32_t value, int width) {
    const uint32_t aligned = reg & ~3u;
    if (aligned <= port::kDevCtl) {
        WriteTaskFile(aligned, value, width);
        return;
    }
    const uint32_t shift = 8 * (reg & 3);
    const uint32_t mask = WidthMask(width) << shift;
    // A one-byte write of 0x5A at offset 1 gives a shift of 8, a mask of 0xFF00 and bits of
    // 0x5A00.
    const uint32_t bits = (value << shift) & mask;
    // A narrow write leaves the other bytes of an ordinary register as they were; for the
    // write-1-to-clear registers the untouched bytes simply clear nothing.
    const uint32_t merged = (Read(aligned, 4) & ~mask) | bits;
    switch (aligned) {
    case port::kSError: serror_ &= ~bits; break;
    case port::kSControl: SControl(merged); break;
    case port::kSimr: simr_ = merged; break;
    case port::kNcqDepth: ncq_depth_ = merged; break;
    // Writing either half of the address rewinds the ring, so both halves must be set before the
    // producer index, which a later base write would zero again.
    case port::kQal:
    case port::kQau:
        (aligned == port::kQal ? qal_ : qau_) = merged;
        // A new ring starts from slot 0.
        DropInflight();
        qci_ = qpi_ = 0;
        halted_ = false;
        break;
    case port::kQpi:
        // An index outside the ring could never be met by qci_, and the ring would never look
        // empty. With 8 slots, a write of 9 becomes slot 1.
        qpi_ = merged % ring_slots();
        Kick();
        break;
    case port::kQci:
        // The index holds still while a command is carried, because CompleteRing steps it on from
        // the slot that was fetched.
        if (!inflight_) qci_ = merged % ring_slots();
        break;
    case port::kQcr: EngineControl(merged); break;
    case port::kQdr:
        // The register holds the slot count less one. Shrinking the ring may leave both indexes
        // past its end, so they are reduced again.
        qdr_ = merged & (kRingSlots - 1);
        qpi_ %= ring_slots();
        qci_ %= ring_slots();
        break;
    // The pin follows the causes under the mask, so a change to either register has to be passed
    // on through Irq.
    case port::kQsr:
        qsr_ &= ~bits;
        Irq();
        break;
    case port::kQmr:
        qmr_ = merged;
        Irq();
        break;
    default: break;  // read-only or unused
    }
}

// ---- task file -----------------------------------------------------------------------

uint8_t Port::Status() const {
    // A stuck drive hides status_ without changing it, and every busy check that goes through
    // here, those of the ring included, then holds back.
    if (drive_ && drive_->stuck_busy()) return ata::kBsy;
    return status_;
}

uint32_t Port::ReadTaskFile(uint32_t reg, int width) {
    const bool hob = devctl_ & kDevCtlHob;
    // After byte writes of 0x12 and then 0x34, a byte read returns 0x34, or 0x12 with HOB set, and
    // a wider read returns 0x1234.
    auto pair = [&](const Pair& p) -> uint32_t { return width == 1 ? (hob ? p.prev : p.cur) : p.Both(); };
    switch (reg) {
    case port::kData:
        if (width >= 4) {
            // The first word is read in a statement of its own, because the operands of | have no
            // fixed order and each call moves the data position.
            uint32_t lo = ReadDataWord();
            return lo | uint32_t(ReadDataWord()) << 16;
        }
        return ReadDataWord() & WidthMask(width);
    case port::kError: return error_;
    case port::kCount: return pair(count_);
    case port::kLbaLow: return pair(lba_low_);
    case port::kLbaMid: return pair(lba_mid_);
    case port::kLbaHigh: return pair(lba_high_);
    case port::kDevice: return device_;
    // Both registers return the same value, and reading either one leaves the interrupt causes
    // alone.
    case port::kStatus:
    case port::kAltStatus: return Status();
    default: return 0;
    }
}

void Port::WriteTaskFile(uint32_t reg, uint32_t value, int width) {
    // Device control and data come before the busy test: a soft reset has to reach a busy drive,
    // and data is written while DRQ is set.
    if (reg == port::kDevCtl) {
        DeviceControl(uint8_t(value));
        return;
    }
    if (reg == port::kData) {
        WriteDataWord(uint16_t(value));
        if (width >= 4) WriteDataWord(uint16_t(value >> 16));
        return;
    }
    // The drive ignores its command block while it is busy or moving data.
    if (!drive_ || (Status() & (ata::kBsy | ata::kDrq))) return;
    // Any write the drive accepts here turns HOB off, so later byte reads show the current bytes
    // again.
    devctl_ &= uint8_t(~kDevCtlHob);
    // Two byte writes build a 16-bit value with the high byte first; a wider write replaces both
    // bytes at once.
    auto load = [&](Pair& p) {
        if (width == 1) p.Push(uint8_t(value));
        else p.Load16(uint16_t(value));
    };
    switch (reg) {
    case port::kFeatures: load(features_); break;
    case port::kCount: load(count_); break;
    case port::kLbaLow: load(lba_low_); break;
    case port::kLbaMid: load(lba_mid_); break;
    case port::kLbaHigh: load(lba_high_); break;
    case port::kDevice: device_ = uint8_t(value); break;
    case port::kCommand: {
        AtaTaskFile tf;
        tf.command = uint8_t(value);
        tf.features = features_.Both();
        tf.count = count_.Both();
        // The current bytes form bits 0 to 23 and the previous bytes bits 24 to 47, so a previous
        // byte of 1 in LBA low alone means sector 0x1000000.
        tf.lba = uint64_t(lba_low_.cur) | uint64_t(lba_mid_.cur) << 8 | uint64_t(lba_high_.cur) << 16 |
                 uint64_t(lba_low_.prev) << 24 | uint64_t(lba_mid_.prev) << 32 |
                 uint64_t(lba_high_.prev) << 40;
        tf.device = device_;
        StartTaskFileCommand(tf);
        break;
    }
    default: break;
    }
}

void Port::StartTaskFileCommand(const AtaTaskFile& tf) {
    // The command is dropped without a status change if the link is down or the ring holds a
    // command, even one whose drive has gone quiet.
    if (!link_up_ || inflight_) return;
    cmd_ = drive_->Begin(tf, Now());
    // The task file has no bus-master DMA behind it: DMA commands go through the ring.
    if (!cmd_.hang && !cmd_.rejected &&
        (cmd_.protocol == AtaProtocol::kDmaIn || cmd_.protocol == AtaProtocol::kDmaOut)) {
        // The drive's answer is replaced by an abort, which TaskFileEvent then reports just like a
        // command the drive refused itself.
        cmd_ = AtaCommand{};
        cmd_.rejected = true;
        cmd_.duration = drive_->config().timing.non_data;
        cmd_.result = ErrorResult(ata::kAbrt);
    }
    CommandRecord rec;
    rec.issued = Now();
    rec.path = CommandRecord::Path::kTaskFile;
    rec.command = tf.command;
    rec.features = tf.features;
    // Media commands are logged with the range the drive decoded, others with the raw register
    // values.
    rec.lba = cmd_.media ? cmd_.lba : tf.lba;
    rec.count = cmd_.media ? cmd_.sectors : tf.count;
    cmd_seq_ = log_.Add(rec);
    status_ = ata::kBsy;
    blocks_done_ = 0;
    data_pos_ = 0;
    // With no event scheduled, the port stays busy until a soft reset or a link drop clears the
    // command.
    if (cmd_.hang) {
        phase_ = Phase::kHung;
        return;
    }
    phase_ = Phase::kCommand;
    tf_ev_ = ScheduleAfter(cmd_.duration, OnTaskFile, this);
}

// Runs when the drive's delay is over. After the command delay it finishes, offers the first block
// or asks for one; between blocks it goes on to the next block or to the end.
void Port::TaskFileEvent() {
    tf_ev_ = 0;
    if (!drive_) return;
    if (phase_ == Phase::kCommand) {
        if (cmd_.rejected || cmd_.protocol == AtaProtocol::kNonData) {
            Finish(cmd_.result, !cmd_.rejected);
        } else if (cmd_.protocol == AtaProtocol::kPioIn) {
            NextDataIn();
        } else {
            // Only PIO output gets this far, since StartTaskFileCommand turns DMA protocols into
            // rejections.
            block_.assign(kSectorBytes, 0);
            data_pos_ = 0;
            phase_ = Phase::kDataOut;
            status_ = kDataRequest;
        }
    } else if (phase_ == Phase::kBetweenBlocks) {
        if (cmd_.protocol == AtaProtocol::kPioIn) {
            NextDataIn();
        } else if (blocks_done_ < cmd_.sectors) {
            data_pos_ = 0;
            phase_ = Phase::kDataOut;
            status_ = kDataRequest;
        } else {
            // The last sector went to the media before this delay began, so only the closing
            // status is left to load.
            Finish(AtaResult{}, true);
        }
    }
}

// Media is read one sector at a time, so an error shows up only after the host has taken the good
// sectors before it.
void Port::NextDataIn() {
    block_.resize(kSectorBytes);
    if (cmd_.media) {
        AtaResult r;
        if (drive_->ReadMedia(cmd_.lba + blocks_done_, 1, block_.data(), &r) == 0) {
            Finish(r, false);
            return;
        }
    } else {
        // The command's own data must hold a full sector for each one it announces, as nothing
        // here checks its length.
        std::memcpy(block_.data(), cmd_.data.data() + size_t(blocks_done_) * kSectorBytes, kSectorBytes);
    }
    data_pos_ = 0;
    phase_ = Phase::kDataIn;
    status_ = kDataRequest;
}

uint16_t Port::ReadDataWord() {
    if (phase_ != Phase::kDataIn) return 0;
    const uint16_t w = Get16(&block_[data_pos_]);
    data_pos_ += 2;
    // Taking the last word of a block moves the command on: the final block finishes it at once,
    // an earlier one makes the port busy for one sector time.
    if (data_pos_ == kSectorBytes) {
        ++blocks_done_;
        if (blocks_done_ >= cmd_.sectors) {
            Finish(cmd_.media ? AtaResult{} : cmd_.result, true);
        } else {
            phase_ = Phase::kBetweenBlocks;
            status_ = ata::kBsy;
            tf_ev_ = ScheduleAfter(drive_->config().timing.pio_sector, OnTaskFile, this);
        }
    }
    return w;
}

void Port::WriteDataWord(uint16_t w) {
    if (phase_ != Phase::kDataOut) return;
    block_[data_pos_] = uint8_t(w);
    block_[data_pos_ + 1] = uint8_t(w >> 8);
    data_pos_ += 2;
    if (data_pos_ < kSectorBytes) return;
    AtaResult r;
    // The sector goes out once its last word is in. A failure ends the command here, after the
    // earlier sectors have already been passed to the drive.
    if (drive_->WriteMedia(cmd_.lba + blocks_done_, 1, block_.data(), &r) == 0) {
        Finish(r, false);
        return;
    }
    ++blocks_done_;
    phase_ = Phase::kBetweenBlocks;
    status_ = ata::kBsy;
    tf_ev_ = ScheduleAfter(drive_->config().timing.pio_sector, OnTaskFile, this);
}

// Ring results and the reset signature come through here too, so they overwrite whatever the host
// had left in the task file.
void Port::LoadResult(const AtaResult& r) {
    status_ = r.status;
    error_ = r.error;
    count_.Load16(r.count);
    // This undoes the packing in WriteTaskFile: 0x060504030201 gives current bytes 01, 02, 03 and
    // previous bytes 04, 05, 06 for low, mid and high.
    lba_low_ = {uint8_t(r.lba), uint8_t(r.lba >> 24)};
    lba_mid_ = {uint8_t(r.lba >> 8), uint8_t(r.lba >> 32)};
    lba_high_ = {uint8_t(r.lba >> 16), uint8_t(r.lba >> 40)};
    device_ = r.device;
}

// Status is loaded before Kick, which would otherwise still see the drive busy and leave a waiting
// ring command unfetched. No interrupt cause is set, so the host learns of the end by polling.
void Port::Finish(const AtaResult& r, bool ok) {
    LoadResult(r);
    phase_ = Phase::kIdle;
    log_.End(cmd_seq_, ok ? CommandRecord::Outcome::kOk : CommandRecord::Outcome::kError, Now(),
             r.status, r.error);
    cmd_seq_ = 0;
    cmd_.data.clear();
    Kick();
}

// The record is closed with the status held at that moment; callers set the new status afterwards.
void Port::DropTaskFileCommand() {
    Cancel(tf_ev_);
    if (cmd_seq_) log_.End(cmd_seq_, CommandRecord::Outcome::kAborted, Now(), status_, error_);
    cmd_seq_ = 0;
    cmd_.data.clear();
    phase_ = Phase::kIdle;
}

void Port::DeviceControl(uint8_t v) {
    // Only a change of SRST acts, so writing the same value twice neither restarts the reset nor
    // schedules readiness again.
    const bool was_reset = devctl_ & kDevCtlSrst;
    devctl_ = v;
    if (!drive_) return;
    if ((v & kDevCtlSrst) && !was_reset) {
        // The drive drops whatever it was doing, a ring command included.
        DropTaskFileCommand();
        StrandInflight();
        Cancel(ready_ev_);
        phase_ = Phase::kReset;
        status_ = ata::kBsy;
    } else if (!(v & kDevCtlSrst) && was_reset && link_up_) {
        // The later of the two times wins: a drive still spinning up stays busy past the reset
        // time.
        ScheduleReady(std::max(Now() + drive_->config().timing.reset, drive_->ready_at()));
    }
}

// ---- link ------------------------------------------------------------------------------

void Port::SControl(uint32_t v) {
    const uint32_t det = v & kSControlDetMask;
    const uint32_t was = scontrol_ & kSControlDetMask;
    scontrol_ = v;
    if (det == kSControlDetReset || det == kSControlDetOffline) {
        // A link still coming up is stopped too, or it would rise while the host holds it down.
        Cancel(link_ev_);
        if (drive_) LinkDown(false);
    } else if (det == 0 && was != 0 && drive_ && !link_up_ && !link_ev_) {
        // A link raised by the host makes LinkUpEvent add the drive's reset time and sets no
        // interrupt cause, unlike one raised by Attach.
        link_event_is_plug_ = false;
        link_ev_ = ScheduleAfter(owner_.timing().link_up, OnLinkUp, this);
    }
}

// A surprise is the drive being pulled: it shows no device and raises an interrupt. Otherwise the
// host took the link down, and a drive that is present shows busy.
void Port::LinkDown(bool surprise) {
    const bool was_up = link_up_;
    link_up_ = false;
    sstatus_ = 0;
    Cancel(ready_ev_);
    Cancel(link_ev_);
    Cancel(fetch_ev_);
    DropTaskFileCommand();
    StrandInflight();
    status_ = (drive_ && !surprise) ? ata::kBsy : ata::kNoDevice;
    // Taking down a link that is already down records no second change.
    if (was_up) serror_ |= kSErrorPhyRdyChange;
    if (surprise) {
        serror_ |= kSErrorExchanged;
        qsr_ |= kQsrPhyChange;
        Irq();
    }
}

void Port::LinkUpEvent() {
    link_ev_ = 0;
    if (!drive_) return;
    link_up_ = true;
    sstatus_ = kSStatusUp | (drive_->config().gen2 ? 2u : 1u) << kSStatusSpdShift;
    serror_ |= kSErrorPhyRdyChange | kSErrorCommWake;
    // The link is up, but the drive stays busy until ReadyEvent loads its signature.
    status_ = ata::kBsy;
    phase_ = Phase::kIdle;
    if (link_event_is_plug_) {
        // A drive that powered up on its own: its reset is part of its spin-up.
        serror_ |= kSErrorExchanged;
        qsr_ |= kQsrPhyChange;
        ScheduleReady(std::max(Now(), drive_->ready_at()));
        Irq();
    } else {
        ScheduleReady(std::max(Now() + drive_->config().timing.reset, drive_->ready_at()));
    }
}

void Port::ScheduleReady(Nanos at) {
    // At most one ready event is pending, and the newest deadline replaces the older one.
    Cancel(ready_ev_);
    ready_ev_ = ScheduleAt(at, OnReady, this);
}

void Port::ReadyEvent() {
    ready_ev_ = 0;
    // If SRST is still held the event does nothing, and releasing the bit schedules a new one.
    if (!drive_ || !link_up_ || (devctl_ & kDevCtlSrst)) return;
    phase_ = Phase::kIdle;
    LoadResult(Drive::Signature());
    Kick();
}

// The port should be empty: assigning over a present drive destroys it without ending its commands
// or dropping the link.
void Port::Attach(std::unique_ptr<Drive> drive, Nanos spinup) {
    drive_ = std::move(drive);
    drive_->PowerOn(Now(), spinup);
    status_ = ata::kBsy;
    phase_ = Phase::kIdle;
    // While the host holds the link down, the drive only spins up, and the link waits for SControl
    // to return the field to zero.
    if ((scontrol_ & kSControlDetMask) == 0) {
        link_event_is_plug_ = true;
        Cancel(link_ev_);
        link_ev_ = ScheduleAfter(owner_.timing().link_up, OnLinkUp, this);
    }
}

// Commands are ended and the link is dropped while the port still owns the drive. An empty port
// returns null and changes nothing.
std::unique_ptr<Drive> Port::Detach() {
    if (!drive_) return nullptr;
    LinkDown(true);
    std::unique_ptr<Drive> d = std::move(drive_);
    d->PowerLoss();
    status_ = ata::kNoDevice;
    return d;
}

// ---- queued-DMA engine -------------------------------------------------------------------

void Port::EngineControl(uint32_t v) {
    qcr_ = v;
    // Any write here lifts an error halt. Since the VR6600 keeps its index on the failed slot,
    // setting run again retries that descriptor.
    halted_ = false;
    if (v & kQcrResetBit) {
        EngineReset();
        return;
    }
    if (v & kQcrAbortBit) {
        DropInflight();
        pause_pending_ = false;
        qsr_ |= kQsrAborted;
        Irq();
        return;
    }
    if (v & kQcrPauseBit) {
        // The command being carried finishes first; an idle engine pauses at once.
        if (inflight_) {
            pause_pending_ = true;
        } else {
            qsr_ |= kQsrPaused;
            Irq();
        }
        return;
    }
    pause_pending_ = false;
    if (v & kQcrRunBit) Kick();
}

// Ring address, size and interrupt mask survive. Completion is reported later by OnResetDone, or
// never while reset_hangs_ is set, and a second reset starts the delay anew.
void Port::EngineReset() {
    DropInflight();
    pause_pending_ = false;
    qci_ = qpi_ = 0;
    Cancel(reset_ev_);
    if (!reset_hangs_) reset_ev_ = ScheduleAfter(owner_.timing().engine_reset, OnResetDone, this);
}

void Port::OnResetDone(void* p) {
    auto* self = static_cast<Port*>(p);
    self->reset_ev_ = 0;
    self->qsr_ |= kQsrResetDone;
    self->Irq();
}

// This frees the engine's side only: qci_ stays on the slot, and a drive made busy by the command
// stays busy until it is reset.
void Port::DropInflight() {
    Cancel(fetch_ev_);
    Cancel(dma_ev_);
    if (!inflight_) return;
    if (dma_seq_) log_.End(dma_seq_, CommandRecord::Outcome::kAborted, Now(), 0, 0);
    dma_seq_ = 0;
    sactive_ &= ~(1u << inflight_slot_);
    inflight_ = false;
}

// Because inflight_ stays set, Kick keeps refusing. Clearing dma_seq_ stops DropInflight from
// closing the same record again later.
void Port::StrandInflight() {
    // The engine keeps waiting for an answer that will not come.
    Cancel(dma_ev_);
    if (inflight_ && dma_seq_) log_.End(dma_seq_, CommandRecord::Outcome::kAborted, Now(), 0, 0);
    dma_seq_ = 0;
}

void Port::Kick() {
    if (fetch_ev_ || inflight_ || halted_ || !drive_ || !link_up_) return;
    // Equal indexes mean an empty ring, so a ring of 8 slots can hold at most 7 waiting
    // descriptors. The low four control bits must be exactly the run value.
    if ((qcr_ & 0xF) != kQcrRun || qci_ == qpi_) return;
    if (Status() & (ata::kBsy | ata::kDrq)) return;  // the drive takes one command at a time
    fetch_ev_ = ScheduleAfter(owner_.timing().fetch, OnFetch, this);
}

bool Port::DecodeDescriptor(const uint8_t* raw, uint32_t slot, Descriptor* d) const {
    if (raw[desc::kType] != 0 || !(raw[desc::kControl] & desc::kCtlValid)) return false;
    d->control = raw[desc::kControl];
    d->ncq = vr_ && (d->control & desc::kCtlNcq);
    const uint32_t prd_low = Get32(raw + desc::kPrdLow);
    const uint64_t prd_high = Get16(raw + desc::kPrdHigh);
    if (d->ncq) {
        // The first PRD entry travels in the descriptor; bit 0 of the table address (or the
        // entry's last bit) says that it is the only one.
        const uint16_t tag0 = Get16(raw + desc::kTag0);
        const uint16_t bytes = Get16(raw + desc::kPrdCount);
        d->inline_addr = Get32(raw + desc::kHostBufLow) | uint64_t(tag0 & prd::kHighMask) << 32;
        // A 16-bit count cannot express 65536, so zero stands for it.
        d->inline_bytes = bytes ? bytes : 65536;
        d->inline_last = (tag0 & prd::kLast) || (prd_low & 1);
        // Bit 0 is a flag in this form and must not reach the table address.
        d->prd_table = prd_high << 32 | (prd_low & ~1u);
    } else {
        d->prd_table = prd_high << 32 | prd_low;
    }
    AtaTaskFile& tf = d->tf;
    tf.command = raw[desc::kAtaCommand];
    tf.device = raw[desc::kDeviceHead];
    tf.features = Get16(raw + desc::kFeatures);
    tf.lba = 0;
    for (int i = 0; i < 6; ++i) tf.lba |= uint64_t(raw[desc::kLba + uint32_t(i)]) << (8 * i);
    tf.count = Get16(raw + desc::kSectorCount);
    if (IsFpdma(tf.command)) {
        // Queued commands carry their length in features and their tag in the count.
        tf.features = tf.count;
        // The length has to be copied out before the tag replaces it. The tag is the slot number
        // from bit 3 up, so slot 5 gives 0x28.
        tf.count = uint16_t(slot << 3);
    }
    return true;
}

void Port::FetchEvent() {
    fetch_ev_ = 0;
    // The host may have stopped the engine, moved an index or started a task-file command during
    // the fetch delay, so Kick's conditions are tested again.
    if (inflight_ || halted_ || !drive_ || !link_up_) return;
    if ((qcr_ & 0xF) != kQcrRun || qci_ == qpi_) return;
    if (Status() & (ata::kBsy | ata::kDrq)) return;

    inflight_ = true;
    inflight_slot_ = qci_;
    CommandRecord rec;
    rec.issued = Now();
    rec.path = CommandRecord::Path::kRing;
    rec.slot = int(inflight_slot_);

    uint8_t raw[kDescriptorBytes];
    const uint64_t ring = uint64_t(qau_) << 32 | qal_;
    // Clearing the old descriptor keeps its ncq flag from making CompleteRing record a queued
    // error for a fetch that failed.
    desc_ = Descriptor{};
    const bool fetched = PhysRead(ring + uint64_t(inflight_slot_) * kDescriptorBytes, raw, sizeof raw);
    if (fetched && vr_ && raw[desc::kType] != 0) {
        // The VR6600 steps over slots its driver has cleared.
        inflight_ = false;
        qci_ = (qci_ + 1) % ring_slots();
        // A skipped slot sets no cause and gets no log record, but each one costs another fetch
        // delay.
        Kick();
        return;
    }
    if (!fetched || !DecodeDescriptor(raw, inflight_slot_, &desc_)) {
        // A descriptor that cannot be read or decoded is still logged, with its slot, so that
        // CompleteRing has a record to close.
        dma_seq_ = log_.Add(rec);
        CompleteRing(false, ErrorResult(ata::kAbrt));
        return;
    }
    const AtaTaskFile& tf = desc_.tf;
    const bool to_host = desc_.control & desc::kCtlToHost;
    rec.command = tf.command;
    rec.features = tf.features;
    if ((to_host && IsRingRead(tf.command)) || (!to_host && IsRingWrite(tf.command))) {
        dma_ = drive_->Begin(tf, Now());
    } else {
        // Not a DMA command, or the descriptor moves data the other way: the engine refuses it.
        dma_ = AtaCommand{};
        dma_.rejected = true;
        dma_.duration = drive_->config().timing.non_data;
        dma_.result = ErrorResult(ata::kAbrt);
    }
    rec.lba = dma_.media ? dma_.lba : tf.lba;
    rec.count = dma_.media ? dma_.sectors : tf.count;
    dma_seq_ = log_.Add(rec);
    if (desc_.ncq) sactive_ |= 1u << inflight_slot_;
    status_ = ata::kBsy;
    // The slot stays taken with no event due, so the host has to abort or reset the engine.
    if (dma_.hang) return;
    dma_ev_ = ScheduleAfter(dma_.duration, OnDma, this);
}

// Walks the PRD entries until the transfer is covered. Returns false on a failed memory access or
// a table that ends too soon; what was moved before that stays moved.
bool Port::MovePrd(const Descriptor& d, uint8_t* buf, size_t bytes, bool to_host) {
    size_t done = 0;
    auto move = [&](uint64_t addr, uint32_t len) {
        // An entry longer than the remainder is cut short: with 512 bytes left, a 4096-byte entry
        // moves 512.
        const size_t n = std::min<size_t>(len, bytes - done);
        const bool ok = to_host ? PhysWrite(addr, buf + done, n) : PhysRead(addr, buf + done, n);
        done += n;
        return ok;
    };
    if (d.ncq) {
        if (!move(d.inline_addr, d.inline_bytes)) return false;
        if (d.inline_last || done == bytes) return done == bytes;
    }
    for (int i = 0; done < bytes; ++i) {
        // The cap ends the walk over a table that never marks its last entry.
        if (i >= prd::kMaxEntries) return false;
        uint8_t e[prd::kEntryBytes];
        if (!PhysRead(d.prd_table + uint64_t(i) * prd::kEntryBytes, e, sizeof e)) return false;
        const uint16_t high = Get16(e + prd::kAddrHigh);
        const uint16_t count = Get16(e + prd::kByteCount);
        const uint64_t addr = Get32(e + prd::kAddrLow) | uint64_t(high & prd::kHighMask) << 32;
        if (!move(addr, count ? count : 65536)) return false;
        if (high & prd::kLast) break;
    }
    // For two sectors, a single last entry of 512 bytes ends with 512 of 1024 done, which counts
    // as a failure.
    return done == bytes;
}

void Port::DmaEvent() {
    dma_ev_ = 0;
    AtaResult r;
    bool ok = false;
    // A PRD table that cannot carry the transfer is an interface error.
    const AtaResult host_error = ErrorResult(ata::kIcrc | ata::kAbrt);
    if (dma_.rejected) {
        r = dma_.result;
    } else {
        const size_t bytes = size_t(dma_.sectors) * kSectorBytes;
        dma_buf_.resize(bytes);
        if (dma_.protocol == AtaProtocol::kDmaOut) {
            // All data is gathered from host memory before the drive is touched, so a bad table
            // writes nothing to the media.
            if (!MovePrd(desc_, dma_buf_.data(), bytes, false)) {
                r = host_error;
            } else {
                drive_->WriteMedia(dma_.lba, dma_.sectors, dma_buf_.data(), &r);
                ok = !(r.status & ata::kErr);
            }
        } else {
            // A read may stop early, and the sectors it did return still go to the host. With
            // none, MovePrd succeeds on zero bytes and the drive's own error is kept.
            const uint32_t n = drive_->ReadMedia(dma_.lba, dma_.sectors, dma_buf_.data(), &r);
            if (!MovePrd(desc_, dma_buf_.data(), size_t(n) * kSectorBytes, true)) r = host_error;
            else ok = !(r.status & ata::kErr);
        }
    }
    CompleteRing(ok, r);
}

// Ends the carried command for good or ill. The slot is released and the result loaded before
// Kick, which tests both.
void Port::CompleteRing(bool ok, const AtaResult& r) {
    const uint32_t slot = inflight_slot_;
    inflight_ = false;
    sactive_ &= ~(1u << slot);
    LoadResult(r);
    log_.End(dma_seq_, ok ? CommandRecord::Outcome::kOk : CommandRecord::Outcome::kError, Now(), r.status,
             r.error);
    dma_seq_ = 0;
    if (ok) {
        qci_ = (qci_ + 1) % ring_slots();
        qsr_ |= kQsrDone;
    } else {
        if (desc_.ncq) drive_->RecordNcqError(uint8_t(slot), r);
        // The ZA0241 steps past the failed descriptor; the VR6600 stays on it.
        if (!vr_) qci_ = (qci_ + 1) % ring_slots();
        qsr_ |= kQsrError;
        // Nothing more is fetched until the host writes the control register or a new ring
        // address.
        halted_ = true;
    }
    // A pause asked for during the command is reported here, together with the command's own
    // cause.
    if (pause_pending_) {
        pause_pending_ = false;
        qsr_ |= kQsrPaused;
    }
    Irq();
    Kick();
}

}  // namespace sim::hw
