#include "main.h"

#include "dumper.h"
#include "filebrowser.h"
#include "menu.h"
#include "util.h"

namespace {

// The buttons that end the wait after an operation. PLUS is not among them (it ends the program), nor
// are the stick clicks and directions, SL, SR and touch.
constexpr u64 kAnyButtonMask = KEY_A | KEY_B | KEY_X | KEY_Y | KEY_L | KEY_R | KEY_ZL | KEY_ZR | KEY_MINUS |
                               KEY_DLEFT | KEY_DUP | KEY_DRIGHT | KEY_DDOWN;
static_assert(kAnyButtonMask == 0xFBCF);

FsDeviceOperator fsOperatorInstance;
bool shouldExit = false;
bool shouldWaitForAnyButton = false;

const MenuItem mainMenu[15] = {
    {"[QORB] Dump Game Cartridge (Full with Certificate exfat)", dumpGameCartridgeMenuItem, 0},
    {"[QORB] Dump Game Cartridge (Full without Certificate exfat)", dumpGameCartridge2MenuItem, 0},
    {"[QORB] Dump Game Cartridge (Full with Certificate fat32 2gb Splitted)", dumpGameCartridgeFat32MenuItem,
     0},
    {"[QORB] Dump Game Cartridge (Full without Certificate fat32 Splitted)", dumpGameCartridge2Fat32MenuItem,
     0},
    {"[QORB] Dump Game Certificate", dumpGameCertificateMenuItem, 0},
    {"Dump Partition 0 (SysUpdate)", dumpPartitionDataMenuItem, 0},
    {"Dump Partition 1 (Normal)", dumpPartitionDataMenuItem, 1},
    {"Dump Partition 2 (Secure)", dumpPartitionDataMenuItem, 2},
    {"Raw Dump Partition 0 (SysUpdate)", dumpPartitionRawMenuItem, 0},
    {"Raw Dump Partition 1 (Normal)", dumpPartitionRawMenuItem, 1},
    {"Raw Dump Partition 2 (Secure)", dumpPartitionRawMenuItem, 2},
    {"View files on Game Card (SysUpdate)", viewPartitionMenuItem, 0},
    {"View files on Game Card (Normal)", viewPartitionMenuItem, 1},
    {"View files on Game Card (Secure)", viewPartitionMenuItem, 2},
    {nullptr, nullptr, 0},
};

u32 partitionOf(const MenuItem* item) {
    return static_cast<u32>(item->userdata);
}

/// The four full card image rows: step 1 starts the image with partition 0, step 2 continues it with
/// partition 1, step 3 blanks the certificate. Step 2 runs only when step 1 completed, so that a partial
/// image is never continued at the wrong offset or with another card's data. The rows without the
/// certificate blank it in whatever this dump wrote, however the dump ended; over an incomplete image they
/// do so silently, and the failed or cancelled step stays the last thing the screen shows.
void dumpFullCard(const char* title, u32 stepcount, bool isFat32, bool withoutCertificate) {
    startOperation(title);
    workaroundPartitionZeroAccess(&fsOperatorInstance);
    ImageCursor image;
    const bool complete = dumpGameCartridge(fsOperatorInstance, 0, stepcount, isFat32, image) &&
                          dumpGameCartridge(fsOperatorInstance, 1, stepcount, isFat32, image);
    if (withoutCertificate && complete) {
        removeCertificate();
    } else if (withoutCertificate && image.begun) {
        removeCertificateFromIncompleteImage();
    }
    menuWaitForAnyButton();
}

} // namespace

void startOperation(const char* title) {
    consoleClear();
    printf("\x1b[2m%s\n\n\x1b[0m", title);
}

void menuWaitForAnyButton() {
    printf("\x1b[2mPress any button to return to menu\n");
    shouldWaitForAnyButton = true;
}

void openMainMenu() {
    menuSetCurrent(mainMenu, menuExit);
}

void menuExit() {
    shouldExit = true;
}

void dumpGameCartridgeMenuItem(const MenuItem*) {
    dumpFullCard("Dumping full Game Cartridge - with Certificate (game.xci)", 2, false, false);
}

void dumpGameCartridge2MenuItem(const MenuItem*) {
    dumpFullCard("Dumping full Game Cartridge - without Certificate (game.xci)", 3, false, true);
}

void dumpGameCartridgeFat32MenuItem(const MenuItem*) {
    dumpFullCard("Dumping full Game Cartridge - with Certificate (Splitted 2gb Fat32)", 2, true, false);
}

void dumpGameCartridge2Fat32MenuItem(const MenuItem*) {
    dumpFullCard("Dumping full Game Cartridge - without Certificate (Splitted 2gb Fat32)", 3, true, true);
}

void dumpGameCertificateMenuItem(const MenuItem*) {
    startOperation("Dumping Game Certificate (cert.bin)");
    workaroundPartitionZeroAccess(&fsOperatorInstance);
    dumpGameCertificate(fsOperatorInstance, 0);
    menuWaitForAnyButton();
}

void dumpPartitionRawMenuItem(const MenuItem* item) {
    const u32 partition = partitionOf(item);
    char titlebuf[64];
    snprintf(titlebuf, sizeof titlebuf, "Dump Partition %i (Raw)", static_cast<int>(partition));
    startOperation(titlebuf);
    if (partition < 2) {
        workaroundPartitionZeroAccess(&fsOperatorInstance);
    }
    dumpPartitionRaw(fsOperatorInstance, partition);
    menuWaitForAnyButton();
}

void dumpPartitionDataMenuItem(const MenuItem* item) {
    const u32 partition = partitionOf(item);
    char titlebuf[64];
    snprintf(titlebuf, sizeof titlebuf, "Dump Partition %i", static_cast<int>(partition));
    startOperation(titlebuf);
    if (partition < 2) {
        workaroundPartitionZeroAccess(&fsOperatorInstance);
    }
    FsFileSystem fs{};
    if (openPartitionFs(&fs, &fsOperatorInstance, partition) && fsdevMountDevice("gamecard", fs) != -1) {
        char outbuf[64];
        snprintf(outbuf, sizeof outbuf, "/dump_%u", partition);
        printf("Copying to %s\n", outbuf);
        if (copyDirectory("gamecard:/", outbuf, true)) {
            puts("Done!");
        }
    }
    // Also when nothing was mounted: then it does nothing.
    fsdevUnmountDevice("gamecard");
    menuWaitForAnyButton();
}

void viewPartitionMenuItem(const MenuItem* item) {
    const u32 partition = partitionOf(item);
    startOperation("View Files");
    if (partition < 2) {
        workaroundPartitionZeroAccess(&fsOperatorInstance);
    }
    FsFileSystem fs{};
    if (!openPartitionFs(&fs, &fsOperatorInstance, partition)) {
        menuWaitForAnyButton();
        return;
    }
    if (fsdevMountDevice("view", fs) == -1) {
        puts("fsdevMountDevice failed");
        menuWaitForAnyButton();
        return;
    }
    // The listing replaces the screen and is the current menu from now on.
    if (!printFilesInDir("view://", "view://", viewPartitionExitCb)) {
        fsdevUnmountDevice("view");
        menuWaitForAnyButton();
    }
}

void viewPartitionExitCb() {
    fsdevUnmountDevice("view");
    openMainMenu();
}

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    // The program may run more than once in one process: every run starts from the same state.
    fsOperatorInstance = FsDeviceOperator{};
    shouldExit = false;
    shouldWaitForAnyButton = false;
    menuResetState();
    fileBrowserResetState();

    gfxInitDefault();
    consoleInit(NULL);
    if (R_FAILED(fsOpenDeviceOperator(&fsOperatorInstance))) {
        printf("Failed to open device operator\n");
        return -1;
    }
    openMainMenu();

    while (appletMainLoop()) {
        const bool btnWait = shouldWaitForAnyButton;
        hidScanInput();
        if (!btnWait) {
            menuUpdate(&fsOperatorInstance);
        }
        // The latest scan: an operation that ran above scanned last for its cancel test.
        const u64 kDown = hidKeysDown(CONTROLLER_P1_AUTO);
        if (kDown & KEY_PLUS) {
            break;
        }
        if (btnWait && (kDown & kAnyButtonMask)) {
            shouldWaitForAnyButton = false;
            menuPrint();
        }
        if (shouldExit) {
            break;
        }
        gfxFlushBuffers();
        gfxSwapBuffers();
        gfxWaitForVsync();
    }

    fsDeviceOperatorClose(&fsOperatorInstance);
    gfxExit();
    return 0;
}
