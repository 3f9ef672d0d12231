// Card partition access and the dump operations: raw partition, full card image, certificate, file copy
// and partition file tree.
#pragma once
#include <hzn.h>

/// Where a full card image stands between its steps.
struct ImageCursor {
    u32 handle = 0;     ///< the card handle step 1 dumped: step 2 must dump the same card
    u32 splitId = 0;    ///< the image file written last: 0 is "game.xci", k is "game.xci<k>"
    bool begun = false; ///< step 1 created "game.xci" afresh: what it holds is this dump's
};

/// Opens the storage of partition 0 of the inserted card and closes it again at once. Silent.
/// Why: the console's file-system service may refuse a first access to a card's partitions 0 and 1 (their
/// storage or their file systems) while the card's partition 0 storage has not been opened since the card
/// was inserted; the operations on those partitions therefore run this probe first. The secure partition
/// (2) is read without it. The emulated service serves every partition either way, so here the probe shows
/// only in the request sequence.
void workaroundPartitionZeroAccess(FsDeviceOperator* fsOperator);

/// Opens a file-system session on a card partition into `*ret`, printing one line saying whether it worked.
bool openPartitionFs(FsFileSystem* ret, FsDeviceOperator* fsOperator, u32 partition);

/// Dumps storage partition `partition` of the inserted card to "out.bin".
bool dumpPartitionRaw(FsDeviceOperator& fsOperator, u32 partition);

/// One step of the full card image: partition 0 starts "game.xci", any other partition continues the image
/// in the file `image` names, and only on the card step 1 dumped. With `isFat32`, the image goes on in
/// game.xci1, game.xci2, ... whenever the current file holds more than 2147483647 bytes. True when every
/// byte of the partition was written.
bool dumpGameCartridge(FsDeviceOperator& fsOperator, u32 partition, u32 stepcount, bool isFat32,
                       ImageCursor& image);

/// Overwrites the card certificate (512 bytes at offset 28672) of "game.xci" with 0xFF bytes.
bool removeCertificate();

/// Overwrites with 0xFF bytes whatever part of the certificate an incomplete "game.xci" holds, without
/// growing it. Silent unless it fails, so that the line saying why the dump stopped stays the last one.
bool removeCertificateFromIncompleteImage();

/// Writes the 512 certificate bytes of storage partition `partition` to "cert.bin".
bool dumpGameCertificate(FsDeviceOperator& fsOperator, u32 partition);

/// Copies one file; with `doSplitting`, a source larger than 4000000000 bytes is written as parts
/// dest.00, dest.01, ... of about 2 GiB each.
bool copyFile(const char* source, const char* dest, bool doSplitting);

/// Creates `dest` and copies the tree under `source` into it.
bool copyDirectory(const char* source, const char* dest, bool splitting);
