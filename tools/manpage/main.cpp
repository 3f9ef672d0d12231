// Writes carddump's manual page (section 1) to standard output; the build installs what it writes.
#include <iostream>

#include "host/man_page.h"

int main() {
    std::cout << hzn::host::manPage();
    return std::cout.good() ? 0 : 1;
}
