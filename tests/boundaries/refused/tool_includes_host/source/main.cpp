#include <host/terminal.h>
