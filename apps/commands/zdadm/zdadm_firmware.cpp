// Manage mode's firmware update: an image file read whole and written to the selected
// controllers through the management library.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zdadm.h"
#include "zdadm_manage.h"

uint32_t QM_ReadDataFromFile(int file, void* buffer, uint32_t length, uint32_t offset) {
    if (::lseek(file, offset, SEEK_SET) < 0) {
        std::perror("_lseek to failed");
        return 0;
    }
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(file, static_cast<char*>(buffer) + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

static void WarningBox() {
    std::printf("*************************************************\n");
    std::printf("*                                               *\n");
    std::printf("*  WARNING! Please do not stop zdadm or reboot  *\n");
    std::printf("*  while the update is in progress.             *\n");
    std::printf("*                                               *\n");
    std::printf("*************************************************\n");
}

// Updates one controller from the image file; 1, or 0 after printing why not.
static int FlashController(QM_Core_Info* core, char* image, uint32_t index, bool first) {
    const uint64_t serial = QM_FindControllerSerialNumber(core, index);
    // The image is only read: opening it for writing would refuse a read-only file.
    const int file = ::open(FlashFile, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        std::printf("could not open flash image file <%s> \n", FlashFile);
        return 0;
    }
    if (first) WarningBox();
    std::memset(image, 0, QM_FLASH_IMAGE_SIZE);
    const uint32_t bytes = QM_ReadDataFromFile(file, image, QM_FLASH_IMAGE_SIZE, 0);
    // A longer file is no image: flashing the first 2 MB of it would flash part of something.
    char beyond;
    const bool tooLong = bytes == QM_FLASH_IMAGE_SIZE && QM_ReadDataFromFile(file, &beyond, 1, QM_FLASH_IMAGE_SIZE) > 0;
    ::close(file);
    if (bytes == 0) {
        std::printf("could not read flash image file <%s>\n", FlashFile);
        return 0;
    }
    if (tooLong) {
        std::printf("Flash fail - image file larger than the %d bytes an image may hold - %s\n", QM_FLASH_IMAGE_SIZE,
                    FlashFile);
        return 0;
    }
    switch (static_cast<uint32_t>(QM_ApiUpdateFirmware(core, image, bytes, serial, 1))) {
    case QMTL_STS_SUCCESS:
        std::printf("\n");
        std::printf("controller %u updated successfully\n", index);
        return 1;
    case QM_STS_INVALID_CHECKSUM:
        std::printf("Flash fail - invalid file checksum - %s\n", FlashFile);
        return 0;
    case QM_STS_INVALID_BUFFER:
        std::printf("Flash fail - invalid flash image - %s\n", FlashFile);
        return 0;
    case QM_STS_INVALID_PCI_ID:
        std::printf("Flash fail - PCI ID does not match image file - controller %u\n", index);
        return 0;
    case QM_STS_NOT_SUPPORT:
        std::printf("Flash fail - controller %u has no flash memory of its own: its firmware cannot be updated\n",
                    index);
        return 0;
    default:
        std::printf("error updating flash on controller %u\n", index);
        return 0;
    }
}

int Flash(Command& c) {
    const QM_Config& qm = *c.qm;
    char* image = static_cast<char*>(QMTL_Alloc(QM_FLASH_IMAGE_SIZE));
    if (image == nullptr) return 0;
    int result = 1;
    if (c.ControllerCount == 0) {
        std::printf("no controller(s) specified, use --controller or -ct\n");
        result = 0;
    }
    for (uint32_t k = 0; k < c.ControllerCount && result; k++) {
        bool found = false;
        for (int i = 0; i < qm.CTRL_Count && i < QM_CONFIG_MAX_CONTROLLERS; i++)
            found = found || qm.Controller[i].Number == c.ControllerList[k];
        if (!found) {
            std::printf("controller %u not found\n", c.ControllerList[k]);
            result = 0;
        }
    }
    // The first controller that fails stops the update; those before it keep their new image.
    // A controller named twice is updated once ("-f" alone selects the only controller, and a
    // "-ct 0" after it names it again).
    for (uint32_t k = 0; k < c.ControllerCount && result; k++) {
        bool named = false;
        for (uint32_t j = 0; j < k; j++) named = named || c.ControllerList[j] == c.ControllerList[k];
        if (!named) result = FlashController(CurrentCoreInfo(), image, c.ControllerList[k], k == 0);
    }
    QMTL_Free(image);
    return result;
}
