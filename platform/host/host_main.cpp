/*
 * Passes the command line to runHost and returns its exit status.
 */
#include "host/host.h"

int main(int argc, char** argv) {
    return hzn::host::runHost(argc, argv);
}
