// The file-system service "fsp-srv": the service session and the interfaces it opens (device operator,
// storage, file system, file, directory), each with its own command table.
//
// Sessions opened on a game card (storage, card file systems and their files and directories) belong to
// the card that was inserted when they were opened: once that card is removed, every later request on
// them fails with FsError_InvalidGameCardHandle (0x171402), also when a card is inserted again.
#pragma once
#include <memory>

#include "os/kernel.h"

namespace hzn::os {

class System;

class FsService {
  public:
    explicit FsService(System& system) : system_(system) {}
    /// A new session with the service, as a connection to "fsp-srv" gets it.
    std::shared_ptr<SessionObject> openSession();

  private:
    System& system_;
};

} // namespace hzn::os
